// The JSON form of counted shapes: writing, reading back, and what reading refuses.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/error/testing.h"
#include "base/json/json.h"
#include "shape_inference/json.h"
#include "shape_inference/pretty.h"
#include "value/value_json.h"

namespace quorva::shape_inference {
namespace {
namespace json_test {

using errors::testing::error_text;

value::QuorvaObject obj(std::string_view text) {
  return *value::from_clean_lossless(json::parse(text)).as_object();
}

CountedShape read(std::string_view text) { return shape_from_json(json::parse(text)); }

TEST(ShapeJsonTest, WritesTheLayout) {
  EXPECT_EQ(json::to_string(to_json(CountedShape())), R"({"numValues":0,"variant":{"kind":"Never"}})");
  CountedShape s;
  for (auto d : {R"({"n": 1, "s": "abc"})", R"({"n": 2})", R"({"n": 3})"}) s = insert(s, obj(d));
  // {n, s} and {n} stay two members until a third, {n}, merges into {n}.
  std::string t = json::to_string(to_json(s));
  EXPECT_NE(t.find(R"({"fieldName":"n","type":{"type":{"numValues":1,"variant":{"kind":"Int64"}},"optional":false}})"),
            std::string::npos) << t;
  EXPECT_EQ(json::to_string(to_json(read(R"({"numValues":5,"variant":{"kind":"Union","types":[
      {"numValues":3,"variant":{"kind":"String"}},{"numValues":2,"variant":{"kind":"Null"}}]}})"))),
            R"({"numValues":5,"variant":{"kind":"Union","types":[{"numValues":2,"variant":{"kind":"Null"}},{"numValues":3,"variant":{"kind":"String"}}]}})");
}

TEST(ShapeJsonTest, RoundTripsWithCounts) {
  CountedShape s;
  const char* docs[] = {
      R"({"a": 1, "b": [1, "x", null], "c": {"d": true}})",
      R"({"a": 2.5, "b": [], "e b": 1})",
      R"({"a": "abc", "r": {"k 1": 1, "k 2": "v"}, "z": -1.5})",
      R"({"f": 1e300, "g": "id_like", "h": "$dollar"})",
  };
  for (auto d : docs) s = insert(s, obj(d));
  s = insert(s, value::QuorvaObject::try_from(
                    {{value::FieldName::from_str("nan"), value::QuorvaValue::float64(NAN)},
                     {value::FieldName::from_str("neg"), value::QuorvaValue::float64(-0.0)}}));
  CountedShape back = shape_from_json(json::parse(json::to_string(to_json(s))));
  EXPECT_EQ(back, s);
  EXPECT_EQ(to_text(back), to_text(s));
  for (auto kind : {"Float64", "NaN", "Unknown"}) {
    auto t = fmt::format(R"({{"numValues":4,"variant":{{"kind":"{}"}}}})", kind);
    EXPECT_EQ(json::to_string(to_json(read(t))), t);
  }
  // Keys in any order, unknown keys ignored; a union's count is taken as given.
  EXPECT_EQ(read(R"({"variant":{"x":1,"kind":"Int64"},"numValues":2,"extra":[]})"),
            CountedShape::make(CountedEnum::of(ShapeKind::Int64), 2));
  EXPECT_EQ(read(R"({"numValues":9,"variant":{"kind":"Union","types":[
      {"numValues":3,"variant":{"kind":"String"}},{"numValues":2,"variant":{"kind":"Null"}}]}})")
                .num_values(), 9u);
  // Two pairs of one name: the later one wins.
  EXPECT_EQ(to_text(read(R"({"numValues":2,"variant":{"kind":"Object","fields":[
      {"fieldName":"a","type":{"type":{"numValues":2,"variant":{"kind":"Int64"}},"optional":false}},
      {"fieldName":"a","type":{"type":{"numValues":1,"variant":{"kind":"Null"}},"optional":true}}]}})")),
            R"({"a"?: null})");
}

TEST(ShapeJsonTest, ReaderErrors) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"([])", "invalid type: sequence, expected struct ShapeJson"},
      {R"({"variant":{"kind":"Int64"}})", "missing field `numValues`"},
      {R"({"numValues":1})", "missing field `variant`"},
      {R"({"numValues":-1,"variant":{"kind":"Int64"}})", "invalid value: integer `-1`, expected u64"},
      {R"({"numValues":1.5,"variant":{"kind":"Int64"}})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"numValues":1,"variant":{"kind":"int64"}})", "unknown variant `int64`, expected one of"},
      {R"({"numValues":1,"variant":3})", "invalid type: integer `3`, expected internally tagged enum ShapeEnumJson"},
      {R"({"numValues":1,"variant":{"kind":"Id","tableNumber":4294967296}})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"numValues":1,"variant":{"kind":"Record","fieldType":{"numValues":1,"variant":{"kind":"FieldName"}}}})", "missing field `valueType`"},
      {R"({"numValues":1,"variant":{"kind":"Object","fields":[{"fieldName":"a"}]}})", "missing field `type`"},
      {R"({"numValues":1,"variant":{"kind":"Object","fields":[{"fieldName":"a","type":[]}]}})", "invalid type: sequence, expected struct ObjectFieldJson"},
      {R"({"numValues":1,"variant":{"kind":"StringLiteral","literal":"hello world"}})", "Condition failed: `matches!(t, ShapeEnum::StringLiteral(_))`"},
      {R"({"numValues":1,"variant":{"kind":"Id","tableNumber":0}})", "Condition failed: `value > 0` (0 vs 0)"},
      {R"({"numValues":1,"variant":{"kind":"Object","fields":[{"fieldName":"1a","type":{"type":{"numValues":1,"variant":{"kind":"Int64"}},"optional":false}}]}})", "Invalid first character '1'"},
      {R"({"numValues":2,"variant":{"kind":"Union","types":[{"numValues":2,"variant":{"kind":"Int64"}}]}})", "Condition failed: `matches![union_shape.variant(), ShapeEnum::Union(..)]`"},
      {R"({"numValues":2,"variant":{"kind":"Union","types":[{"numValues":1,"variant":{"kind":"Int64"}},{"numValues":1,"variant":{"kind":"Int64"}}]}})", "Condition failed: `matches![union_shape.variant(), ShapeEnum::Union(..)]`"},
      {R"({"numValues":2,"variant":{"kind":"Union","types":[{"numValues":0,"variant":{"kind":"Never"}},{"numValues":0,"variant":{"kind":"Never"}}]}})", "Condition failed: `matches![union_shape.variant(), ShapeEnum::Union(..)]`"},
  };
  for (const auto& c : cases) {
    std::string got = error_text([&] { read(c.json); });
    EXPECT_NE(got.find(c.error), std::string::npos) << c.json << "\n  got: " << got;
  }
  EXPECT_EQ(read(R"({"numValues":1,"variant":{"kind":"StringLiteral","literal":"abc"}})").kind(),
            ShapeKind::StringLiteral);
  EXPECT_EQ(to_text(read(R"({"numValues":1,"variant":{"kind":"Id","tableNumber":7}})")), "id<7>");
}

// Stored JSON is outside input: shapes that break the invariants of counted shapes are refused
// with an error instead of stopping the process.
TEST(ShapeJsonTest, RefusesBrokenInvariants) {
  auto int64 = [](uint64_t n) {
    return fmt::format(R"({{"numValues":{},"variant":{{"kind":"Int64"}}}})", n);
  };
  auto field = [](std::string name, std::string shape, bool optional) {
    return fmt::format(R"({{"fieldName":"{}","type":{{"type":{},"optional":{}}}}})", name, shape,
                       optional);
  };
  std::string many;
  for (int i = 0; i < 65; ++i) many += (i ? "," : "") + field(fmt::format("f{}", i), int64(1), false);
  struct Case {
    std::string json;
    std::string error;
  } cases[] = {
      {int64(0), "Invalid shape: Int64 with 0 values"},
      {R"({"numValues":3,"variant":{"kind":"Never"}})", "Invalid shape: Never with 3 values"},
      {fmt::format(R"({{"numValues":1,"variant":{{"kind":"Object","fields":[{}]}}}})", many),
       "Invalid shape: object with 65 fields, more than 64"},
      {fmt::format(R"({{"numValues":2,"variant":{{"kind":"Object","fields":[{}]}}}})",
                   field("a", int64(1), false)),
       "Invalid shape: required field `a` with 1 values in an object of 2"},
      {fmt::format(R"({{"numValues":2,"variant":{{"kind":"Object","fields":[{}]}}}})",
                   field("a", int64(2), true)),
       "Invalid shape: optional field `a` with 2 values in an object of 2"},
      {fmt::format(R"({{"numValues":2,"variant":{{"kind":"Object","fields":[{}]}}}})",
                   field("a", R"({"numValues":0,"variant":{"kind":"Never"}})", true)),
       "Invalid shape: field `a` with 0 values"},
      {fmt::format(R"({{"numValues":1,"variant":{{"kind":"Record","fieldType":{},"valueType":{}}}}})",
                   int64(1), int64(1)),
       "Invalid shape: record key int64 is not a subtype of field_name"},
      {fmt::format(R"({{"numValues":1,"variant":{{"kind":"Record","fieldType":{},"valueType":{}}}}})",
                   R"({"numValues":2,"variant":{"kind":"FieldName"}})", int64(1)),
       "Invalid shape: record key and value counts differ: field_name:2 vs. int64:1"},
      {fmt::format(R"({{"numValues":1,"variant":{{"kind":"Union","types":[{},{}]}}}})",
                   int64(18446744073709551615ULL),
                   R"({"numValues":1,"variant":{"kind":"Null"}})"),
       "shape count overflow: 1 + 18446744073709551615"},
      {fmt::format(R"({{"numValues":1,"variant":{{"kind":"Union","types":[{},{}]}}}})",
                   R"({"numValues":5,"variant":{"kind":"Never"}})", int64(1)),
       "Invalid shape: Never with 5 values"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text([&] { read(c.json); }), c.error) << c.json;
  }
}

TEST(ShapeJsonTest, DepthIsCapped) {
  auto nested = [](size_t depth) {
    std::string t;
    for (size_t i = 0; i < depth; ++i) t += R"({"numValues":1,"variant":{"kind":"Array","elementType":)";
    t += R"({"numValues":1,"variant":{"kind":"Int64"}})";
    for (size_t i = 0; i < depth; ++i) t += "}}";
    return t;
  };
  json::ReadOptions deep;
  deep.max_depth = 100000;
  EXPECT_EQ(shape_from_json(json::parse(nested(kMaxJsonDepth - 1), deep)).kind(), ShapeKind::Array);
  EXPECT_EQ(error_text([&] { shape_from_json(json::parse(nested(kMaxJsonDepth), deep)); }),
            "shape JSON is nested more than 128 levels deep");
  EXPECT_EQ(error_text([&] { shape_from_json(json::parse(nested(1000), deep)); }),
            "shape JSON is nested more than 128 levels deep");
}

}  // namespace json_test
}  // namespace
}  // namespace quorva::shape_inference
