// User token validation against custom JWT providers whose key sets are data URLs (no HTTP):
// provider matching, signatures and key ids, issuer and audience, time tolerance, required
// claims, the claims that reach the identity; and the refusals that happen before any fetch.
#include "authentication/id_token.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <vector>

#include "authentication/tests/signing_keys.h"
#include "errors/testing.h"
#include "runtime/testing.h"
#include "value/base64.h"

namespace quorva::authentication {
namespace {
namespace id_token_test {

namespace id = common::identity;
using common::auth::AuthInfo;
using common::auth::SerializedAuthInfo;
using testing::SigningKey;

constexpr int64_t kNow = 1'800'000'000;
const std::chrono::system_clock::time_point kRequestTime{std::chrono::seconds(kNow)};

// Fails every request: these tests must never fetch.
class NoFetch final : public ProviderHttpClient {
 public:
  int requests = 0;
  runtime::Future<ProviderResponse> request(ProviderRequest, HttpClientPurpose) override {
    ++requests;
    throw errors::Error("no fetch expected");
    co_return ProviderResponse{};
  }
};

std::string data_url(const std::string& json_text) {
  const auto* p = reinterpret_cast<const uint8_t*>(json_text.data());
  return "data:application/json;base64," +
         value::base64::encode_standard(std::span<const uint8_t>(p, json_text.size()));
}

AuthInfo custom(std::optional<std::string> app_id, std::string issuer, std::string jwks,
                common::auth::SignatureAlgorithm alg = common::auth::SignatureAlgorithm::RS256) {
  return AuthInfo::from_serialized(
      SerializedAuthInfo::CustomJwt{std::move(app_id), std::move(issuer), std::move(jwks), alg});
}

json::Value claims(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Object o;
  for (const auto& [k, v] : members) o.push_back(k, v);
  return json::Value(std::move(o));
}

json::Value standard_claims() {
  return claims({{"iss", json::Value("https://issuer.quorva.test")},
                 {"sub", json::Value("user-1")},
                 {"aud", json::Value("app")},
                 {"iat", json::Value(kNow - 60)},
                 {"exp", json::Value(kNow + 3600)}});
}

json::Value with(json::Value base, const char* key, json::Value v) {
  base.as_object().set(key, std::move(v));
  return base;
}
json::Value without(json::Value base, const char* key) {
  json::Object o;
  for (auto& m : base.as_object()) {
    if (m.key != key) o.push_back(m.key, m.value);
  }
  return json::Value(std::move(o));
}

class IdTokenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rsa_ = new SigningKey("RS256", "rsa-1");
    ec_ = new SigningKey("ES256", "ec-1");
    other_ = new SigningKey("RS256", "rsa-1");  // same kid, another key
  }
  static void TearDownTestSuite() {
    delete rsa_;
    delete ec_;
    delete other_;
  }

  std::shared_ptr<runtime::TestRuntime> rt_ = runtime::TestRuntime::make(1);
  NoFetch client_;
  std::vector<AuthInfo> providers_{
      custom("app", "https://issuer.quorva.test", data_url(testing::key_set({rsa_, ec_})))};

  id::UserIdentity validate(const std::string& token, bool redact = false) {
    return rt_->block_on(validate_id_token(token, client_, providers_, kRequestTime, redact));
  }
  errors::testing::Caught refusal(const std::string& token, bool redact = false) {
    return errors::testing::catch_error([&] { (void)validate(token, redact); });
  }

  static inline SigningKey* rsa_ = nullptr;
  static inline SigningKey* ec_ = nullptr;
  static inline SigningKey* other_ = nullptr;
};

TEST_F(IdTokenTest, AcceptedTokenBecomesUserIdentity) {
  json::Value payload = standard_claims();
  payload.as_object().push_back("email", json::Value("a@quorva.test"));
  payload.as_object().push_back("fva", json::Value(1));
  payload.as_object().push_back(
      "org", claims({{"id", json::Value(7)}, {"team", claims({{"name", json::Value("x")}})}}));
  const std::string token = rsa_->sign(payload);
  const id::UserIdentity user = validate(token);
  EXPECT_EQ(user.subject, "user-1");
  EXPECT_EQ(user.issuer, "https://issuer.quorva.test");
  EXPECT_EQ(user.raw_token.as_str(), token);
  EXPECT_EQ(user.expiration,
            std::chrono::system_clock::time_point(std::chrono::seconds(kNow + 3600)));
  EXPECT_EQ(user.attributes->token_identifier.as_str(), "https://issuer.quorva.test|user-1");
  EXPECT_EQ(user.attributes->subject, "user-1");
  EXPECT_FALSE(user.attributes->email.has_value()) << "profile claims stay custom for custom JWTs";
  const std::map<std::string, std::string> expected{
      {"email", "\"a@quorva.test\""}, {"org.id", "7"}, {"org.team.name", "\"x\""}};
  EXPECT_EQ(user.attributes->custom_claims, expected);
  EXPECT_EQ(client_.requests, 0);
}

TEST_F(IdTokenTest, Refusals) {
  const json::Value base = standard_claims();
  const std::string good = rsa_->sign(base);
  std::string tampered = good;
  tampered[good.find('.') + 5] ^= 1;  // one payload character
  struct Case {
    const char* name;
    std::string token;
    std::string tag;
    std::string message_start;
  };
  const Case cases[] = {
      {"not a JWT", "abc", "InvalidAuthHeader", "Could not parse JWT payload."},
      {"payload not JSON", "eyJhbGciOiJSUzI1NiJ9.bm9wZQ.c2ln", "InvalidAuthHeader",
       "Could not parse JWT payload."},
      {"no iss", rsa_->sign(without(base, "iss")), "InvalidAuthHeader",
       "Missing issuer claim ('iss')"},
      {"wrong iss", rsa_->sign(with(base, "iss", json::Value("https://other.quorva.test"))),
       "NoAuthProvider", "No auth provider found matching the given token. Check that"},
      {"wrong aud", rsa_->sign(with(base, "aud", json::Value("other"))), "NoAuthProvider",
       "No auth provider found"},
      {"unknown kid", SigningKey("RS256", "nope").sign(base), "InvalidAuthHeader",
       "Could not decode token. The JWT's 'kid' (key ID) header is 'nope'"},
      {"other key, same kid", other_->sign(base), "InvalidAuthHeader",
       "Could not decode token. The JWT's 'kid' (key ID) header is 'rsa-1'"},
      {"no kid", rsa_->sign(base, false), "InvalidAuthHeader",
       "Could not decode token. JWT may be missing a 'kid'"},
      {"tampered", tampered, "", ""},
      {"ES256 where RS256 is configured", ec_->sign(base), "InvalidAuthHeader",
       "Could not decode token. The JWT's 'kid' (key ID) header is 'ec-1'"},
      {"alg none", rsa_->sign(base, true, "none"), "InvalidAuthHeader", "Could not decode token."},
      {"alg HS256", rsa_->sign(base, true, "HS256"), "InvalidAuthHeader",
       "Could not decode token."},
      {"expired 6s", rsa_->sign(with(base, "exp", json::Value(kNow - 6))), "InvalidAuthHeader",
       "Could not validate token: "},
      {"nbf 6s ahead", rsa_->sign(with(base, "nbf", json::Value(kNow + 6))), "InvalidAuthHeader",
       "Could not validate token: "},
      {"iat 6s ahead", rsa_->sign(with(base, "iat", json::Value(kNow + 6))), "InvalidAuthHeader",
       "Could not validate token: "},
      {"no sub", rsa_->sign(without(base, "sub")), "InvalidAuthHeader",
       "Could not verify token claim."},
      {"no exp", rsa_->sign(without(base, "exp")), "InvalidAuthHeader",
       "Could not verify token claim."},
  };
  for (const Case& c : cases) {
    errors::testing::Caught r = refusal(c.token);
    ASSERT_TRUE(r.thrown) << c.name;
    if (c.tag.empty()) {
      // A damaged token fails either at parsing or at the signature; never passes.
      EXPECT_TRUE(r.tag == "InvalidAuthHeader") << c.name << ": " << r.message;
      continue;
    }
    EXPECT_EQ(r.tag, c.tag) << c.name << ": " << r.message;
    EXPECT_TRUE(r.message.starts_with(c.message_start)) << c.name << ": " << r.message;
  }
  // The inner tag names the missing claim.
  EXPECT_NE(refusal(rsa_->sign(without(base, "sub"))).chain.find("Missing subject"),
            std::string::npos);
  EXPECT_NE(refusal(rsa_->sign(without(base, "exp"))).chain.find("Missing expiry"),
            std::string::npos);
  EXPECT_EQ(client_.requests, 0);
}

TEST_F(IdTokenTest, TimeTolerance) {
  const json::Value base = standard_claims();
  for (const auto& [key, value] : std::vector<std::pair<const char*, int64_t>>{
           {"exp", kNow - 4}, {"nbf", kNow + 4}, {"iat", kNow + 4}}) {
    EXPECT_NO_THROW(validate(rsa_->sign(with(base, key, json::Value(value))))) << key;
  }
}

TEST_F(IdTokenTest, RedactionHidesTheKeyIdOnly) {
  const json::Value base = standard_claims();
  errors::testing::Caught r = refusal(SigningKey("RS256", "secret-kid").sign(base), true);
  EXPECT_EQ(r.message,
            "Could not decode token. The JWT's 'kid' (key ID) header doesn't match any key in the "
            "provider's JWKS, or the JWT signature is invalid.");
  EXPECT_EQ(refusal(rsa_->sign(base, false), true).message,
            "Could not decode token. JWT may be missing a 'kid' (key ID) header.");
  EXPECT_EQ(refusal(rsa_->sign(with(base, "aud", json::Value("x"))), true).message,
            "No auth provider found matching the given token");
}

TEST_F(IdTokenTest, ProviderSelection) {
  const std::string jwks = data_url(testing::key_set({rsa_, ec_}));
  // A missing scheme and trailing slashes on the token's side match.
  providers_ = {custom(std::nullopt, "https://issuer.quorva.test", jwks)};
  for (const char* iss : {"issuer.quorva.test", "https://issuer.quorva.test///"}) {
    EXPECT_NO_THROW(
        validate(rsa_->sign(without(with(standard_claims(), "iss", json::Value(iss)), "aud"))))
        << iss;
  }
  // The first matching provider is used: here the ES256 one.
  providers_ = {
      custom("app", "https://issuer.quorva.test", jwks, common::auth::SignatureAlgorithm::ES256),
      custom("app", "https://issuer.quorva.test", jwks)};
  EXPECT_NO_THROW(validate(ec_->sign(standard_claims())));
  EXPECT_TRUE(refusal(rsa_->sign(standard_claims())).thrown);
  // No providers at all.
  providers_.clear();
  EXPECT_EQ(refusal(rsa_->sign(standard_claims())).message,
            "No auth provider found matching the given token (no providers configured). Check "
            "quorva/auth.config.ts.");
  // A broken data URL.
  providers_ = {custom("app", "https://issuer.quorva.test", "data:application/json;base64,@@@")};
  EXPECT_TRUE(refusal(rsa_->sign(standard_claims())).message.starts_with("Invalid JWKS data URL."));
  providers_ = {
      custom("app", "https://issuer.quorva.test", "data:application/json,{\"nokeys\":1}")};
  EXPECT_TRUE(
      refusal(rsa_->sign(standard_claims())).message.starts_with("Invalid JWKS response body"));
  EXPECT_EQ(client_.requests, 0);
}

TEST_F(IdTokenTest, OidcIssuerThatIsNoUrlIsRefusedBeforeAnyFetch) {
  providers_ = {
      AuthInfo::from_serialized(SerializedAuthInfo::Oidc{"app", "https://issuer.quorva.test"})};
  errors::testing::Caught r =
      refusal(rsa_->sign(with(standard_claims(), "iss", json::Value("issuer.quorva.test"))));
  EXPECT_EQ(r.tag, "InvalidAuthHeader") << r.message;
  EXPECT_EQ(client_.requests, 0);
}

TEST(IdTokenMessagesTest, NoProviderListAndFlattening) {
  const std::vector<AuthInfo> providers{
      AuthInfo::from_serialized(SerializedAuthInfo::Oidc{"app", "https://a.quorva.test"}),
      custom(std::nullopt, "https://b.quorva.test", "https://b.quorva.test/jwks")};
  EXPECT_EQ(enhance_no_provider_error(providers, false),
            "No auth provider found matching the given token. Check that your JWT's issuer and "
            "audience match one of your configured providers: [OIDC(domain=https://a.quorva.test, "
            "app_id=app), CustomJWT(issuer=https://b.quorva.test, app_id=none)]");
  const json::Value v = json::parse(R"({"a":{"b":1,"c":{"d":"x"}},"e":[1,2],"a.b":2})");
  const std::map<std::string, std::string> expected{
      {"a.b", "2"}, {"a.c.d", "\"x\""}, {"e", "[1,2]"}};
  EXPECT_EQ(extract_custom_jwt_claims(v.as_object()), expected);
}

}  // namespace id_token_test
}  // namespace
}  // namespace quorva::authentication
