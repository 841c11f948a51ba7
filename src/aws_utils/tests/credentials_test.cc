// The credential providers and their chain: keys from the environment, profile files, container
// credentials and the instance metadata service (both served by our store's metadata listener on
// loopback), and the cache in front of them.
#include "aws_utils/credentials.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>

#include "aws_utils/s3_client.h"
#include "aws_utils/testing/test_store.h"
#include "runtime/loopback_testing.h"

namespace quorva::aws_utils {
namespace {
namespace credentials_test {

using namespace std::chrono_literals;
using testing::TestStore;

template <typename T>
T run(runtime::Future<T> f) {
  return runtime::testing::block_on("credentials_test", std::move(f));
}

const TestStore& store() {
  static TestStore s = TestStore::from_env();
  return s;
}

// Every variable the providers read, unset; the files point into a fresh directory.
class CredentialSources : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v :
         {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE",
          "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "AWS_CONTAINER_CREDENTIALS_FULL_URI",
          "AWS_CONTAINER_AUTHORIZATION_TOKEN", "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE",
          "AWS_EC2_METADATA_SERVICE_ENDPOINT", "AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_ROLE_ARN",
          "AWS_ROLE_SESSION_NAME", "AWS_ENDPOINT_URL_STS", "AWS_ENDPOINT_URL"}) {
      unsetenv(v);
    }
    runtime::testing::clear_proxy_variables();
    setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
    dir_ = std::filesystem::temp_directory_path() / testing::unique_bucket("aws-files");
    std::filesystem::create_directories(dir_);
    setenv("AWS_SHARED_CREDENTIALS_FILE", (dir_ / "credentials").c_str(), 1);
    setenv("AWS_CONFIG_FILE", (dir_ / "config").c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void write(const char* name, const std::string& text) {
    std::ofstream out(dir_ / name);
    out << text;
  }

  std::filesystem::path dir_;
};

// What the provider gives, or "not loaded: <why>", or "error: <chain>".
std::string outcome(CredentialsProvider& p) {
  try {
    Credentials c = run(p.provide_credentials());
    return c.access_key_id + "/" + c.secret_access_key + "/" + c.session_token.value_or("-");
  } catch (const errors::Error& e) {
    if (e.find<CredentialsNotLoaded>() != nullptr) return "not loaded: " + e.display();
    return "error: " + e.chain();
  }
}

size_t metadata_requests() {
  return run(store().admin("GET", "/_admin/requests?op=metadata")).as_array().size();
}

TEST_F(CredentialSources, EnvironmentKeys) {
  auto env = environment_credentials();
  EXPECT_EQ(outcome(*env), "not loaded: environment variable not set: AWS_ACCESS_KEY_ID");
  setenv("AWS_ACCESS_KEY_ID", "AKID", 1);
  EXPECT_EQ(outcome(*env), "not loaded: environment variable not set: AWS_SECRET_ACCESS_KEY");
  setenv("AWS_SECRET_ACCESS_KEY", "SECRET", 1);
  EXPECT_EQ(outcome(*env), "AKID/SECRET/-");
  setenv("AWS_SESSION_TOKEN", "TOKEN", 1);
  EXPECT_EQ(outcome(*env), "AKID/SECRET/TOKEN");
  setenv("AWS_SESSION_TOKEN", "", 1);
  EXPECT_EQ(outcome(*env), "AKID/SECRET/-");
}

TEST_F(CredentialSources, ProfileFiles) {
  auto profile = profile_credentials();
  EXPECT_NE(outcome(*profile).find("not loaded: profile \"default\" not found"), std::string::npos);
  write("credentials",
        "# comment\n[default]\naws_access_key_id = DEF\naws_secret_access_key = DEFSECRET\n\n"
        "[dev]\naws_secret_access_key=DEVSECRET\n");
  write("config",
        "[default]\nregion = us-east-1\n[profile dev]\naws_access_key_id = DEV\n"
        "aws_secret_access_key = CONFIG-LOSES\naws_session_token = DEVTOKEN\n"
        "[profile role]\nrole_arn = arn:aws:iam::123456789012:role/r\nsource_profile = default\n");
  EXPECT_EQ(outcome(*profile), "DEF/DEFSECRET/-");
  // The credentials file wins over the config file key by key.
  setenv("AWS_PROFILE", "dev", 1);
  EXPECT_EQ(outcome(*profile), "DEV/DEVSECRET/DEVTOKEN");
  setenv("AWS_PROFILE", "role", 1);
  EXPECT_NE(outcome(*profile).find("uses role_arn, which this server does not support"),
            std::string::npos)
      << outcome(*profile);
  setenv("AWS_PROFILE", "missing", 1);
  EXPECT_NE(outcome(*profile).find("not loaded: profile \"missing\" not found"), std::string::npos);
}

TEST_F(CredentialSources, ChainOrderAndInstanceMetadataSwitch) {
  setenv("AWS_EC2_METADATA_SERVICE_ENDPOINT", store().metadata_url.c_str(), 1);
  auto chain = default_credentials_chain();
  // Nothing anywhere, metadata switched off (any case): no request reaches the metadata listener.
  for (const char* off : {"true", "TRUE", "True"}) {
    setenv("AWS_EC2_METADATA_DISABLED", off, 1);
    const size_t before = metadata_requests();
    const std::string got = outcome(*chain);
    EXPECT_TRUE(got.starts_with("not loaded: no credentials in the provider chain (Environment: "))
        << got;
    EXPECT_NE(got.find("Ec2InstanceMetadata: the instance metadata service is off"),
              std::string::npos);
    EXPECT_EQ(metadata_requests(), before);
  }
  write("credentials", "[default]\naws_access_key_id = FILE\naws_secret_access_key = FILESECRET\n");
  EXPECT_EQ(outcome(*chain), "FILE/FILESECRET/-");
  setenv("AWS_ACCESS_KEY_ID", "ENV", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "ENVSECRET", 1);
  EXPECT_EQ(outcome(*chain), "ENV/ENVSECRET/-");
}

TEST_F(CredentialSources, InstanceMetadataGivesKeysTheStoreTakes) {
  run(store().admin("POST", "/_admin/metadata", R"({"imds":true,"expiresInSeconds":3600})"));
  setenv("AWS_EC2_METADATA_SERVICE_ENDPOINT", store().metadata_url.c_str(), 1);
  unsetenv("AWS_EC2_METADATA_DISABLED");
  auto imds = imds_credentials();
  Credentials c = run(imds->provide_credentials());
  EXPECT_TRUE(c.access_key_id.starts_with("ASIA"));
  ASSERT_TRUE(c.session_token);
  ASSERT_TRUE(c.expiry);
  EXPECT_GT(*c.expiry, std::chrono::system_clock::now() + 50min);
  // Token first (PUT), then the role, then its credentials.
  const json::Value log = run(store().admin("GET", "/_admin/requests?op=metadata"));
  const auto& entries = log.as_array();
  ASSERT_GE(entries.size(), 3u);
  EXPECT_EQ(entries[entries.size() - 3].find("method")->as_string(), "PUT");
  EXPECT_EQ(entries[entries.size() - 1].find("path")->as_string(),
            "/latest/meta-data/iam/security-credentials/quorva-role");

  S3ClientConfig config = store().client_config();
  config.credentials = imds;
  S3Client client(config);
  const std::string bucket = testing::unique_bucket("imds");
  run(client.put_object(
      {bucket, "k", storage::Bytes(std::string("v")), std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(run(client.head_object({bucket, "k"})).content_length, 1);

  // No listener: the instance has no metadata service, and the chain goes on.
  setenv("AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:9", 1);
  EXPECT_TRUE(outcome(*imds).starts_with("not loaded: no instance metadata service at"))
      << outcome(*imds);
}

TEST_F(CredentialSources, ContainerCredentials) {
  auto container = container_credentials();
  EXPECT_TRUE(outcome(*container).starts_with("not loaded: neither"));
  run(store().admin("POST", "/_admin/metadata", R"({"containerToken":"Bearer quorva"})"));
  setenv("AWS_CONTAINER_CREDENTIALS_FULL_URI", (store().metadata_url + "/v2/credentials").c_str(),
         1);
  EXPECT_NE(outcome(*container).find("error: container credentials answered 403"),
            std::string::npos);
  std::ofstream(dir_ / "token") << "Bearer quorva\n";
  setenv("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", (dir_ / "token").c_str(), 1);
  EXPECT_TRUE(outcome(*container).starts_with("ASIA")) << outcome(*container);
  // Only loopback, the container hosts or HTTPS: nothing is sent elsewhere.
  setenv("AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://10.1.2.3/creds", 1);
  EXPECT_NE(outcome(*container).find("neither HTTPS nor a loopback or container host"),
            std::string::npos);
  // A failing provider stops the chain with its error instead of trying the next one.
  auto chain =
      credentials_chain({container, static_credentials({"A", "B", std::nullopt, std::nullopt})});
  EXPECT_NE(outcome(*chain).find("the Container credentials provider failed"), std::string::npos);
  run(store().admin("POST", "/_admin/metadata", R"({"containerToken":null})"));
}

TEST_F(CredentialSources, WebIdentityTokenAtSts) {
  auto web = web_identity_credentials();
  EXPECT_TRUE(outcome(*web).starts_with("not loaded: neither AWS_WEB_IDENTITY_TOKEN_FILE"))
      << outcome(*web);
  run(store().admin("POST", "/_admin/metadata", R"({"webIdentityToken":"eyJ.quorva+token="})"));
  setenv("AWS_ENDPOINT_URL_STS", store().metadata_url.c_str(), 1);
  write("token", "eyJ.quorva+token=\n");
  setenv("AWS_WEB_IDENTITY_TOKEN_FILE", (dir_ / "token").c_str(), 1);
  setenv("AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/app", 1);
  setenv("AWS_ROLE_SESSION_NAME", "quorva session", 1);
  EXPECT_TRUE(outcome(*web).starts_with("ASIA")) << outcome(*web);
  const json::Value log = run(store().admin("GET", "/_admin/requests?op=metadata"));
  const json::Value& last = log.as_array().back();
  EXPECT_EQ(last.find("role")->as_string(), "arn:aws:iam::123456789012:role/app");
  EXPECT_EQ(last.find("session")->as_string(), "quorva session");
  // A profile names the token file and role as well; a refused token is an error, not a miss.
  unsetenv("AWS_WEB_IDENTITY_TOKEN_FILE");
  unsetenv("AWS_ROLE_ARN");
  write("config",
        "[profile fed]\nrole_arn = arn:aws:iam::123456789012:role/other\n"
        "web_identity_token_file = " +
            (dir_ / "bad-token").string() + "\n");
  write("bad-token", "not-it");
  setenv("AWS_PROFILE", "fed", 1);
  EXPECT_EQ(outcome(*profile_credentials()), "not loaded: profile \"fed\" is a web identity");
  EXPECT_NE(outcome(*web).find(
                "STS refused AssumeRoleWithWebIdentity for arn:aws:iam::123456789012:role/other: "
                "InvalidIdentityToken"),
            std::string::npos)
      << outcome(*web);
}

// Counts its loads; each load takes 20 ms and gives keys valid for `lifetime`.
class CountingProvider final : public CredentialsProvider {
 public:
  CountingProvider(std::function<runtime::SystemTime()> now,
                   std::optional<runtime::Duration> lifetime)
      : now_(std::move(now)), lifetime_(lifetime) {}
  runtime::Future<Credentials> provide_credentials() override {
    ++loads;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 20ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
    if (fail_next) {
      fail_next = false;
      throw errors::Error("load failed");
    }
    Credentials c{"K" + std::to_string(loads.load()), "S", std::nullopt, std::nullopt};
    if (lifetime_) c.expiry = now_() + *lifetime_;
    co_return c;
  }
  std::string name() const override { return "Counting"; }
  std::atomic<int> loads{0};
  bool fail_next = false;

 private:
  std::function<runtime::SystemTime()> now_;
  std::optional<runtime::Duration> lifetime_;
};

TEST(CredentialsCache, RefreshesBeforeTheMinimumValidityIsReached) {
  runtime::SystemTime now = std::chrono::system_clock::now();
  auto clock = [&now] { return now; };
  auto inner = std::make_shared<CountingProvider>(clock, 2000s);
  auto cache = lazy_credentials_cache(inner, 1230s, 15min, clock);
  EXPECT_EQ(run(cache->provide_credentials()).access_key_id, "K1");
  now += 700s;  // 1300 s left
  EXPECT_EQ(run(cache->provide_credentials()).access_key_id, "K1");
  now += 100s;  // 1200 s left: refreshed
  EXPECT_EQ(run(cache->provide_credentials()).access_key_id, "K2");
  EXPECT_EQ(inner->loads, 2);
  // A failed load is the caller's error and caches nothing; the next call loads again.
  now += 2000s;
  inner->fail_next = true;
  EXPECT_THROW(run(cache->provide_credentials()), errors::Error);
  EXPECT_EQ(run(cache->provide_credentials()).access_key_id, "K4");
}

TEST(CredentialsCache, KeysWithoutExpiryLastTheDefaultAndConcurrentCallersShareALoad) {
  runtime::SystemTime now = std::chrono::system_clock::now();
  auto clock = [&now] { return now; };
  auto inner = std::make_shared<CountingProvider>(clock, std::nullopt);
  auto cache = lazy_credentials_cache(inner, 60s, 15min, clock);
  auto both = [](CredentialsProviderPtr c) -> runtime::Future<std::string> {
    using namespace boost::asio::experimental::awaitable_operators;
    runtime::Future<Credentials> a = c->provide_credentials();
    runtime::Future<Credentials> b = c->provide_credentials();
    auto together = std::move(a) && std::move(b);
    auto [first, second] = co_await std::move(together);
    co_return first.access_key_id + "," + second.access_key_id;
  };
  EXPECT_EQ(run(both(cache)), "K1,K1");
  EXPECT_EQ(inner->loads, 1);
  now += 13min;
  EXPECT_EQ(run(cache->provide_credentials()).access_key_id, "K1");
  now += 1min + 1s;  // 59 s left, less than the 60 s minimum
  EXPECT_EQ(run(cache->provide_credentials()).access_key_id, "K2");
}

}  // namespace credentials_test
}  // namespace
}  // namespace quorva::aws_utils
