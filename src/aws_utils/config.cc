#include "aws_utils/config.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

#include "aws_utils/credentials.h"
#include "aws_utils/firehose_client.h"
#include "aws_utils/s3_client.h"
#include "base/text/utf8.h"
#include "common/knobs/knobs.h"
#include "common/runtime/sync.h"

namespace quorva::aws_utils {

namespace {

// The lookup's own failure, as the cause under the bucket message.
struct EnvLookup {
  std::optional<std::string> value;
  std::string error;
};

EnvLookup lookup(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return {std::nullopt, "environment variable not found"};
  std::string s(v);
  if (!text::is_valid_utf8(s)) return {std::nullopt, "environment variable was not valid unicode"};
  return {std::move(s), {}};
}

std::optional<std::string> text_setting(const char* name) { return lookup(name).value; }

bool switch_setting(const char* name) { return text_setting(name) == "true"; }

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

const std::optional<std::string>& aws_region() {
  static const std::optional<std::string> v = text_setting("AWS_REGION");
  return v;
}
const std::optional<std::string>& s3_endpoint_url() {
  static const std::optional<std::string> v = text_setting("S3_ENDPOINT_URL");
  return v;
}
bool is_force_path_style() {
  static const bool v = switch_setting("AWS_S3_FORCE_PATH_STYLE");
  return v;
}
bool is_sse_disabled() {
  static const bool v = switch_setting("AWS_S3_DISABLE_SSE");
  return v;
}
bool are_checksums_disabled() {
  static const bool v = switch_setting("AWS_S3_DISABLE_CHECKSUMS");
  return v;
}
bool is_range_prefetch_disabled() {
  static const bool v = switch_setting("AWS_S3_DISABLE_RANGE_PREFETCH");
  return v;
}

std::string credential_failure_message(std::string_view profile, std::string_view error) {
  std::string m;
  m += "No AWS credentials were found by the default provider chain.\n";
  m += "\n";
  m += "Tried in this order:\n";
  m += "  1) Environment: AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY [/ AWS_SESSION_TOKEN]\n";
  m += fmt::format(
      "  2) Shared config/credentials files (~/.aws/config, ~/.aws/credentials) (profile: {})\n",
      profile);
  m += "     - If you use IAM Identity Center (SSO), run: aws sso login";
  if (profile != "default") m += fmt::format(" --profile {}", profile);
  m += "\n";
  m += "  3) Web identity (AssumeRoleWithWebIdentity; env/profiles with role_arn & "
       "web_identity_token_file)\n";
  m += "  4) Container credentials (ECS/EKS env: AWS_CONTAINER_CREDENTIALS_* or Pod Identity)\n";
  m += "  5) EC2 Instance Metadata (IMDSv2; instance role)\n";
  m += "\n";
  m += "Fixes:\n";
  m += "  \u2022 For access keys: set AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, and "
       "AWS_SESSION_TOKEN (optional)\n";
  m += "  \u2022 For profiles: set AWS_PROFILE or add a [profile] with credentials in "
       "~/.aws/credentials\n";
  m += "  \u2022 For SSO: aws configure sso && aws sso login\n";
  m += "  \u2022 For web identity: ensure web_identity_token_file and role_arn are set\n";
  m += "  \u2022 For containers/EC2: attach the proper task/IRSA/instance role\n";
  m += fmt::format("Underlying error: {}", error);
  return m;
}

runtime::Future<AwsConfigLoader> must_config_from_env() {
  const std::optional<std::string>& region = aws_region();
  if (!region) throw errors::Error("AWS_REGION env variable must be set");
  CredentialsProviderPtr chain = default_credentials_chain();
  std::optional<std::string> failure;
  try {
    // Only whether they can be found: the client resolves its own.
    Credentials found = co_await chain->provide_credentials();
    (void)found;
  } catch (const errors::Error& e) {
    failure = e.chain();
  }
  if (failure) {
    const std::string profile = text_setting("AWS_PROFILE").value_or("default");
    throw errors::Error(credential_failure_message(profile, *failure));
  }
  co_return AwsConfigLoader{*region};
}

namespace {

runtime::Duration min_identity_validity() {
  // Nanoseconds hold about 292 years: a larger setting means "always refresh" all the same.
  return std::min<std::chrono::seconds>(*common::knobs::AWS_S3_MIN_IDENTITY_VALIDITY,
                                        std::chrono::hours(24 * 365 * 100));
}

}  // namespace

S3ClientConfig s3_client_config_from(const AwsConfigLoader& loader) {
  S3ClientConfig c;
  c.region = loader.region;
  c.endpoint_url = s3_endpoint_url();
  c.force_path_style = is_force_path_style();
  c.credentials = lazy_credentials_cache(default_credentials_chain(), min_identity_validity());
  c.retry = RetryConfig{};
  return c;
}

std::string s3_bucket_variable(storage::StorageUseCase use_case) {
  return fmt::format("S3_STORAGE_{}_BUCKET", upper(storage::to_string(use_case)));
}

std::string s3_bucket_name(storage::StorageUseCase use_case) {
  const std::string name = s3_bucket_variable(use_case);
  EnvLookup got = lookup(name);
  if (got.value) return std::move(*got.value);
  throw std::move(errors::Error(got.error).context(
      fmt::format("{} env variable is required when using S3 storage", name)));
}

namespace {

// The cell of one of the process's clients. A failed build leaves it empty for the next caller.
template <typename Client>
struct ClientCell {
  std::mutex mu;
  std::shared_ptr<Client> client;
  std::shared_ptr<runtime::AsyncEvent> building;
};

// The cell's client, built on the first successful call from the environment's configuration by
// `build` (concurrent first callers wait for one build); a failure carries `context`.
template <typename Client>
runtime::Future<std::shared_ptr<Client>> shared_client(
    ClientCell<Client>& c, std::shared_ptr<Client> (*build)(const AwsConfigLoader&),
    const char* context) {
  while (true) {
    std::shared_ptr<runtime::AsyncEvent> wait;
    {
      std::lock_guard lock(c.mu);
      if (c.client) co_return c.client;
      if (c.building) {
        wait = c.building;
      } else {
        c.building = runtime::AsyncEvent::make();
      }
    }
    if (wait) {
      co_await wait->wait();
      continue;
    }
    std::shared_ptr<Client> built;
    std::optional<errors::Error> failure;
    try {
      AwsConfigLoader loader = co_await must_config_from_env();
      built = build(loader);
    } catch (const errors::Error& e) {
      failure = e;
    }
    std::shared_ptr<runtime::AsyncEvent> done;
    {
      std::lock_guard lock(c.mu);
      c.client = built;
      done = std::move(c.building);
    }
    done->set();
    if (failure) throw std::move(failure->context(context));
    co_return built;
  }
}

std::shared_ptr<S3Client> build_s3_client(const AwsConfigLoader& loader) {
  return std::make_shared<S3Client>(s3_client_config_from(loader));
}

std::shared_ptr<FirehoseClient> build_firehose_client(const AwsConfigLoader& loader) {
  return make_firehose_client(firehose_client_config_from(loader));
}

}  // namespace

runtime::Future<std::shared_ptr<S3Client>> s3_client() {
  static auto* cell = new ClientCell<S3Client>();
  co_return co_await shared_client<S3Client>(*cell, &build_s3_client,
                                             "AWS env variables are required when using S3 storage");
}

const std::optional<std::string>& firehose_endpoint_url() {
  static const std::optional<std::string> v = [] {
    std::optional<std::string> own = text_setting("AWS_ENDPOINT_URL_FIREHOSE");
    return own ? own : text_setting("AWS_ENDPOINT_URL");
  }();
  return v;
}

FirehoseClientConfig firehose_client_config_from(const AwsConfigLoader& loader) {
  FirehoseClientConfig c;
  c.region = loader.region;
  c.endpoint_url = firehose_endpoint_url();
  c.credentials = lazy_credentials_cache(default_credentials_chain(), min_identity_validity());
  c.retry = RetryConfig{};
  return c;
}

runtime::Future<std::shared_ptr<FirehoseClient>> firehose_client() {
  static auto* cell = new ClientCell<FirehoseClient>();
  co_return co_await shared_client<FirehoseClient>(
      *cell, &build_firehose_client, "AWS env variables are required when using AWS Firehose");
}

}  // namespace quorva::aws_utils
