#include "aws_utils/config.h"

#include "aws_utils/s3_client.h"

namespace quorva::aws_utils {

const std::optional<std::string>& aws_region() {
  throw errors::Error("aws_region is not built yet");
}
const std::optional<std::string>& s3_endpoint_url() {
  throw errors::Error("s3_endpoint_url is not built yet");
}
bool is_force_path_style() { throw errors::Error("is_force_path_style is not built yet"); }
bool is_sse_disabled() { throw errors::Error("is_sse_disabled is not built yet"); }
bool are_checksums_disabled() { throw errors::Error("are_checksums_disabled is not built yet"); }
bool is_range_prefetch_disabled() {
  throw errors::Error("is_range_prefetch_disabled is not built yet");
}
runtime::Future<AwsConfigLoader> must_config_from_env() {
  throw errors::Error("must_config_from_env is not built yet");
  co_return AwsConfigLoader{};
}
std::string credential_failure_message(std::string_view, std::string_view) {
  throw errors::Error("credential_failure_message is not built yet");
}
S3ClientConfig s3_client_config_from(const AwsConfigLoader&) {
  throw errors::Error("s3_client_config_from is not built yet");
}
std::string s3_bucket_variable(storage::StorageUseCase) {
  throw errors::Error("s3_bucket_variable is not built yet");
}
std::string s3_bucket_name(storage::StorageUseCase) {
  throw errors::Error("s3_bucket_name is not built yet");
}
runtime::Future<std::shared_ptr<S3Client>> s3_client() {
  throw errors::Error("s3_client is not built yet");
  co_return nullptr;
}

}  // namespace quorva::aws_utils
