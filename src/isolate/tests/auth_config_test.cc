#include "isolate/environment/auth_config.h"

#include <gtest/gtest.h>

#include "errors/error_chain.h"
#include "errors/error_metadata.h"

namespace quorva::isolate {
namespace {
namespace auth_config_test {

// "tag: message", or "" for none.
std::string outcome(const std::optional<errors::Error>& e) {
  if (!e) return "";
  const errors::ErrorMetadata* md = errors::find_metadata(*e);
  EXPECT_TRUE(md != nullptr && errors::is_bad_request(*e));
  return std::string(md->short_msg.view()) + ": " + std::string(md->msg.view());
}

TEST(AuthConfig, CommonConfusions) {
  const std::string schema =
      "AuthConfigNotMatchingSchemaError: auth config file must include a list of provider "
      "credentials: ";
  const std::string insecure =
      "InsecureConfiguration: This auth configuration appears potentially insecure: Provider at "
      "index 0 "
      "has an issuer that is shared among many applications, so must to specify an ApplicationID "
      "to "
      "check against an `aud` field of a JWT.";
  struct Case {
    const char* config;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"providers": []})", ""},
      {R"({})", ""},
      {R"([1, 2])", ""},
      {R"({"providers": {"a": 1}})", ""},
      {R"({"providers": [1, {"domain": "https://quorva.example", "applicationID": "app"}]})", ""},
      {R"({"providers": [{"type": "customJwt", "issuer": "https://i.example", "applicationId": "a"}]})",
       schema + "Provider at index 0 must have applicationID property spelled lowercase "
                "'application', capital I, capital D."},
      {R"({"providers": [{"domain": "d"}, {"applicationid": "a"}]})",
       schema + "Provider at index 1 must have applicationID property spelled lowercase "
                "'application', capital I, capital D."},
      {R"({"providers": [{"type": "OIDC"}]})",
       schema + "Provider at index 0 has unexpected 'type' value 'OIDC'"},
      {R"({"providers": [{"type": 5, "issuer": "x"}]})",
       schema + "Provider at index 0 is oidc so cannot have an 'issuer' specified."},
      {R"({"providers": [{"type": "unknown", "issuer": "x"}]})",
       schema + "Provider at index 0 is oidc so cannot have an 'issuer' specified."},
      {R"({"providers": [{"type": "customJwt", "domain": "x"}]})",
       schema + "Provider at index 0 is a customJwt so cannot have a 'domain' specified"},
      {R"({"providers": [{"type": "customJwt", "issuer": "https://api.workos.com"}]})", insecure},
      {R"({"providers": [{"type": "customJwt", "issuer": "https://api.workos.com/"}]})", insecure},
      {R"({"providers": [{"type": "customJwt", "issuer": "https://api.workos.com", "applicationID": "a"}]})",
       ""},
      {R"({"providers": [{"type": "customJwt", "issuer": "https://api.workos.com//"}]})", ""},
      // The first failing entry decides.
      {R"({"providers": [{"type": "x"}, {"applicationId": 1}]})",
       schema + "Provider at index 0 has unexpected 'type' value 'x'"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(check_for_common_confusions(c.config)), c.expected) << c.config;

  // A reader error keeps its words without the position.
  const std::string bad = outcome(check_for_common_confusions("{\"providers\": [}"));
  EXPECT_TRUE(bad.starts_with(schema)) << bad;
  EXPECT_EQ(bad.find("at line"), std::string::npos) << bad;
  // Another shared issuer can be configured.
  EXPECT_EQ(outcome(check_for_common_confusions(
                R"({"providers": [{"type": "customJwt", "issuer": "https://idp.quorva.example"}]})",
                "https://idp.quorva.example/")),
            insecure);
}

TEST(AuthConfig, StripPosition) {
  const std::pair<const char*, const char*> cases[] = {
      {"expected value at line 1 column 2", "expected value "},
      {"expected value at line 12 column 345", "expected value "},
      {"no position here", "no position here"},
      {"at line x column 2", "at line x column 2"},
      {"at line 1 column 2 trailing", "at line 1 column 2 trailing"},
      {"at line 1 column ", "at line 1 column "},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_position(in), out) << in;
  EXPECT_EQ(outcome(missing_export_error()),
            "AuthConfigMissingExportError: auth config file is missing default export.");
}

}  // namespace auth_config_test
}  // namespace
}  // namespace quorva::isolate
