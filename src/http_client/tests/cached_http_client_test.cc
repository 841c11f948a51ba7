// The cached client against a provider of our own on loopback: freshness from Cache-Control,
// no-store, revalidation with ETag, redirects, a refusing proxy, the request counter; and user
// token validation end to end (OpenID Connect discovery and custom JWT key sets over HTTP).
#include "http_client/cached_http_client.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include "authentication/id_token.h"
#include "authentication/tests/signing_keys.h"
#include "errors/testing.h"
#include "http_client/tests/loopback_server.h"
#include "runtime/prod.h"

namespace quorva::http_client {
namespace {
namespace cached_http_client_test {

using authentication::HttpClientPurpose;
using authentication::ProviderRequest;
using authentication::ProviderResponse;
using common::auth::AuthInfo;
using common::auth::SerializedAuthInfo;
using testing::LoopbackServer;
using testing::Route;

std::shared_ptr<runtime::ProdRuntime> rt() {
  static auto r = runtime::ProdRuntime::make(runtime::init_executor());
  return r;
}

uint64_t counted(HttpClientPurpose purpose, bool hit) {
  const auto s = HTTP_CLIENT_REQUESTS_TOTAL->find(
      {std::string(authentication::to_string(purpose)), hit ? "true" : "false"});
  return s == nullptr ? 0 : s->value.get();
}

const Route kJson{200, {{"Content-Type", "application/json"}}, R"({"keys":[]})", ""};

Route with_header(Route r, std::string name, std::string value) {
  r.headers.emplace_back(std::move(name), std::move(value));
  return r;
}

class CachedHttpClientTest : public ::testing::Test {
 protected:
  LoopbackServer server_;
  CachedHttpClient client_{rt(), std::nullopt, "app", RedirectPolicy{}};

  ProviderResponse get(const std::string& path,
                       HttpClientPurpose purpose = HttpClientPurpose::Jwks) {
    return rt()->block_on(
        "test_get",
        client_.request(ProviderRequest{"GET", server_.origin() + path, {}, ""}, purpose));
  }
};

TEST_F(CachedHttpClientTest, FreshResponsesAreServedFromTheCache) {
  server_.route("/hour", with_header(kJson, "Cache-Control", "public, max-age=3600"));
  const uint64_t misses = counted(HttpClientPurpose::Jwks, false);
  const uint64_t hits = counted(HttpClientPurpose::Jwks, true);
  EXPECT_EQ(*get("/hour").header("x-cache"), "MISS");
  const ProviderResponse second = get("/hour");
  EXPECT_EQ(*second.header("x-cache"), "HIT");
  EXPECT_EQ(second.body, R"({"keys":[]})");
  EXPECT_EQ(server_.hits("/hour"), 1);
  EXPECT_EQ(counted(HttpClientPurpose::Jwks, false), misses + 1);
  EXPECT_EQ(counted(HttpClientPurpose::Jwks, true), hits + 1);
}

TEST_F(CachedHttpClientTest, NoStoreAndPrivateAreFetchedEveryTime) {
  server_.route("/no-store", with_header(kJson, "Cache-Control", "no-store"));
  server_.route("/private", with_header(kJson, "Cache-Control", "private, max-age=3600"));
  const uint64_t hits = counted(HttpClientPurpose::ProviderMetadata, true);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(*get("/no-store", HttpClientPurpose::ProviderMetadata).header("x-cache"), "MISS");
    EXPECT_EQ(*get("/private", HttpClientPurpose::ProviderMetadata).header("x-cache"), "MISS");
  }
  EXPECT_EQ(server_.hits("/no-store"), 3);
  EXPECT_EQ(server_.hits("/private"), 3);
  EXPECT_EQ(counted(HttpClientPurpose::ProviderMetadata, true), hits);
}

TEST_F(CachedHttpClientTest, StaleResponsesAreRevalidated) {
  Route r = with_header(kJson, "Cache-Control", "no-cache");
  r.etag = "\"v1\"";
  server_.route("/etag", r);
  EXPECT_EQ(*get("/etag").header("x-cache"), "MISS");
  const ProviderResponse again = get("/etag");
  EXPECT_EQ(server_.hits("/etag"), 2);
  EXPECT_EQ(server_.last_header("/etag", "If-None-Match"), "\"v1\"");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, R"({"keys":[]})");
  EXPECT_EQ(*again.header("x-cache"), "HIT");
  // Changed on the server: the new body replaces the stored one.
  r.etag = "\"v2\"";
  r.body = R"({"keys":[1]})";
  server_.route("/etag", r);
  EXPECT_EQ(get("/etag").body, R"({"keys":[1]})");
}

TEST_F(CachedHttpClientTest, RedirectsAreFollowedAndProxyRefusalsFail) {
  server_.route("/moved", Route{302, {{"Location", "/target"}}, "", ""});
  server_.route("/target", kJson);
  EXPECT_EQ(get("/moved").body, R"({"keys":[]})");
  EXPECT_EQ(server_.hits("/target"), 1);

  // A proxy that refuses every request.
  LoopbackServer proxy;
  proxy.route("/refused", Route{407, {{"Proxy-Authenticate", "Basic"}}, "", ""});
  CachedHttpClient proxied(rt(), proxy.origin(), "app", RedirectPolicy{});
  const std::string url = server_.origin() + "/refused";
  const uint64_t before = counted(HttpClientPurpose::Jwks, false);
  errors::testing::Caught c = errors::testing::catch_error([&] {
    (void)rt()->block_on(
        "test_get", proxied.request(ProviderRequest{"GET", url, {}, ""}, HttpClientPurpose::Jwks));
  });
  EXPECT_EQ(c.message, "Request to " + url + " forbidden");
  EXPECT_EQ(proxy.hits("/refused"), 1);
  EXPECT_EQ(server_.hits("/refused"), 0);
  EXPECT_EQ(counted(HttpClientPurpose::Jwks, false), before);

  // Only http and https.
  EXPECT_TRUE(errors::testing::catch_error([&] {
                (void)rt()->block_on(
                    "test_get",
                    client_.request(ProviderRequest{"GET", "file:///etc/passwd", {}, ""},
                                    HttpClientPurpose::Jwks));
              }).thrown);
}

// ---- User tokens against the loopback provider.

class ProviderTest : public CachedHttpClientTest {
 protected:
  static void SetUpTestSuite() {
    rsa_ = new authentication::testing::SigningKey("RS256", "rsa");
    ed_ = new authentication::testing::SigningKey("EdDSA", "ed");
    ec_ = new authentication::testing::SigningKey("ES256", "ec");
  }
  static void TearDownTestSuite() {
    delete rsa_;
    delete ed_;
    delete ec_;
  }
  void SetUp() override {
    server_.route(
        "/.well-known/openid-configuration",
        Route{200,
              {{"Content-Type", "application/json"}, {"Cache-Control", "max-age=3600"}},
              fmt::format(R"({{"issuer":"{0}","jwks_uri":"{0}/jwks"}})", server_.origin()),
              ""});
    server_.route("/jwks",
                  Route{200,
                        {{"Content-Type", "application/json"}, {"Cache-Control", "max-age=3600"}},
                        authentication::testing::key_set({rsa_, ed_, ec_}),
                        ""});
  }

  json::Value claims(const std::string& aud = "app") {
    return json::parse(fmt::format(
        R"({{"iss":"{}","sub":"u1","aud":"{}","iat":{},"exp":{},"email":"u@quorva.test","name#fr":"Jean","org":"x"}})",
        server_.origin(), aud, kNow - 10, kNow + 600));
  }
  common::identity::UserIdentity validate(const std::string& token,
                                          const std::vector<AuthInfo>& providers) {
    return rt()->block_on("test_validate", authentication::validate_id_token(
                                               token, client_, providers, kRequestTime, false));
  }
  errors::testing::Caught refusal(const std::string& token,
                                  const std::vector<AuthInfo>& providers) {
    return errors::testing::catch_error([&] { (void)validate(token, providers); });
  }

  static constexpr int64_t kNow = 1'800'000'000;
  const std::chrono::system_clock::time_point kRequestTime{std::chrono::seconds(kNow)};
  static inline authentication::testing::SigningKey* rsa_ = nullptr;
  static inline authentication::testing::SigningKey* ed_ = nullptr;
  static inline authentication::testing::SigningKey* ec_ = nullptr;
};

TEST_F(ProviderTest, OidcIdTokens) {
  const std::vector<AuthInfo> oidc{
      AuthInfo::from_serialized(SerializedAuthInfo::Oidc{"app", server_.origin()})};
  for (const auto* key : {rsa_, ed_}) {
    const common::identity::UserIdentity user = validate(key->sign(claims()), oidc);
    EXPECT_EQ(user.subject, "u1");
    EXPECT_EQ(user.attributes->email, "u@quorva.test");
    EXPECT_FALSE(user.attributes->name.has_value()) << "only a language-tagged name";
    EXPECT_EQ(user.attributes->custom_claims,
              (std::map<std::string, std::string>{{"org", "\"x\""}}));
  }
  // Profile claims map onto the attributes: birthdate (not birthday), updated_at as RFC 3339.
  json::Value profile = claims();
  profile.as_object().set("birthday", json::Value("1999-09-09"));
  profile.as_object().set("birthdate", json::Value("2000-01-02"));
  profile.as_object().set("updated_at", json::Value(1'700'000'000));
  profile.as_object().set("locale", json::Value("fr-CA"));
  profile.as_object().set("address", json::parse(R"({"formatted":"1 Main St"})"));
  const common::identity::UserIdentity mapped = validate(rsa_->sign(profile), oidc);
  EXPECT_EQ(mapped.attributes->birthday, "2000-01-02");
  EXPECT_EQ(mapped.attributes->updated_at, "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(mapped.attributes->language, "fr-CA");
  EXPECT_EQ(mapped.attributes->address, "1 Main St");
  EXPECT_EQ(mapped.attributes->token_identifier.as_str(), server_.origin() + "|u1");
  // Discovery document and key set were fetched once and then served from the cache.
  EXPECT_EQ(server_.hits("/.well-known/openid-configuration"), 1);
  EXPECT_EQ(server_.hits("/jwks"), 1);

  EXPECT_EQ(refusal(ec_->sign(claims()), oidc).tag, "Unauthenticated");  // ES256 not accepted
  json::Value expired = claims();
  expired.as_object().set("exp", json::Value(kNow - 1));
  EXPECT_EQ(refusal(rsa_->sign(expired), oidc).message,
            "Could not verify OIDC token claim. Check that the token signature is valid and the "
            "token hasn't expired.");
  json::Value no_iat = claims();
  no_iat.as_object().set("iat", json::Value(nullptr));
  EXPECT_EQ(refusal(rsa_->sign(no_iat), oidc).message,
            "Could not parse as OIDC ID token. Token might not be an OIDC-compliant JWT.");
}

TEST_F(ProviderTest, DiscoveryFailures) {
  LoopbackServer down;
  down.route("/.well-known/openid-configuration", Route{503, {}, "maintenance", ""});
  const std::vector<AuthInfo> oidc{
      AuthInfo::from_serialized(SerializedAuthInfo::Oidc{"app", down.origin()})};
  json::Value c = claims();
  c.as_object().set("iss", json::Value(down.origin()));
  errors::testing::Caught r = refusal(rsa_->sign(c), oidc);
  EXPECT_EQ(r.tag, "AuthProviderDiscoveryFailed");
  EXPECT_EQ(r.message,
            fmt::format("Auth provider discovery of {} failed: 503 Service Unavailable maintenance",
                        down.origin()));

  // A document that names another issuer.
  down.route("/.well-known/openid-configuration",
             Route{200,
                   {{"Content-Type", "application/json"}},
                   R"({"issuer":"https://elsewhere.quorva.test","jwks_uri":"x"})",
                   ""});
  r = refusal(rsa_->sign(c), oidc);
  EXPECT_EQ(r.tag, "AuthProviderDiscoveryFailed");
  EXPECT_EQ(r.message, fmt::format("Auth provider discovery of {} failed", down.origin()));
}

TEST_F(ProviderTest, CustomJwtKeySetContentTypes) {
  struct Case {
    std::optional<std::string> content_type;
    std::string refused;  // empty: accepted
  };
  const std::string set = authentication::testing::key_set({rsa_});
  const Case cases[] = {
      {"application/json; charset=UTF-8", ""},
      {"application/jwk-set+json", ""},
      {"text/plain", "Invalid Content-Type 'text/plain' when fetching JWKS from"},
      {"application/json; charset=latin1",
       "Invalid Content-Type 'application/json; charset=latin1'"},
      {std::nullopt, "Invalid Content-Type 'unknown'"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = fmt::format("/custom-{}", n++);
    Route r{200, {}, set, ""};
    if (c.content_type) r.headers.emplace_back("Content-Type", *c.content_type);
    server_.route(path, r);
    const std::vector<AuthInfo> providers{AuthInfo::from_serialized(
        SerializedAuthInfo::CustomJwt{"app", server_.origin(), server_.origin() + path,
                                      common::auth::SignatureAlgorithm::RS256})};
    errors::testing::Caught got = refusal(rsa_->sign(claims()), providers);
    if (c.refused.empty()) {
      EXPECT_FALSE(got.thrown) << path << ": " << got.message;
    } else {
      EXPECT_TRUE(got.message.starts_with(c.refused)) << got.message;
    }
    EXPECT_EQ(server_.last_header(path, "Accept"), "application/json");
  }
  // A key set URL that answers 404.
  const std::vector<AuthInfo> missing{AuthInfo::from_serialized(
      SerializedAuthInfo::CustomJwt{"app", server_.origin(), server_.origin() + "/none",
                                    common::auth::SignatureAlgorithm::RS256})};
  EXPECT_EQ(
      refusal(rsa_->sign(claims()), missing).message,
      fmt::format("Could not fetch JWKS from URL '{}/none': HTTP 404 Not Found. Check that the "
                  "URL is correct and accessible.",
                  server_.origin()));
}

}  // namespace cached_http_client_test
}  // namespace
}  // namespace quorva::http_client
