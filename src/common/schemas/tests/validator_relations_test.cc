// Relations between validators: subset, field lookups, string predicates, system-field filters,
// document schemas, streaming-export support and foreign keys.
#include <gtest/gtest.h>

#include "base/error/testing.h"
#include "common/schemas/validator.h"
#include "common/schemas/validator_json.h"
#include "errors/error_chain.h"

namespace quorva::common::schemas {
namespace {
namespace validator_relations_test {

// Validators are written in their JSON form here, which keeps the tables short.
Validator V(std::string_view json) { return Validator::try_from(read_validator_json(json)); }
std::string field(std::string_view name, std::string_view type, bool optional = false) {
  return "\"" + std::string(name) + R"(":{"fieldType":)" + std::string(type) + R"(,"optional":)" +
         (optional ? "true" : "false") + "}";
}
const std::string S = R"({"type":"string"})";
const std::string I = R"({"type":"bigint"})";
const std::string N = R"({"type":"null"})";
std::string uni(std::initializer_list<std::string> m) {
  std::string s = R"({"type":"union","value":[)";
  bool first = true;
  for (const auto& x : m) {
    if (!first) s += ",";
    first = false;
    s += x;
  }
  return s + "]}";
}
std::string lit(std::string_view v) {
  return R"({"type":"literal","value":)" + std::string(v) + "}";
}
std::string arr(std::string_view e) { return R"({"type":"array","value":)" + std::string(e) + "}"; }
std::string rec(std::string_view k, std::string_view v) {
  return R"({"type":"record","keys":)" + std::string(k) + R"(,"values":{"fieldType":)" +
         std::string(v) + R"(,"optional":false}})";
}
std::string objj(std::initializer_list<std::string> fields) {
  std::string s = R"({"type":"object","value":{)";
  bool first = true;
  for (const auto& f : fields) {
    if (!first) s += ",";
    first = false;
    s += f;
  }
  return s + "}}";
}

TEST(Subset, Rules) {
  struct Case {
    std::string a, b;
    bool subset;
  };
  const std::string one = R"({"$integer":"AQAAAAAAAAA="})";
  const Case kCases[] = {
      {I, R"({"type":"commitTs"})", true},
      {R"({"type":"commitTs"})", I, true},
      {lit("1.5"), R"({"type":"number"})", true},
      {lit(one), R"({"type":"number"})", false},
      {lit(one), I, true},
      {R"({"type":"id","tableName":"users"})", S, true},
      {S, R"({"type":"id","tableName":"users"})", false},
      {R"({"type":"boolean"})", uni({lit("true"), lit("false")}), true},
      {R"({"type":"boolean"})", uni({R"({"type":"boolean"})", N}), true},
      {R"({"type":"boolean"})", uni({lit("true")}), false},
      {objj({field("a", S)}), objj({field("a", S), field("b", I, true)}), true},
      {objj({field("a", S)}), objj({field("a", S), field("b", I)}), false},
      {objj({field("a", S, true)}), objj({field("a", S)}), false},
      {objj({field("a", S)}), objj({field("a", S, true)}), true},
      {objj({field("a", S), field("c", N)}), objj({field("a", S)}), false},
      {arr(lit("\"x\"")), arr(S), true},
      {rec(S, I), rec(S, uni({I, N})), false},
      {uni({}), N, true},
      {rec(S, I), R"({"type":"any"})", true},
      {N, R"({"type":"bytes"})", false},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(V(c.a).is_subset(V(c.b)), c.subset) << c.a << " <= " << c.b;
}

TEST(FieldPaths, ContainAndVectors) {
  auto path = [](std::initializer_list<std::string_view> names) {
    std::vector<value::IdentifierFieldName> out;
    for (auto n : names) out.push_back(value::IdentifierFieldName::from_str(n));
    return out;
  };
  Validator nested = V(objj({field("a", objj({field("b", N, true)}))}));
  EXPECT_TRUE(nested.can_contain_field(path({"a", "b"})));
  EXPECT_FALSE(nested.can_contain_field(path({"a", "c"})));
  EXPECT_TRUE(nested.can_contain_field(path({})));
  EXPECT_FALSE(V(S).can_contain_field(path({"a"})));

  DocumentSchema doc = DocumentSchema::try_from(V(objj({field("a", N)})));
  EXPECT_TRUE(doc.can_contain_field(value::FieldPath::from_str("_id")));
  EXPECT_TRUE(doc.can_contain_field(value::FieldPath::from_str("_creationTime")));
  EXPECT_FALSE(doc.can_contain_field(value::FieldPath::from_str("_id.x")));
  EXPECT_FALSE(DocumentSchema::union_of({}).can_contain_field(value::FieldPath::from_str("a")));

  const std::string F = R"({"type":"number"})";
  struct Case {
    std::string v;
    bool overlaps;
  };
  const Case kCases[] = {
      {objj({field("v", arr(F), true)}), true},
      {objj({field("v", uni({arr(F), N}))}), true},
      {objj({field("v", arr(I))}), false},
      {objj({field("v", arr(uni({F, N})))}), false},
      {objj({field("w", N)}), true},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(V(c.v).overlaps_with_array_float64(path({"v"})), c.overlaps) << c.v;
}

TEST(StringPredicates, Table) {
  EXPECT_TRUE(V(uni({S, lit("\"a\"")})).is_string_like_validator());
  EXPECT_TRUE(V(uni({})).is_string_like_validator());
  EXPECT_FALSE(V(R"({"type":"id","tableName":"t"})").is_string_like_validator());
  EXPECT_TRUE(V(uni({S, uni({lit("\"b\"")})})).is_string_subtype_with_string_literal());
  EXPECT_FALSE(V(S).is_string_subtype_with_string_literal());
}

TEST(SystemFields, FiltersAndDocumentSchemas) {
  Validator v = V(uni({objj({field("_id", S), field("a", N)}), S}));
  EXPECT_EQ(std::move(v).filter_top_level_system_fields().display(),
            "v.union(v.object({a: v.null()}), v.string())");
  Validator nested = V(objj({field("a", objj({field("_x", N)}))}));
  EXPECT_EQ(Validator(nested).filter_top_level_system_fields(), nested);

  EXPECT_EQ(
      errors::testing::error_text([] {
        DocumentSchema::try_from(V(uni({objj({}), N})));
      }).substr(0, 108),
      "The document validator in a schema must be an object, a union of objects, or `v.any()`. "
      "Found v.null(). To l");
  DocumentSchema d = DocumentSchema::try_from(
      V(objj({field("_id", R"({"type":"id","tableName":"t"})"), field("a", N)})));
  EXPECT_EQ(to_validator(d).display(), "v.union(v.object({a: v.null()}))");

  DocumentSchema two = DocumentSchema::try_from(V(uni(
      {objj({field("a", N, true), field("b", N)}), objj({field("a", N), field("c", N, true)})})));
  auto optional = two.optional_top_level_fields();
  EXPECT_EQ(optional.size(), 2u);
  EXPECT_TRUE(optional.contains(std::string_view("a")));
  EXPECT_TRUE(optional.contains(std::string_view("c")));
}

TEST(StreamingExport, UnionsOfObjects) {
  struct Case {
    std::string v;
    bool ok;
  };
  const Case kCases[] = {
      {uni({objj({field("a", N)}), objj({field("b", N)})}), false},
      {uni({objj({field("a", N)}), N}), true},
      {arr(uni({objj({}), objj({})})), false},
      {rec(S, uni({objj({}), objj({})})), true},
      {objj({field("x", uni({objj({}), objj({})}))}), false},
  };
  for (const Case& c : kCases) {
    try {
      V(c.v).ensure_supported_for_streaming_export();
      EXPECT_TRUE(c.ok) << c.v;
    } catch (const errors::Error& e) {
      EXPECT_FALSE(c.ok) << c.v;
      EXPECT_EQ(errors::short_msg(e), "UnsupportedSchemaForExport");
      EXPECT_EQ(e.display(),
                "Schema contains a union of objects, which is not supported for export");
    }
  }
}

TEST(ForeignKeys, OrderAndEarlyStop) {
  const std::string users = R"({"type":"id","tableName":"users"})";
  const std::string teams = R"({"type":"id","tableName":"teams"})";
  Validator v = V(objj({field("a", users), field("b", arr(users)), field("c", rec(teams, users))}));
  std::vector<std::string> names;
  for (const auto& t : v.foreign_keys()) names.push_back(t.to_string());
  EXPECT_EQ(names, (std::vector<std::string>{"users", "users", "teams", "users"}));
  int visited = 0;
  EXPECT_FALSE(v.for_each_foreign_key([&](const value::TableName& t) {
    ++visited;
    return t.as_str() != "teams";
  }));
  EXPECT_EQ(visited, 3);
  EXPECT_TRUE(DocumentSchema::any().foreign_keys().empty());
}

}  // namespace validator_relations_test
}  // namespace
}  // namespace quorva::common::schemas
