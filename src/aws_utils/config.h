#pragma once
// AWS settings from the process environment, the credential check that runs before any client
// is built, the bucket of each storage use case, and the one S3 client and the one Firehose
// client of the process.
//
// Text settings (`AWS_REGION`, `S3_ENDPOINT_URL`, the bucket variables) that are unset or not
// valid UTF-8 count as absent; an empty value is present and used unchanged. Switches are true
// only for the exact text "true". The region, the endpoint and the four switches are read once,
// at their first use, and kept for the life of the process; bucket variables are read at every
// call.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/runtime/runtime.h"
#include "storage/storage.h"

namespace quorva::aws_utils {

class S3Client;
struct S3ClientConfig;
class FirehoseClient;
struct FirehoseClientConfig;

// `AWS_REGION`, read once.
const std::optional<std::string>& aws_region();
// `S3_ENDPOINT_URL`, read once: an S3-compatible store in place of AWS's own endpoints.
const std::optional<std::string>& s3_endpoint_url();
// `AWS_S3_FORCE_PATH_STYLE`: the bucket goes in the URL path instead of the host name.
bool is_force_path_style();
// `AWS_S3_DISABLE_SSE`: uploads do not ask for server-side encryption.
bool is_sse_disabled();
// `AWS_S3_DISABLE_CHECKSUMS`: multipart uploads and their parts carry no CRC32 checksum.
bool are_checksums_disabled();
// `AWS_S3_DISABLE_RANGE_PREFETCH`: the S3 store does not learn an object's size from its first
// ranged read.
bool is_range_prefetch_disabled();

// The starting point of every client built from the environment: the region, and nothing else.
struct AwsConfigLoader {
  std::string region;
};

// Reads the region ("AWS_REGION env variable must be set") and checks that the default
// credential chain finds credentials (they are dropped: the client resolves its own). A failed
// check gives the long explanation of `credential_failure_message`. Every call repeats the check.
runtime::Future<AwsConfigLoader> must_config_from_env();

// The message of a failed credential check; `profile` is `AWS_PROFILE` (or "default"), `error`
// the chain's own error text.
std::string credential_failure_message(std::string_view profile, std::string_view error);

// The client settings of the process's S3 client: the loader's region, `S3_ENDPOINT_URL`, the
// path-style switch, the default credential chain behind a cache that refreshes credentials once
// fewer than `AWS_S3_MIN_IDENTITY_VALIDITY_SECS` of their validity remain, and at most 3
// attempts per request.
S3ClientConfig s3_client_config_from(const AwsConfigLoader& loader);

// "S3_STORAGE_{USE_CASE}_BUCKET" ("S3_STORAGE_FILES_BUCKET" for "files").
std::string s3_bucket_variable(storage::StorageUseCase use_case);
// The variable's value; fails with "{variable} env variable is required when using S3 storage"
// over the lookup error when it is unset or not UTF-8.
std::string s3_bucket_name(storage::StorageUseCase use_case);

// The one S3 client of the process, built on the first successful call (concurrent first
// callers wait for one build). Fails with "AWS env variables are required when using S3
// storage" over the error of `must_config_from_env`, leaving the next call to try again.
runtime::Future<std::shared_ptr<S3Client>> s3_client();

// The Firehose endpoint of the AWS SDKs' own settings, read once: `AWS_ENDPOINT_URL_FIREHOSE`,
// else `AWS_ENDPOINT_URL`; none for the service's public endpoint.
const std::optional<std::string>& firehose_endpoint_url();

// The settings of the process's Firehose client: the loader's region, `firehose_endpoint_url`,
// the default credential chain behind the same cache as S3's, and the standard retries.
FirehoseClientConfig firehose_client_config_from(const AwsConfigLoader& loader);

// The one Firehose client of the process, built like `s3_client`; fails with "AWS env variables
// are required when using AWS Firehose" over the error of `must_config_from_env`.
runtime::Future<std::shared_ptr<FirehoseClient>> firehose_client();

}  // namespace quorva::aws_utils
