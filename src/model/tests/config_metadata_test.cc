// The project configuration: its object form and the configuration object of a push request.
#include <gtest/gtest.h>

#include "errors/error_chain.h"
#include "errors/testing.h"
#include "model/auth/types.h"
#include "model/config/config_metadata.h"
#include "model/tests/state_test_util.h"

namespace quorva::model::testing {
namespace {
namespace config_metadata_test {

using common::auth::AuthInfo;
using config::ConfigFile;
using config::ConfigMetadata;

AuthInfo oidc(std::string app, std::string domain) {
  return AuthInfo(AuthInfo::Oidc{std::move(app), common::auth::IssuerUrl(domain, *url::Url::parse(domain))});
}

TEST(ConfigMetadataTest, ObjectForm) {
  EXPECT_EQ(ConfigMetadata().to_object(), obj({{"functions", str("quorva/")}}));
  ConfigMetadata with = ConfigMetadata::from_file(ConfigFile{"src/quorva", std::nullopt},
                                                  {oidc("b", "https://b.example"), oidc("a", "https://a.example")});
  value::QuorvaObject o = std::move(with).to_object();
  EXPECT_EQ(o.get("functions")->as_string()->as_str(), "src/quorva");
  const value::QuorvaArray* rows = o.get("authInfo")->as_array();
  ASSERT_NE(rows, nullptr);
  ASSERT_EQ(rows->len(), 2u);
  // In list order, each in its `_auth` row form (no "type" for OpenID Connect).
  EXPECT_EQ((*rows)[0], value::QuorvaValue(auth::AuthInfoPersisted{oidc("b", "https://b.example")}.to_object()));
  EXPECT_FALSE((*rows)[1].as_object()->contains("type"));
}

TEST(ConfigFileTest, Reading) {
  struct Case {
    const char* text;
    std::string functions;
    size_t providers;
    std::string error;  // a part of the failure's text
  } cases[] = {
      {R"({"functions": "quorva/", "other": {"deep": [1, 2]}})", "quorva/", 0, ""},
      {R"({"authInfo": null, "functions": "f/"})", "f/", 0, ""},
      {R"({"functions": "f/", "authInfo": [{"applicationID": "a", "domain": "https://a.example"}]})", "f/", 1, ""},
      {R"(["f/", null])", "f/", 0, ""},
      {R"({"authInfo": []})", "", 0, "missing field `functions`"},
      {R"({"functions": "a", "functions": "b"})", "", 0, "duplicate field `functions`"},
      {R"(["f/"])", "", 0, "invalid length 1, expected struct ConfigFile with 2 elements"},
      {R"([])", "", 0, "invalid length 0, expected struct ConfigFile with 2 elements"},
      {R"("f/")", "", 0, "expected struct ConfigFile"},
      {R"({"functions": "f/", "authInfo": [{"applicationID": 3}]})", "", 0, "data did not match any variant"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      ConfigFile f = ConfigFile::from_json_text(c.text);
      EXPECT_EQ(c.error, "") << "read";
      EXPECT_EQ(f.functions, c.functions);
      EXPECT_EQ(f.auth_info ? f.auth_info->size() : 0, c.providers);
    } catch (const errors::Error& e) {
      EXPECT_NE(c.error, "") << e.chain();
      EXPECT_NE(e.chain().find(c.error), std::string::npos) << e.chain();
    }
  }
}

}  // namespace config_metadata_test
}  // namespace
}  // namespace quorva::model::testing
