// Credentials into identities through the application: no token, admin and system keys (also
// acting as a user), and user tokens checked against the deployment's `_auth` providers with the
// deployment's redaction setting.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <memory>
#include <string>

#include "application/api/authenticate.h"
#include "authentication/id_token.h"
#include "authentication/tests/signing_keys.h"
#include "database/tests/sqlite_database_test.h"
#include "errors/testing.h"
#include "model/auth/auth.h"
#include "model/initialize.h"
#include "value/base64.h"

namespace quorva::application::api {
namespace {
namespace api_authenticate_test {

using sync_types::AuthenticationToken;

constexpr std::string_view kIssuer = "https://issuer.quorva.test";

// Every request fails: provider documents come from data URLs here.
class NoFetch final : public authentication::ProviderHttpClient {
 public:
  runtime::Future<authentication::ProviderResponse> request(
      authentication::ProviderRequest, authentication::HttpClientPurpose) override {
    throw errors::Error("no fetch expected");
    co_return authentication::ProviderResponse{};
  }
};

class AuthenticateTest : public database::testing::SqliteDatabaseTest {
 protected:
  static void SetUpTestSuite() { key_ = new authentication::testing::SigningKey("RS256", "k1"); }
  static void TearDownTestSuite() { delete key_; }

  void SetUp() override {
    SqliteDatabaseTest::SetUp();
    run(model::initialize_application_system_tables(*db_));
    auth_.emplace(rt_, broker_, std::make_shared<authentication::NullAccessTokenAuth>());
    const std::string jwks = authentication::testing::key_set({key_});
    const auto* p = reinterpret_cast<const uint8_t*>(jwks.data());
    providers_ = {
        common::auth::AuthInfo::from_serialized(common::auth::SerializedAuthInfo::CustomJwt{
            "app", std::string(kIssuer),
            "data:application/json;base64," +
                value::base64::encode_standard(std::span<const uint8_t>(p, jwks.size())),
            common::auth::SignatureAlgorithm::RS256})};
    auto tx = begin();
    (void)run(model::auth::AuthInfoModel(tx).put(providers_));
    commit(std::move(tx));
  }
  void TearDown() override {
    auth_.reset();
    SqliteDatabaseTest::TearDown();
  }

  common::identity::Identity authenticate(AuthenticationToken token, bool redact = false) {
    function_log::RedactLogsToClient visibility(redact);
    return run(authenticate_token(*rt_, *db_, *auth_, visibility, client_, std::move(token)));
  }
  errors::testing::Caught refusal(AuthenticationToken token, bool redact = false) {
    return errors::testing::catch_error([&] { (void)authenticate(std::move(token), redact); });
  }

  std::string user_token(std::string issuer = std::string(kIssuer)) {
    const int64_t now = static_cast<int64_t>(rt_->unix_timestamp().seconds());
    json::Object claims;
    claims.push_back("iss", json::Value(issuer));
    claims.push_back("sub", json::Value("user-1"));
    claims.push_back("aud", json::Value("app"));
    claims.push_back("iat", json::Value(now - 60));
    claims.push_back("exp", json::Value(now + 3600));
    return key_->sign(json::Value(std::move(claims)));
  }

  static AuthenticationToken admin_token(std::string key,
                                         std::optional<sync_types::UserIdentityAttributes> acting) {
    return AuthenticationToken{AuthenticationToken::Admin{std::move(key), std::move(acting)}};
  }

  keybroker::KeyBroker broker_{"app", keybroker::Secret::try_from(std::string(64, 'a'))};
  std::optional<authentication::ApplicationAuth> auth_;
  NoFetch client_;
  std::vector<common::auth::AuthInfo> providers_;
  static inline authentication::testing::SigningKey* key_ = nullptr;
};

using Id = common::identity::Identity;

TEST_F(AuthenticateTest, NoTokenIsTheUnknownIdentity) {
  const Id id = authenticate(AuthenticationToken{AuthenticationToken::None{}});
  const auto* unknown = std::get_if<Id::Unknown>(&id.variant());
  ASSERT_NE(unknown, nullptr);
  EXPECT_FALSE(unknown->error.has_value());
}

TEST_F(AuthenticateTest, AdminKeys) {
  const auto now = rt_->system_time();
  const std::string admin_key = broker_.issue_admin_key(common::identity::MemberId{5}, now);
  const std::string system_key = broker_.issue_key(std::nullopt, false, now);

  EXPECT_TRUE(std::holds_alternative<Id::InstanceAdmin>(
      authenticate(admin_token(admin_key, std::nullopt)).variant()));
  EXPECT_TRUE(std::holds_alternative<Id::System>(
      authenticate(admin_token(system_key, std::nullopt)).variant()));
  EXPECT_EQ(refusal(admin_token("not-a-key", std::nullopt)).tag, "BadAdminKey");

  sync_types::UserIdentityAttributes attributes(
      sync_types::UserIdentifier("https://issuer.quorva.test|user-9"));
  const Id acting = authenticate(admin_token(admin_key, attributes));
  const auto* as_user = std::get_if<Id::ActingUser>(&acting.variant());
  ASSERT_NE(as_user, nullptr);
  EXPECT_EQ(as_user->admin.key.as_str(), admin_key);
  EXPECT_EQ(as_user->attributes->token_identifier.as_str(), "https://issuer.quorva.test|user-9");

  // Only an instance admin may act as a user.
  const auto system_acting = refusal(admin_token(system_key, attributes));
  EXPECT_EQ(system_acting.message,
            "Admin identity returned from check_admin_key was not an admin.");
  EXPECT_FALSE(system_acting.tag.has_value());
  EXPECT_EQ(refusal(admin_token("not-a-key", attributes)).tag, "BadAdminKey");
}

TEST_F(AuthenticateTest, UserTokensMeetTheDeploymentsProviders) {
  const std::string token = user_token();
  const Id id = authenticate(AuthenticationToken{AuthenticationToken::User{token}});
  const auto* user = std::get_if<Id::User>(&id.variant());
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->user.subject, "user-1");
  EXPECT_EQ(user->user.raw_token.as_str(), token);

  // A token of an issuer the deployment does not know: the validator's refusal, whose details
  // follow the deployment's redaction setting.
  const std::string foreign = user_token("https://elsewhere.quorva.test");
  const auto plain = refusal(AuthenticationToken{AuthenticationToken::User{foreign}}, false);
  const auto redacted = refusal(AuthenticationToken{AuthenticationToken::User{foreign}}, true);
  EXPECT_TRUE(plain.thrown);
  EXPECT_EQ(plain.message, authentication::enhance_no_provider_error(providers_, false));
  EXPECT_EQ(redacted.message, authentication::enhance_no_provider_error(providers_, true));
  EXPECT_NE(plain.message, redacted.message);
  EXPECT_EQ(refusal(AuthenticationToken{AuthenticationToken::User{"garbage"}}).tag.has_value(),
            true);
}

}  // namespace api_authenticate_test
}  // namespace
}  // namespace quorva::application::api
