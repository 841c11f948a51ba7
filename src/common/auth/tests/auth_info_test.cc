#include "common/auth/auth_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "common/auth/auth_config.h"
#include "errors/error_metadata.h"

namespace quorva::common::auth {
namespace {
namespace auth_info_test {

using S = SerializedAuthInfo;
constexpr std::string_view kUntagged =
    "data did not match any variant of untagged enum SerializedAuthInfo";

std::string read_error(std::string_view text) {
  try {
    S::from_json_text(text);
  } catch (const errors::Error& e) {
    const json::JsonError* je = json::find_json_error(e);
    EXPECT_NE(je, nullptr) << text;
    return je ? je->message() : e.chain();
  }
  return "<read>";
}

TEST(SerializedAuthInfo, ReadsBothForms) {
  struct Case {
    std::string_view json;
    S expected;
  };
  const std::vector<Case> cases = {
      {R"({"applicationID":"app","domain":"https://a.example.com"})",
       S::Oidc{"app", "https://a.example.com"}},
      // Without a custom JWT tag, "type" is ignored.
      {R"({"type":"other","applicationID":"app","domain":"d.com","extra":[1,{"x":2}]})",
       S::Oidc{"app", "d.com"}},
      {R"({"type":"customJwt","issuer":"https://i.com","jwks":"https://i.com/jwks",)"
       R"("algorithm":"ES256"})",
       S::CustomJwt{std::nullopt, "https://i.com", "https://i.com/jwks",
                    SignatureAlgorithm::ES256}},
      {R"({"type":"customJwt","applicationID":null,"issuer":"i","jwks":"j","algorithm":"RS256"})",
       S::CustomJwt{std::nullopt, "i", "j", SignatureAlgorithm::RS256}},
      {R"({"applicationID":"a","algorithm":"RS256","jwks":"j","issuer":"i","type":"customJwt"})",
       S::CustomJwt{"a", "i", "j", SignatureAlgorithm::RS256}},
      // A custom JWT entry that does not read falls back to the OIDC form.
      {R"({"type":"customJwt","applicationID":"a","domain":"d.com","jwks":"j",)"
       R"("algorithm":"RS256"})",
       S::Oidc{"a", "d.com"}},
      {R"({"type":"customJwt","applicationID":"a","domain":"d.com","issuer":"i","jwks":"j",)"
       R"("algorithm":"HS256"})",
       S::Oidc{"a", "d.com"}},
      // Alternative forms of the tag, of the entry and of the algorithm.
      {R"({"type":0,"issuer":"i","jwks":"j","algorithm":"RS256"})",
       S::CustomJwt{std::nullopt, "i", "j", SignatureAlgorithm::RS256}},
      {R"(["customJwt","a","i","j","ES256"])",
       S::CustomJwt{"a", "i", "j", SignatureAlgorithm::ES256}},
      {R"([0,null,"i","j",{"RS256":null}])",
       S::CustomJwt{std::nullopt, "i", "j", SignatureAlgorithm::RS256}},
  };
  for (const Case& c : cases) EXPECT_EQ(S::from_json_text(c.json), c.expected) << c.json;
}

TEST(SerializedAuthInfo, MalformedEntriesGiveOnlyTheUntaggedMessage) {
  for (std::string_view text : {
           R"({"type":"other"})",
           R"({"type":"customJwt","issuer":"i","jwks":"j","algorithm":"HS256"})",
           R"({"type":"customJwt","jwks":"j","algorithm":"RS256"})",
           R"({"type":"customJwt","issuer":"i","jwks":"j","algorithm":5})",
           R"({"type":"customJwt","issuer":"i","jwks":"j","algorithm":{"RS256":1}})",
           R"({"type":"customJwt","issuer":"i","issuer":"i","jwks":"j","algorithm":"RS256"})",
           R"({"type":1,"issuer":"i","jwks":"j","algorithm":"RS256"})",
           R"({"applicationID":null,"domain":"d.com"})",
           R"({"applicationID":"a","domain":"d.com","domain":"e.com"})",
           R"({"applicationID":"a"})",
           R"(["a","d.com"])",
           R"(["customJwt","a","i","j"])",
           R"(["customJwt","a","i","j","RS256","extra"])",
           R"("customJwt")",
           R"(null)",
       }) {
    EXPECT_EQ(read_error(text), kUntagged) << text;
  }
  // Syntax errors are the reader's own.
  EXPECT_NE(read_error(R"({"applicationID":"a",)"), kUntagged);
  EXPECT_NE(read_error(R"({"applicationID":"a","domain":"d.com"} x)"), kUntagged);
}

TEST(SerializedAuthInfo, WritesCompactJsonInKeyOrder) {
  EXPECT_EQ(S(S::Oidc{"app", "d.com"}).to_json_string(),
            R"({"applicationID":"app","domain":"d.com"})");
  S jwt = S::from_json_text(R"({"type":"customJwt","issuer":"i","jwks":"j","algorithm":"RS256"})");
  EXPECT_EQ(
      jwt.to_json_string(),
      R"({"type":"customJwt","applicationID":null,"issuer":"i","jwks":"j","algorithm":"RS256"})");
  EXPECT_EQ(S::from_json(jwt.to_json()), jwt);
  S with_id(S::CustomJwt{"a\"b", "i", "j", SignatureAlgorithm::ES256});
  EXPECT_EQ(S::from_json_text(with_id.to_json_string()), with_id);
}

TEST(SignatureAlgorithm, TextForm) {
  EXPECT_EQ(signature_algorithm_to_string(SignatureAlgorithm::RS256), "\"RS256\"");
  EXPECT_EQ(signature_algorithm_to_string(SignatureAlgorithm::ES256), "\"ES256\"");
  EXPECT_EQ(signature_algorithm_from_str("\"ES256\""), SignatureAlgorithm::ES256);
  EXPECT_EQ(signature_algorithm_from_str(" \"RS256\"\n"), SignatureAlgorithm::RS256);
  for (std::string_view bad : {"RS256", "\"HS256\"", "\"rs256\"", "", "\"RS256\" x"}) {
    try {
      signature_algorithm_from_str(bad);
      FAIL() << bad;
    } catch (const errors::Error& e) {
      const auto* md = e.find<errors::ErrorMetadata>();
      ASSERT_NE(md, nullptr) << bad;
      EXPECT_EQ(md->short_msg, "InvalidSignatureAlgorithm");
      EXPECT_EQ(
          md->msg.str(),
          "Invalid signature algorithm (only RS256 and ES256 are supported): " + std::string(bad));
      EXPECT_NE(json::find_json_error(e), nullptr) << bad;  // the reader's error stays below
    }
  }
  try {
    signature_algorithm_from_str("\"HS256\"");
  } catch (const errors::Error& e) {
    EXPECT_EQ(json::find_json_error(e)->message(),
              "unknown variant `HS256`, expected `RS256` or `ES256`");
  }
}

AuthInfo oidc(std::string app, std::string domain) {
  return AuthInfo::from_serialized(S::Oidc{std::move(app), std::move(domain)});
}
AuthInfo jwt(std::optional<std::string> app, std::string issuer, std::string jwks = "j",
             SignatureAlgorithm alg = SignatureAlgorithm::RS256) {
  return AuthInfo::from_serialized(
      S::CustomJwt{std::move(app), std::move(issuer), std::move(jwks), alg});
}

TEST(AuthInfo, ConversionKeepsTextsAndAddsTheScheme) {
  AuthInfo a = oidc("app", "example.com");
  EXPECT_EQ(std::get<AuthInfo::Oidc>(a.variant()).domain.as_str(), "https://example.com");
  EXPECT_EQ(a.to_serialized(), S(S::Oidc{"app", "https://example.com"}));
  AuthInfo b =
      jwt(std::nullopt, "http://localhost:3000/", "https://x/jwks", SignatureAlgorithm::ES256);
  EXPECT_EQ(b.to_serialized(), S(S::CustomJwt{std::nullopt, "http://localhost:3000/",
                                              "https://x/jwks", SignatureAlgorithm::ES256}));
  try {
    jwt("a", "http://evil.example.com");
    FAIL();
  } catch (const errors::Error& e) {
    ASSERT_NE(e.find<errors::ErrorMetadata>(), nullptr);
    EXPECT_EQ(e.find<errors::ErrorMetadata>()->short_msg, "InvalidProviderDomainUrl");
  }
}

TEST(AuthInfo, MatchesToken) {
  struct Case {
    AuthInfo provider;
    std::vector<std::string> audiences;
    std::string_view issuer;
    bool matches;
  };
  const std::vector<Case> cases = {
      {oidc("app", "example.com"), {"app"}, "example.com/", true},
      {oidc("app", "example.com"), {"other", "app"}, "https://example.com", true},
      {oidc("app", "https://example.com//"), {"app"}, "https://example.com", true},
      {oidc("app", "example.com"), {"app"}, "HTTPS://example.com", false},
      {oidc("app", "example.com"), {"app"}, "https://Example.com", false},
      {oidc("app", "example.com"), {"app"}, "http://example.com", false},
      {oidc("app", "example.com"), {"App"}, "https://example.com", false},
      {oidc("app", "example.com"), {}, "https://example.com", false},
      {oidc("app", "example.com"), {"app"}, "https://example.com/x", false},
      {jwt(std::nullopt, "https://issuer.dev"), {}, "issuer.dev", true},
      {jwt(std::nullopt, "https://issuer.dev"), {"anything"}, "https://issuer.dev/", true},
      {jwt("a", "https://issuer.dev"), {}, "https://issuer.dev", false},
      {jwt("a", "https://issuer.dev"), {"a"}, "https://issuer.dev", true},
      {jwt(std::nullopt, "http://localhost:3000"), {}, "http://localhost:3000/", true},
      {jwt(std::nullopt, "http://localhost:3000"), {}, "localhost:3000", false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(c.provider.matches_token(c.audiences, c.issuer), c.matches) << "case " << i;
  }
}

TEST(AuthInfo, Ordering) {
  std::vector<AuthInfo> list = {jwt(std::nullopt, "a.com"), oidc("z", "z.com")};
  std::stable_sort(list.begin(), list.end());
  EXPECT_TRUE(std::holds_alternative<AuthInfo::Oidc>(list[0].variant()));

  // Each list is in ascending order.
  const std::vector<std::vector<AuthInfo>> ascending = {
      {oidc("a", "b.com"), oidc("a", "c.com"), oidc("b", "a.com"), oidc("ba", "a.com")},
      {jwt(std::nullopt, "z.com"), jwt("", "a.com"), jwt("a", "a.com"), jwt("a", "b.com")},
      {jwt("a", "a.com", "j1"), jwt("a", "a.com", "j2"),
       jwt("a", "a.com", "j2", SignatureAlgorithm::ES256)},
      {oidc("\x7f", "a.com"), oidc("\x80", "a.com")},  // bytes compare unsigned
  };
  for (const auto& list_in_order : ascending) {
    for (size_t i = 0; i + 1 < list_in_order.size(); ++i) {
      EXPECT_LT(list_in_order[i], list_in_order[i + 1]) << i;
      EXPECT_GT(list_in_order[i + 1], list_in_order[i]) << i;
    }
  }
  std::set<AuthInfo> set = {oidc("a", "b.com"), oidc("a", "b.com"), jwt("a", "a.com")};
  EXPECT_EQ(set.size(), 2u);
}

TEST(AuthConfig, ReadsConvertsAndWrites) {
  const std::string text =
      R"({"other":1,"providers":[)"
      R"({"applicationID":"app","domain":"example.com"},)"
      R"({"type":"customJwt","issuer":"https://i.dev","jwks":"k","algorithm":"RS256"}]} )";
  SerializedAuthConfig s = SerializedAuthConfig::from_json_text(text);
  ASSERT_EQ(s.providers.size(), 2u);
  EXPECT_EQ(s.to_json_string(),
            R"({"providers":[{"applicationID":"app","domain":"example.com"},)"
            R"({"type":"customJwt","applicationID":null,"issuer":"https://i.dev","jwks":"k",)"
            R"("algorithm":"RS256"}]})");
  AuthConfig c = AuthConfig::from_serialized(s);
  ASSERT_EQ(c.providers.size(), 2u);
  EXPECT_EQ(std::get<AuthInfo::Oidc>(c.providers[0].variant()).domain.as_str(),
            "https://example.com");
  EXPECT_EQ(c.to_serialized().providers[1], s.providers[1]);
  EXPECT_TRUE(SerializedAuthConfig::from_json_text(R"({"providers":[]})").providers.empty());
}

TEST(AuthConfig, Failures) {
  struct Case {
    std::string_view text;
    std::string_view message;  // the JSON reader's message, without its position
  };
  const std::vector<Case> cases = {
      {R"({})", "missing field `providers`"},
      {R"({"providers":[],"providers":[]})", "duplicate field `providers`"},
      {R"({"providers":{}})", "invalid type: map, expected a sequence"},
      {R"({"providers":[{"x":1}]})", kUntagged},
      {R"([])", "invalid type: sequence, expected struct SerializedAuthConfig"},
      {R"({"providers":[]} {})", "trailing characters"},
  };
  for (const Case& c : cases) {
    try {
      SerializedAuthConfig::from_json_text(c.text);
      FAIL() << c.text;
    } catch (const errors::Error& e) {
      const json::JsonError* je = json::find_json_error(e);
      ASSERT_NE(je, nullptr) << c.text;
      EXPECT_EQ(je->message(), c.message) << c.text;
      EXPECT_GT(je->line(), 0u) << c.text;
    }
  }
  // The first provider that does not convert ends the conversion with its error.
  SerializedAuthConfig s = SerializedAuthConfig::from_json_text(
      R"({"providers":[{"applicationID":"a","domain":"ok.com"},)"
      R"({"applicationID":"a","domain":"bad"},{"applicationID":"a","domain":"ftp://x"}]})");
  try {
    AuthConfig::from_serialized(s);
    FAIL();
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(),
              "Invalid provider domain URL \"bad\": Does not look like a URL (must have a scheme "
              "or end with a top-level domain)");
  }
}

}  // namespace auth_info_test
}  // namespace
}  // namespace quorva::common::auth
