#include "common/auth/issuer_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error/error.h"
#include "common/auth/top_level_domains.h"
#include "errors/error_metadata.h"

namespace quorva::common::auth {
namespace {
namespace issuer_url_test {

// The message of the InvalidProviderDomainUrl error, or "<accepted: text>".
std::string outcome(std::string_view text) {
  try {
    return "<accepted: " + deserialize_issuer_url(text).as_str() + ">";
  } catch (const errors::Error& e) {
    const auto* md = e.find<errors::ErrorMetadata>();
    if (md == nullptr) return "<no metadata: " + e.chain() + ">";
    EXPECT_TRUE(md->code.is(errors::ErrorCode::Kind::BadRequest)) << text;
    EXPECT_EQ(md->short_msg, "InvalidProviderDomainUrl") << text;
    EXPECT_EQ(e.display(), md->msg.str()) << text;
    return md->msg.str();
  }
}

std::string msg(std::string_view text, std::string_view reason) {
  return "Invalid provider domain URL \"" + std::string(text) + "\": " + std::string(reason);
}

constexpr std::string_view kNoUrl =
    "Does not look like a URL (must have a scheme or end with a top-level domain)";
constexpr std::string_view kHttpNotLoopback =
    "http is only allowed for localhost, 127.0.0.1 and [::1]; use https";

TEST(IssuerUrl, AcceptsAndNormalises) {
  struct Case {
    std::string_view text;
    std::string_view accepted;
  };
  const std::vector<Case> cases = {
      {"example.com", "https://example.com"},
      {"auth.example.co.uk/realms/x", "https://auth.example.co.uk/realms/x"},
      {"Tenant.Auth0.COM", "https://Tenant.Auth0.COM"},
      {"localhost", "https://localhost"},
      {"localhost:8080", "https://localhost:8080"},  // no "//": not a scheme
      {"https://example.com/", "https://example.com/"},
      {"HTTPS://Example.COM/", "HTTPS://Example.COM/"},  // kept as written
      {"https://intranet", "https://intranet"},          // a given scheme needs no domain
      {"http://localhost:8080", "http://localhost:8080"},
      {"http://LOCALHOST", "http://LOCALHOST"},
      {"http://127.0.0.1:3210/", "http://127.0.0.1:3210/"},
      {"http://127.20.30.40", "http://127.20.30.40"},
      {"http://[::1]:8080", "http://[::1]:8080"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.text), "<accepted: " + std::string(c.accepted) + ">") << c.text;
  }
  IssuerUrl u = deserialize_issuer_url("example.com:8443/path");
  EXPECT_EQ(u.url().host(), "example.com");
  EXPECT_EQ(u.url().port(), std::optional<uint16_t>(8443));
}

TEST(IssuerUrl, Refusals) {
  struct Case {
    std::string_view text;
    std::string_view reason;
  };
  const std::vector<Case> cases = {
      {"\"https://example.com\"", "starts with a double quote (\")"},
      {"ftp://example.com", "scheme should be http or https"},
      {"wss://example.com", "scheme should be http or https"},
      {"mailto://x", "scheme should be http or https"},
      {"foo", kNoUrl},
      {"example.notatld", kNoUrl},
      {"example.com.", kNoUrl},
      {"1.2.3.4", kNoUrl},
      {"[::1]", kNoUrl},
      {"https://", "empty host"},
      {"https://exa mple.com", "invalid domain character"},
      {"https://example.com:99999", "invalid port number"},
      {"example.com:abc", "invalid port number"},
      {"https://[::1", "invalid IPv6 address"},
      {"https://1.2.3.256", "invalid IPv4 address"},
      // Keys fetched over cleartext from anywhere but this machine would let tokens be forged.
      {"http://example.com", kHttpNotLoopback},
      {"http://127.0.0.1.example.com", kHttpNotLoopback},
      {"http://10.0.0.1", kHttpNotLoopback},
      {"http://localhost.example.com", kHttpNotLoopback},
      {"http://[::2]", kHttpNotLoopback},
      {"http://[::ffff:127.0.0.1]", kHttpNotLoopback},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.text), msg(c.text, c.reason)) << c.text;
}

TEST(IssuerUrl, ProtocolPatternAndDomainTable) {
  EXPECT_TRUE(has_protocol("https://x"));
  EXPECT_TRUE(has_protocol("a_1://x"));
  EXPECT_FALSE(has_protocol("localhost:8080"));
  EXPECT_FALSE(has_protocol("x https://y"));
  EXPECT_FALSE(has_protocol("://x"));
  for (std::string_view tld : {"com", "ORG", "io", "dev", "uk", "de", "app"}) {
    EXPECT_TRUE(is_registered_top_level_domain(tld)) << tld;
  }
  for (std::string_view tld : {"", "localhost", "notatld", "c", "comm", "local"}) {
    EXPECT_FALSE(is_registered_top_level_domain(tld)) << tld;
  }
}

}  // namespace issuer_url_test
}  // namespace
}  // namespace quorva::common::auth
