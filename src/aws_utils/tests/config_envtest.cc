// S3 settings read from the environment once per process: each case runs in a ctest entry of
// its own with its environment (GTEST_FILTER names the case).
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <filesystem>

#include "aws_utils/config.h"
#include "aws_utils/s3_client.h"
#include "aws_utils/testing/test_store.h"
#include "runtime/prod.h"

namespace quorva::aws_utils {
namespace {

std::shared_ptr<runtime::ProdRuntime> rt() {
  static auto r = runtime::ProdRuntime::make(runtime::init_executor());
  return r;
}

template <typename T>
T run(runtime::Future<T> f) {
  return rt()->block_on("config_envtest", std::move(f));
}

std::string failure(runtime::Future<std::shared_ptr<S3Client>> f) {
  try {
    run(std::move(f));
  } catch (const errors::Error& e) {
    return e.chain();
  }
  return "";
}

// Run with AWS_S3_DISABLE_SSE=TRUE, AWS_S3_DISABLE_CHECKSUMS=1, AWS_S3_DISABLE_RANGE_PREFETCH=yes,
// AWS_S3_FORCE_PATH_STYLE= and AWS_REGION= (empty).
TEST(ConfigEnv, OnlyTheTextTrueSwitchesOn) {
  EXPECT_FALSE(is_sse_disabled());
  EXPECT_FALSE(are_checksums_disabled());
  EXPECT_FALSE(is_range_prefetch_disabled());
  EXPECT_FALSE(is_force_path_style());
  // An empty region is present and used as it is.
  EXPECT_EQ(aws_region(), std::optional<std::string>(""));
  EXPECT_EQ(s3_endpoint_url(), std::nullopt);
}

TEST(ConfigEnv, BucketVariablesAreReadAtEachCall) {
  using storage::StorageUseCase;
  const std::vector<std::pair<StorageUseCase, std::string>> names = {
      {StorageUseCase::Exports, "S3_STORAGE_EXPORTS_BUCKET"},
      {StorageUseCase::SnapshotImports, "S3_STORAGE_SNAPSHOT_IMPORTS_BUCKET"},
      {StorageUseCase::Modules, "S3_STORAGE_MODULES_BUCKET"},
      {StorageUseCase::Files, "S3_STORAGE_FILES_BUCKET"},
      {StorageUseCase::SearchIndexes, "S3_STORAGE_SEARCH_BUCKET"},
  };
  for (const auto& [use_case, variable] : names) {
    EXPECT_EQ(s3_bucket_variable(use_case), variable);
    unsetenv(variable.c_str());
    try {
      s3_bucket_name(use_case);
      ADD_FAILURE() << variable << " unset was accepted";
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.chain(), variable +
                               " env variable is required when using S3 storage: "
                               "environment variable not found");
    }
    setenv(variable.c_str(), ("bucket-of-" + variable).c_str(), 1);
    EXPECT_EQ(s3_bucket_name(use_case), "bucket-of-" + variable);
  }
  setenv("S3_STORAGE_FILES_BUCKET", "\xff\xfe", 1);
  try {
    s3_bucket_name(StorageUseCase::Files);
    ADD_FAILURE() << "a bucket name that is not UTF-8 was accepted";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.chain(),
              "S3_STORAGE_FILES_BUCKET env variable is required when using S3 storage: "
              "environment variable was not valid unicode");
  }
  setenv("S3_STORAGE_FILES_BUCKET", "", 1);
  EXPECT_EQ(s3_bucket_name(StorageUseCase::Files), "");
}

// Run with every switch "true" and S3_ENDPOINT_URL set.
TEST(ConfigEnv, TrueSwitchesAreReadOnce) {
  EXPECT_TRUE(is_sse_disabled());
  EXPECT_TRUE(are_checksums_disabled());
  EXPECT_TRUE(is_range_prefetch_disabled());
  EXPECT_TRUE(is_force_path_style());
  EXPECT_EQ(s3_endpoint_url(), std::optional<std::string>("http://127.0.0.1:9"));
  for (const char* v : {"AWS_S3_DISABLE_SSE", "AWS_S3_DISABLE_CHECKSUMS",
                        "AWS_S3_DISABLE_RANGE_PREFETCH", "AWS_S3_FORCE_PATH_STYLE"}) {
    setenv(v, "false", 1);
  }
  setenv("S3_ENDPOINT_URL", "http://127.0.0.1:10", 1);
  EXPECT_TRUE(is_sse_disabled());
  EXPECT_TRUE(are_checksums_disabled());
  EXPECT_TRUE(is_range_prefetch_disabled());
  EXPECT_TRUE(is_force_path_style());
  EXPECT_EQ(s3_endpoint_url(), std::optional<std::string>("http://127.0.0.1:9"));
}

TEST(ConfigEnv, MissingRegion) {
  unsetenv("AWS_REGION");
  EXPECT_EQ(
      failure(s3_client()),
      "AWS env variables are required when using S3 storage: AWS_REGION env variable must be set");
  // The region stays as first read: a later value is not seen, and nothing was kept.
  setenv("AWS_REGION", "us-east-1", 1);
  EXPECT_EQ(aws_region(), std::nullopt);
  EXPECT_EQ(
      failure(s3_client()),
      "AWS env variables are required when using S3 storage: AWS_REGION env variable must be set");
}

// Run with AWS_REGION set, no keys, files in an empty directory and instance metadata off.
TEST(ConfigEnv, CredentialFailureExplainsTheChain) {
  const auto home = std::filesystem::temp_directory_path() / testing::unique_bucket("home");
  std::filesystem::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  for (const char* v :
       {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_PROFILE", "AWS_SHARED_CREDENTIALS_FILE",
        "AWS_CONFIG_FILE", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
        "AWS_CONTAINER_CREDENTIALS_FULL_URI"}) {
    unsetenv(v);
  }
  auto message_for = [](const std::string& profile, const std::string& login) {
    return "No AWS credentials were found by the default provider chain.\n"
           "\n"
           "Tried in this order:\n"
           "  1) Environment: AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY [/ AWS_SESSION_TOKEN]\n"
           "  2) Shared config/credentials files (~/.aws/config, ~/.aws/credentials) (profile: " +
           profile +
           ")\n"
           "     - If you use IAM Identity Center (SSO), run: " +
           login +
           "\n"
           "  3) Web identity (AssumeRoleWithWebIdentity; env/profiles with role_arn & "
           "web_identity_token_file)\n"
           "  4) Container credentials (ECS/EKS env: AWS_CONTAINER_CREDENTIALS_* or Pod Identity)\n"
           "  5) EC2 Instance Metadata (IMDSv2; instance role)\n"
           "\n"
           "Fixes:\n"
           "  \u2022 For access keys: set AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, and "
           "AWS_SESSION_TOKEN (optional)\n"
           "  \u2022 For profiles: set AWS_PROFILE or add a [profile] with credentials in "
           "~/.aws/credentials\n"
           "  \u2022 For SSO: aws configure sso && aws sso login\n"
           "  \u2022 For web identity: ensure web_identity_token_file and role_arn are set\n"
           "  \u2022 For containers/EC2: attach the proper task/IRSA/instance role\n"
           "Underlying error: ";
  };
  const std::vector<std::tuple<std::optional<std::string>, std::string, std::string>> cases = {
      {std::nullopt, "default", "aws sso login"},
      {"default", "default", "aws sso login"},
      {"dev", "dev", "aws sso login --profile dev"},
  };
  for (const auto& [set, shown, login] : cases) {
    if (set) {
      setenv("AWS_PROFILE", set->c_str(), 1);
    } else {
      unsetenv("AWS_PROFILE");
    }
    const std::string got = failure(s3_client());
    const std::string want =
        "AWS env variables are required when using S3 storage: " + message_for(shown, login);
    EXPECT_EQ(got.substr(0, want.size()), want) << shown;
    EXPECT_NE(got.find("no credentials in the provider chain"), std::string::npos);
  }
  std::filesystem::remove_all(home);
}

// Run with the store fixture, AWS_REGION and the store's keys in the environment.
TEST(ConfigEnv, SharedClientFromTheEnvironment) {
  const auto store = testing::TestStore::from_env();
  setenv("S3_ENDPOINT_URL", store.url.c_str(), 1);
  setenv("AWS_S3_FORCE_PATH_STYLE", "true", 1);
  auto two = []() -> runtime::Future<bool> {
    using namespace boost::asio::experimental::awaitable_operators;
    runtime::Future<std::shared_ptr<S3Client>> a = s3_client();
    runtime::Future<std::shared_ptr<S3Client>> b = s3_client();
    auto together = std::move(a) && std::move(b);
    auto [first, second] = co_await std::move(together);
    co_return first == second&& first != nullptr;
  };
  EXPECT_TRUE(run(two()));
  std::shared_ptr<S3Client> client = run(s3_client());
  EXPECT_EQ(client->config().endpoint_url, store.url);
  EXPECT_TRUE(client->config().force_path_style);
  EXPECT_EQ(client->config().retry.max_attempts, 3u);
  const std::string bucket = testing::unique_bucket("shared");
  run(client->put_object(
      {bucket, "k", storage::Bytes(std::string("v")), std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(run(client->head_object({bucket, "k"})).content_length, 1);
  // Built once: a changed switch does not reach it.
  setenv("AWS_S3_FORCE_PATH_STYLE", "false", 1);
  EXPECT_EQ(run(s3_client()), client);
  EXPECT_TRUE(is_force_path_style());
}

}  // namespace
}  // namespace quorva::aws_utils
