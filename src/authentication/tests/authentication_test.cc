// Keys into identities (admin keys, system keys, rejected keys, access tokens) with their counts,
// bearer headers, and credentials written back as Authorization header values.
#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <memory>

#include "authentication/application_auth.h"
#include "authentication/authorization_header.h"
#include "base/json/json.h"
#include "errors/testing.h"
#include "runtime/testing.h"
#include "value/base64.h"

namespace quorva::authentication {
namespace {
namespace authentication_test {

namespace id = common::identity;

uint64_t uses(DeployKeyType type) {
  const auto s = DEPLOY_KEY_USE_TOTAL->find({std::string(to_string(type))});
  return s == nullptr ? 0 : s->value.get();
}

class ApplicationAuthTest : public ::testing::Test {
 protected:
  std::shared_ptr<runtime::TestRuntime> rt_ = runtime::TestRuntime::make(1);
  keybroker::KeyBroker broker_{"app", keybroker::Secret::try_from(std::string(64, 'a'))};
  ApplicationAuth auth_{rt_, broker_, std::make_shared<NullAccessTokenAuth>()};

  errors::testing::Caught check(std::string key) {
    return errors::testing::catch_error([&] { (void)rt_->block_on(auth_.check_key(key)); });
  }
};

TEST_F(ApplicationAuthTest, KeysBecomeIdentitiesAndAreCounted) {
  const auto now = rt_->system_time();
  const std::string member_key = broker_.issue_admin_key(id::MemberId{5}, now);
  const uint64_t legacy = uses(DeployKeyType::Legacy);
  const id::Identity admin = rt_->block_on(auth_.check_key(member_key));
  const auto& a = std::get<id::Identity::InstanceAdmin>(admin.variant()).admin;
  EXPECT_EQ(a.created, now);
  EXPECT_EQ(a.key.as_str(), member_key);
  EXPECT_EQ(uses(DeployKeyType::Legacy), legacy + 1);

  const uint64_t system = uses(DeployKeyType::System);
  const id::Identity sys =
      rt_->block_on(auth_.check_key(broker_.issue_key(std::nullopt, false, now)));
  EXPECT_TRUE(std::holds_alternative<id::Identity::System>(sys.variant()));
  EXPECT_EQ(uses(DeployKeyType::System), system + 1);
}

TEST_F(ApplicationAuthTest, RejectedKeys) {
  const auto now = rt_->system_time();
  // An admin key of another instance with the same secret: the broker refuses it.
  const std::string foreign =
      keybroker::KeyBroker("other", broker_.secret()).issue_admin_key(id::MemberId{1}, now);
  const uint64_t unknown = uses(DeployKeyType::Unknown);
  const uint64_t access = uses(DeployKeyType::AccessToken);
  errors::testing::Caught c = check(foreign);
  EXPECT_EQ(c.tag, "BadAdminKey");
  EXPECT_EQ(c.message, "The provided admin key was invalid for this instance");
  EXPECT_NE(c.chain.find("Key is for invalid instance other"), std::string::npos) << c.chain;
  EXPECT_EQ(uses(DeployKeyType::Unknown), unknown + 1);
  EXPECT_EQ(uses(DeployKeyType::AccessToken), access);

  // Not an admin key at all: the access-token checker refuses it with the same words.
  c = check("not-a-key");
  EXPECT_EQ(c.tag, "BadAdminKey");
  EXPECT_EQ(c.message, "The provided admin key was invalid for this instance");
  EXPECT_EQ(uses(DeployKeyType::AccessToken), access + 1);
  EXPECT_EQ(uses(DeployKeyType::Unknown), unknown + 1);
}

TEST(AuthorizationHeaderTest, BearerTokens) {
  struct Case {
    std::optional<std::string_view> header;
    std::optional<std::string> token;  // none with `refused` false: no header
    bool refused;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false},
      {"Bearer ", std::nullopt, true},  // 7 bytes
      {"Bearer  ", "", false},          // 8 bytes: an empty token
      {"bEaReR abc", "abc", false},
      {"Bearer \tabc  ", "abc", false},
      {"Bearer \xE3\x80\x80"
       "abc\xC2\xA0",
       "abc", false},  // U+3000 and U+00A0 around it
      {"Basic abc", std::nullopt, true},
      {"Bearerabc", std::nullopt, true},
  };
  for (const Case& c : cases) {
    const std::string name(c.header.value_or("<none>"));
    errors::testing::Caught caught = errors::testing::catch_error(
        [&] { EXPECT_EQ(extract_bearer_token(c.header), c.token) << name; });
    EXPECT_EQ(caught.thrown, c.refused) << name;
    if (c.refused) {
      EXPECT_EQ(caught.tag, "InvalidAuthHeader") << name;
      EXPECT_EQ(caught.message, "Header must begin with `bearer `") << name;
    }
  }
}

TEST(AuthorizationHeaderTest, CredentialsAsHeaderValues) {
  using Token = sync_types::AuthenticationToken;
  EXPECT_EQ(token_to_authorization_header(Token{Token::None{}}), std::nullopt);
  EXPECT_EQ(token_to_authorization_header(Token{Token::User{"abc"}}), "Bearer abc");
  EXPECT_EQ(token_to_authorization_header(Token{Token::Admin{"app|00ff", std::nullopt}}),
            "Quorva app|00ff");

  sync_types::UserIdentityAttributes attrs;
  attrs.email = "a@b.c";
  attrs.custom_claims["role"] = "\"x\"";
  const std::optional<std::string> header =
      token_to_authorization_header(Token{Token::Admin{"app|00ff", attrs}});
  ASSERT_TRUE(header.has_value());
  const std::string prefix = "Quorva app|00ff:";
  ASSERT_TRUE(header->starts_with(prefix)) << *header;
  const std::vector<uint8_t> decoded =
      value::base64::decode_standard(std::string_view(*header).substr(prefix.size()));
  const std::string json_text(decoded.begin(), decoded.end());
  EXPECT_EQ(json_text, json::to_string(attrs.to_json()));
  EXPECT_EQ(json_text.find(' '), std::string::npos) << "compact JSON";
  EXPECT_EQ(sync_types::UserIdentityAttributes::from_json(json::parse(json_text)).email, "a@b.c");
}

}  // namespace authentication_test
}  // namespace
}  // namespace quorva::authentication
