// User tokens made by another implementation of JOSE, npm `jose` (tests/oidc):
// - custom JWTs committed in tests/oidc/fixtures/custom_jwt.json (made by make-fixtures.mjs),
//   checked at the file's fixed request time against its key set given as a data URL;
// - OpenID Connect ID tokens minted by the loopback provider (tests/oidc/provider.mjs, started by
//   scripts/test-oidc as a ctest fixture) and checked through the cached client, whose hits on the
//   provider follow the key set's caching headers.
#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "authentication/id_token.h"
#include "base/json/json.h"
#include "errors/testing.h"
#include "http_client/cached_http_client.h"
#include "runtime/prod.h"
#include "value/base64.h"

namespace quorva::http_client {
namespace {
namespace jose_provider_test {

using authentication::HttpClientPurpose;
using authentication::ProviderRequest;
using common::auth::AuthInfo;
using common::auth::SerializedAuthInfo;

std::shared_ptr<runtime::ProdRuntime> rt() {
  static auto r = runtime::ProdRuntime::make(runtime::init_executor());
  return r;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string data_url(const std::string& text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  return "data:application/json;base64," +
         value::base64::encode_standard(std::span<const uint8_t>(p, text.size()));
}

class JoseTokensTest : public ::testing::Test {
 protected:
  CachedHttpClient client_{rt(), std::nullopt, "app", RedirectPolicy{}};

  errors::testing::Caught check(const std::string& token, const std::vector<AuthInfo>& providers,
                                std::chrono::system_clock::time_point at, bool redact = false) {
    return errors::testing::catch_error([&] {
      (void)rt()->block_on("test_validate", authentication::validate_id_token(
                                                token, client_, providers, at, redact));
    });
  }
};

TEST_F(JoseTokensTest, CommittedCustomJwts) {
  const std::string dir = env("QUORVA_OIDC_FIXTURES");
  ASSERT_FALSE(dir.empty()) << "QUORVA_OIDC_FIXTURES is not set";
  const json::Value fixture = json::parse(read_file(dir + "/custom_jwt.json"));
  const auto at = std::chrono::system_clock::time_point(
      std::chrono::seconds(fixture.find("now")->as_number().as_i64().value()));
  const std::string issuer(fixture.find("issuer")->as_string());
  const std::string jwks = data_url(json::to_string(*fixture.find("jwks")));
  auto provider = [&](common::auth::SignatureAlgorithm alg) {
    return std::vector<AuthInfo>{AuthInfo::from_serialized(
        SerializedAuthInfo::CustomJwt{std::string("app"), issuer, jwks, alg})};
  };
  const auto rs = provider(common::auth::SignatureAlgorithm::RS256);
  const auto es = provider(common::auth::SignatureAlgorithm::ES256);
  const json::Object& tokens = fixture.find("tokens")->as_object();
  auto token = [&](const char* name) { return std::string(tokens.find(name)->as_string()); };

  struct Case {
    const char* token;
    const std::vector<AuthInfo>* providers;
    std::string tag;  // empty: accepted
    std::string message_start;
  };
  const Case cases[] = {
      {"rs256", &rs, "", ""},
      {"es256", &es, "", ""},
      {"rs256_expired_4s", &rs, "", ""},
      {"rs256_expired_6s", &rs, "InvalidAuthHeader", "Could not validate token: "},
      {"rs256_wrong_aud", &rs, "NoAuthProvider", "No auth provider found"},
      {"rs256_wrong_iss", &rs, "NoAuthProvider", "No auth provider found"},
      {"rs256_unknown_kid", &rs, "InvalidAuthHeader",
       "Could not decode token. The JWT's 'kid' (key ID) header is 'rsa-9'"},
      {"rs256_tampered", &rs, "InvalidAuthHeader", "Could not decode token."},
      {"es256", &rs, "InvalidAuthHeader", "Could not decode token."},
      {"alg_none", &rs, "InvalidAuthHeader", "Could not decode token."},
      {"hs256", &rs, "InvalidAuthHeader", "Could not decode token."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    errors::testing::Caught r = check(token(c.token), *c.providers, at);
    if (c.tag.empty()) {
      EXPECT_FALSE(r.thrown) << r.chain;
      continue;
    }
    ASSERT_TRUE(r.thrown);
    EXPECT_EQ(r.tag, c.tag) << r.chain;
    EXPECT_TRUE(r.message.starts_with(c.message_start)) << r.message;
  }
  // Redacted, the unknown key id is not named.
  errors::testing::Caught redacted = check(token("rs256_unknown_kid"), rs, at, true);
  EXPECT_EQ(redacted.tag, "InvalidAuthHeader");
  EXPECT_EQ(redacted.message.find("rsa-9"), std::string::npos) << redacted.message;
}

class LiveProviderTest : public JoseTokensTest {
 protected:
  void SetUp() override {
    const std::string url_file = env("QUORVA_TEST_OIDC_URL_FILE");
    ASSERT_FALSE(url_file.empty()) << "QUORVA_TEST_OIDC_URL_FILE is not set";
    origin_ = read_file(url_file);
    while (!origin_.empty() && (origin_.back() == '\n' || origin_.back() == ' '))
      origin_.pop_back();
    ASSERT_FALSE(origin_.empty());
    (void)post("/reset", "{}");
  }

  json::Value post(const std::string& path, std::string body) {
    authentication::ProviderResponse r = rt()->block_on(
        "test_post",
        client_.request(
            ProviderRequest{"POST", origin_ + path, {{"Content-Type", "application/json"}}, body},
            HttpClientPurpose::Jwks));
    return json::parse(r.body);
  }
  int hits(const std::string& path) {
    authentication::ProviderResponse r = rt()->block_on(
        "test_hits", client_.request(ProviderRequest{"GET", origin_ + "/hits", {}, ""},
                                     HttpClientPurpose::Jwks));
    const json::Value counts = json::parse(r.body);
    const json::Value* n = counts.find(path);
    return n == nullptr ? 0 : static_cast<int>(n->as_number().as_i64().value());
  }
  std::string mint(const char* alg, const std::string& iss, int64_t exp_in = 600) {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const std::string body = fmt::format(
        R"({{"alg":"{}","claims":{{"iss":"{}","sub":"u1","aud":"app","iat":{},"exp":{},"email":"u@quorva.test"}}}})",
        alg, iss, now - 10, now + exp_in);
    const json::Value answer = post("/mint", body);
    return answer.find("token")->as_string();
  }
  std::vector<AuthInfo> oidc(const std::string& issuer) {
    return {AuthInfo::from_serialized(SerializedAuthInfo::Oidc{"app", issuer})};
  }

  std::string origin_;
};

TEST_F(LiveProviderTest, IdTokensAndKeySetCaching) {
  const auto now = std::chrono::system_clock::now();
  // max-age=3600: discovery and key set fetched once for any number of tokens.
  const auto cached = oidc(origin_);
  for (const char* alg : {"RS256", "EdDSA", "RS256"}) {
    SCOPED_TRACE(alg);
    errors::testing::Caught r = check(mint(alg, origin_), cached, now);
    EXPECT_FALSE(r.thrown) << r.chain;
  }
  EXPECT_EQ(hits("/.well-known/openid-configuration"), 1);
  EXPECT_EQ(hits("/jwks"), 1);

  // Refused: ES256 from an OpenID Connect provider; an expired token.
  EXPECT_EQ(check(mint("ES256", origin_), cached, now).tag, "Unauthenticated");
  EXPECT_EQ(check(mint("RS256", origin_, -60), cached, now).tag, "Unauthenticated");

  // no-store: the key set is fetched for every token.
  const std::string nostore = origin_ + "/nostore";
  const auto uncached = oidc(nostore);
  for (int i = 0; i < 3; ++i) {
    errors::testing::Caught r = check(mint("EdDSA", nostore), uncached, now);
    EXPECT_FALSE(r.thrown) << r.chain;
  }
  EXPECT_EQ(hits("/nostore/jwks"), 3);
}

}  // namespace jose_provider_test
}  // namespace
}  // namespace quorva::http_client
