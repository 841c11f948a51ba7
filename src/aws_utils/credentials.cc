#include "aws_utils/credentials.h"

namespace quorva::aws_utils {

namespace {
[[noreturn]] void not_built(const char* what) {
  throw errors::Error(std::string(what) + " is not built yet");
}
}  // namespace

CredentialsProviderPtr static_credentials(Credentials) { not_built("static_credentials"); }
CredentialsProviderPtr environment_credentials() { not_built("environment_credentials"); }
CredentialsProviderPtr profile_credentials() { not_built("profile_credentials"); }
CredentialsProviderPtr container_credentials() { not_built("container_credentials"); }
CredentialsProviderPtr imds_credentials() { not_built("imds_credentials"); }
CredentialsProviderPtr credentials_chain(std::vector<CredentialsProviderPtr>) {
  not_built("credentials_chain");
}
CredentialsProviderPtr default_credentials_chain() { not_built("default_credentials_chain"); }
CredentialsProviderPtr lazy_credentials_cache(CredentialsProviderPtr, runtime::Duration,
                                              runtime::Duration,
                                              std::function<runtime::SystemTime()>) {
  not_built("lazy_credentials_cache");
}

}  // namespace quorva::aws_utils
