#include "base/openapi/openapi.h"

#include <gtest/gtest.h>

namespace quorva::openapi {
namespace {
namespace openapi_test {

json::Value op(std::string id) { return json::Object{{"operationId", std::move(id)}}; }

std::vector<std::string> keys(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& m : v.as_object()) out.push_back(m.key);
  return out;
}

TEST(OpenApiDocument, WritesMembersInTheirOrderAndLeavesEmptySectionsOut) {
  Document d;
  d.info("T", "1.0.0", "D");
  const json::Value v = d.to_json();
  EXPECT_EQ(keys(v), (std::vector<std::string>{"openapi", "info", "paths"}));
  EXPECT_EQ(v.find("openapi")->as_string(), "3.1.0");
  EXPECT_EQ(keys(*v.find("info")), (std::vector<std::string>{"title", "description", "version"}));
  EXPECT_TRUE(v.find("paths")->as_object().empty());

  d.server("/api", "S").tag("t").component("schemas", "A", json::Object{});
  EXPECT_EQ(keys(d.to_json()), (std::vector<std::string>{"openapi", "info", "servers", "paths",
                                                         "components", "tags"}));
  // Pretty text reads back as the same tree.
  EXPECT_EQ(json::parse(d.to_pretty_json()), d.to_json());
}

TEST(OpenApiDocument, MergeKeepsInfoAndAddsWhatIsNew) {
  Document base;
  base.info("Base", "1.0.0").server("/api", "Deployment API").tag("a");
  base.operation("/x", "get", op("x_get")).component("schemas", "A", "first");

  Document fragment;
  fragment.info("Fragment", "9.9.9").server("/api", "other text").server("/other", "O");
  fragment.tag("a", "dup").tag("b");
  fragment.operation("/x", "post", op("x_post")).operation("/y", "get", op("y_get"));
  fragment.component("schemas", "A", "second").component("schemas", "B", "b");
  fragment.component("securitySchemes", "K", json::Object{});

  base.merge(fragment);
  const json::Value v = base.to_json();
  EXPECT_EQ(v.find("info")->find("title")->as_string(), "Base");
  const auto& servers = v.find("servers")->as_array();
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].find("description")->as_string(), "Deployment API");
  EXPECT_EQ(servers[1].find("url")->as_string(), "/other");
  const auto& tags = v.find("tags")->as_array();
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0].find("description"), nullptr);
  EXPECT_EQ(keys(*v.find("paths")), (std::vector<std::string>{"/x", "/y"}));
  EXPECT_EQ(keys(*v.find("paths")->find("/x")), (std::vector<std::string>{"get", "post"}));
  const json::Value* schemas = v.find("components")->find("schemas");
  EXPECT_EQ(keys(*schemas), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(schemas->find("A")->as_string(), "second");
  EXPECT_NE(v.find("components")->find("securitySchemes"), nullptr);
}

TEST(OpenApiDocument, SchemaReferenceCarriesItsDescriptionOnlyWhenGiven) {
  EXPECT_EQ(json::to_string(schema_ref("A")), R"({"$ref":"#/components/schemas/A"})");
  EXPECT_EQ(json::to_string(schema_ref("A", "d")),
            R"({"$ref":"#/components/schemas/A","description":"d"})");
}

}  // namespace openapi_test
}  // namespace
}  // namespace quorva::openapi
