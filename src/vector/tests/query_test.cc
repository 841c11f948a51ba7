// Reading a vector search request: the query object's reading rules, its filter in the wire form
// of expressions, the component an action inserts, and resolution against a table mapping.
#include "vector/query.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "common/component_refs/component_id_text.h"
#include "errors/error_chain.h"
#include "indexing/tests/test_util.h"

namespace quorva::vector {
namespace {
namespace query_test {

using indexing::testing::path;
using value::QuorvaValue;

std::string message(const std::function<void()>& f) {
  try {
    f();
  } catch (const errors::Error& e) {
    if (errors::is_bad_request(e))
      return std::string(errors::short_msg(e)) + ": " + std::string(errors::msg(e));
    return e.display();
  }
  return "ok";
}

VectorSearch read(std::string_view text) { return VectorSearch::try_from(json::parse(text)); }

TEST(VectorSearchRequestReading, ReadingRules) {
  // Object form: unknown keys ignored, null members absent, numbers narrowed to 32-bit floats.
  const VectorSearch s = read(
      R"({"indexName":"docs.by_embedding","vector":[1,0.1,-2.5],"limit":null,"extra":[{}],
          "componentId":null,"expressions":null})");
  EXPECT_EQ(s.index_name.to_string(), "docs.by_embedding");
  EXPECT_TRUE(s.component_id.is_root());
  EXPECT_EQ(s.vector, (std::vector<float>{1.0f, 0.1f, -2.5f}));
  EXPECT_FALSE(s.limit.has_value());
  EXPECT_TRUE(s.expressions.empty());
  // Array form: the five members in table order.
  const VectorSearch a = read(R"(["docs.by_embedding", null, 7, [0.5], null])");
  EXPECT_EQ(a.limit, 7u);
  EXPECT_EQ(a.vector, std::vector<float>{0.5f});

  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"indexName":"docs.by_embedding"})", "missing field `vector`"},
      {R"({"vector":[1]})", "missing field `indexName`"},
      {R"({"indexName":"docs.v","vector":[1],"limit":-1})", "-1"},
      {R"({"indexName":"docs.v","vector":[1],"limit":4294967296})", "4294967296"},
      {R"({"indexName":"docs.v","vector":[1],"limit":1.5})", "invalid type"},
      {R"({"indexName":"docs.v","vector":"abc"})", "invalid type"},
      {R"({"indexName":"docs.v","vector":[1,"x"]})", "invalid type"},
      {R"({"indexName":"docs.v","vector":[1],"indexName":"docs.w"})",
       "duplicate field `indexName`"},
      {R"(["docs.v", null, 7, [0.5]])", "invalid length 4"},
      {R"(["docs.v", null, 7, [0.5], null, 1])", "Items remaining"},
      {R"(5)", "struct VectorSearchJson"},
      {R"({"indexName":"docs","vector":[1]})", "IndexNotEnoughNameComponents"},
      {R"({"indexName":"docs.v","vector":[1],"componentId":"nope"})", "Unable to decode ID"},
      {R"({"indexName":"docs.v","vector":[1],"expressions":{"$gt":[{"$field":"a"},
          {"$literal":1}]}})",
       "Filters should be a combination of `q.eq` and `q.or`."},
      {R"({"indexName":"docs.v","vector":[1],"expressions":{"$eq":[{"$literal":1},
          {"$field":"a"}]}})",
       "`q.eq` must take a field path"},
  };
  for (const auto& [text, want] : refused) {
    const std::string got = message([&] { (void)read(text); });
    EXPECT_NE(got.find(want), std::string::npos) << text << " -> " << got;
  }
}

TEST(VectorSearchRequestReading, FilterFromItsWireForm) {
  // genre = "a" or genre = "b" or year = 1999 or tag = undefined.
  const VectorSearch s = read(R"({"indexName":"docs.v","vector":[1],"expressions":
      {"$or":[{"$eq":[{"$field":"genre"},{"$literal":"a"}]},
              {"$eq":[{"$field":"genre"},{"$literal":"b"}]},
              {"$eq":[{"$field":"year"},{"$literal":1999}]},
              {"$eq":[{"$field":"tag"},{"$literal":{"$undefined":null}}]}]}})");
  const std::vector<VectorSearchExpression> want = {
      {VectorSearchExpression::Eq{path("tag"), std::nullopt}},
      {VectorSearchExpression::Eq{path("year"), QuorvaValue::float64(1999)}},
      {VectorSearchExpression::In{path("genre"),
                                  {QuorvaValue::string("a"), QuorvaValue::string("b")}}}};
  EXPECT_EQ(std::vector<VectorSearchExpression>(s.expressions.begin(), s.expressions.end()), want);
}

TEST(VectorSearchRequestReading, ComponentIdWritingAndTheRequestBody) {
  namespace cc = common::components;
  std::array<uint8_t, 16> bytes{};
  bytes.fill(7);
  const cc::ComponentId child = cc::ComponentId::child(12, bytes);
  VectorSearchJson j = VectorSearchJson::from_json(
      json::parse(R"({"indexName":"docs.v","vector":[0.1],"componentId":null})"));
  j.insert_component_id(child);
  // Written with all five keys in order; the rewritten query reads back with the child.
  const json::Value written = j.to_json();
  ASSERT_TRUE(written.is_object());
  std::vector<std::string> keys;
  for (const auto& m : written.as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"indexName", "componentId", "limit", "vector",
                                            "expressions"}));
  EXPECT_TRUE(written.find("limit")->is_null());
  const VectorSearch back = VectorSearch::try_from(written);
  EXPECT_EQ(back.component_id, child);
  EXPECT_EQ(back.vector, std::vector<float>{0.1f});
  j.insert_component_id(cc::ComponentId::root());
  EXPECT_TRUE(j.to_json().find("componentId")->is_null());

  const VectorSearchRequest r = VectorSearchRequest::from_body(R"({"query":{"a":1}})");
  EXPECT_EQ(r.query, json::parse(R"({"a":1})"));
  // Body failures name the member's path.
  const std::string missing = message([] { (void)VectorSearchRequest::from_body("{}"); });
  EXPECT_NE(missing.find("missing field `query`"), std::string::npos) << missing;
  const std::string twice =
      message([] { (void)VectorSearchRequest::from_body(R"({"query":1,"query":2})"); });
  EXPECT_NE(twice.find("duplicate field `query`"), std::string::npos) << twice;
}

TEST(VectorSearchRequestReading, ResolveChecksTheComponentAndTable) {
  namespace cc = common::components;
  std::array<uint8_t, 16> bytes{};
  bytes.fill(3);
  const cc::ComponentId child = cc::ComponentId::child(12, bytes);
  const cc::ComponentId other = cc::ComponentId::child(12, std::array<uint8_t, 16>{});
  const value::TabletId global_docs = indexing::testing::tablet(5);
  const value::TabletId child_docs = indexing::testing::tablet(6);
  value::TableMapping mapping;
  mapping.insert(global_docs, value::TableNamespace::global(), value::TableNumber::try_from(20),
                 value::TableName::from_str("docs"));
  mapping.insert(child_docs, value::TableNamespace::by_component(child),
                 value::TableNumber::try_from(20), value::TableName::from_str("docs"));
  const auto global = mapping.namespace_view(value::TableNamespace::global());
  const auto in_child = mapping.namespace_view(value::TableNamespace::by_component(child));

  const auto query = [](std::optional<cc::ComponentId> c, std::string table) {
    VectorSearchJson j = VectorSearchJson::from_json(json::parse(
        R"({"indexName":")" + table +
        R"(.v","vector":[1],"limit":3,"expressions":{"$eq":[{"$field":"a"},{"$literal":"x"}]}})"));
    if (c) j.insert_component_id(*c);
    return VectorSearch::try_from(j.to_json());
  };
  const InternalVectorSearch r = query(std::nullopt, "docs").resolve(global);
  EXPECT_EQ(r.index_name.table(), global_docs);
  EXPECT_EQ(r.index_name.descriptor().as_str(), "v");
  EXPECT_EQ(r.printable_index_name().to_string(), "docs.v");
  EXPECT_EQ(r.limit, 3u);
  ASSERT_EQ(r.expressions.size(), 1u);
  EXPECT_EQ(query(child, "docs").resolve(in_child).index_name.table(), child_docs);

  const std::string mismatch = "Component id Root does not match the table namespace ByComponent(";
  EXPECT_EQ(
      message([&] { (void)query(std::nullopt, "docs").resolve(in_child); }).rfind(mismatch, 0), 0u);
  EXPECT_EQ(
      message([&] { (void)query(child, "docs").resolve(global); }).rfind("Component id Child(", 0),
      0u);
  EXPECT_NE(message([&] { (void)query(other, "docs").resolve(in_child); }), "ok");
  EXPECT_EQ(message([&] { (void)query(std::nullopt, "missing").resolve(global); }),
            "cannot find table \"missing\"");
  // Neither is a developer error.
  try {
    (void)query(std::nullopt, "docs").resolve(in_child);
  } catch (const errors::Error& e) {
    EXPECT_FALSE(errors::is_bad_request(e));
  }

  const VectorSearchQueryResult hit{0.5f, value::InternalId(bytes), sync_types::Timestamp::min()};
  const auto pub = PublicVectorSearchQueryResult::from(hit, value::TableNumber::try_from(20));
  EXPECT_EQ(pub.id,
            value::DeveloperDocumentId(value::TableNumber::try_from(20), value::InternalId(bytes))
                .encode());
  EXPECT_EQ(pub.to_json(), R"({"_id":")" + pub.id + R"(","_score":0.5})");
}

}  // namespace query_test
}  // namespace
}  // namespace quorva::vector
