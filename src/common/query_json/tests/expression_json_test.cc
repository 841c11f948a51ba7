// The filter expression JSON form: the reader's exact shape errors, the conversions' errors,
// canonical round trips, and the nesting bound.
#include "common/query_json/expression_json.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"

namespace quorva::common::query_json {
namespace {
namespace expression_json_test {

using value::FieldPath;
using value::QuorvaValue;
using E = Expression;
using types::MaybeValue;

struct Failure {
  bool json_data = false;  // a JSON reader data error
  std::string tag;         // the error metadata's tag, if any
  std::string message;
};

Failure failure(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const errors::Error& e) {
    Failure f;
    if (const json::JsonError* j = json::find_json_error(e)) {
      f.json_data = j->is_data();
      f.message = j->message();
    } else {
      f.message = e.display();
    }
    if (const errors::ErrorMetadata* md = errors::find_metadata(e)) f.tag = md->short_msg.str();
    return f;
  }
  ADD_FAILURE() << "no error";
  return {};
}

JsonExpression read(std::string_view text) {
  return JsonExpression::deserialize(json::parse(text));
}
std::string round_trip(std::string_view text) {
  return json::to_string(expression_to_json(expression_from_json(json::parse(text))));
}

TEST(ExpressionJson, ShapeErrors) {
  const std::string all_keys =
      "one of `$eq`, `$neq`, `$lt`, `$lte`, `$gt`, `$gte`, `$add`, `$sub`, `$mul`, `$div`, "
      "`$mod`, `$neg`, `$and`, `$or`, `$not`, `$field`, `$literal`";
  struct Case {
    std::string json;
    std::string message;
  };
  std::vector<Case> cases = {
      {"null", "invalid type: unit value, expected string or map"},
      {"true", "invalid type: boolean `true`, expected string or map"},
      {"5", "invalid type: integer `5`, expected string or map"},
      {"1.5", "invalid type: floating point `1.5`, expected string or map"},
      {"[]", "invalid type: sequence, expected string or map"},
      {"{}", "invalid value: map, expected map with a single key"},
      // Two members fail even when one would be valid alone.
      {R"({"$field": "a", "$literal": 1})", "invalid value: map, expected map with a single key"},
      {R"({"$EQ": [1, 2]})", "unknown variant `$EQ`, expected " + all_keys},
      {R"("nope")", "unknown variant `nope`, expected " + all_keys},
      {R"("$eq")", "invalid type: unit variant, expected tuple variant"},
      {R"("$not")", "invalid type: unit variant, expected newtype variant"},
      {R"("$field")", "invalid type: unit variant, expected newtype variant"},
      {R"({"$neg": [{"$field": "a"}]})", "invalid type: sequence, expected string or map"},
      {R"({"$eq": {"$field": "a"}})", "invalid type: map, expected tuple variant"},
      {R"({"$eq": []})", "invalid type: unit value, expected tuple variant JsonExpression::Eq"},
      {R"({"$mod": [{"$field": "a"}]})",
       "invalid length 1, expected tuple variant JsonExpression::Mod with 2 elements"},
      {R"({"$eq": [{"$field": "a"}, {"$field": "b"}, {"$field": "c"}]})",
       "invalid length 3, expected fewer elements in array"},
      // An invalid element is reported before the length.
      {R"({"$eq": [5]})", "invalid type: integer `5`, expected string or map"},
      {R"({"$eq": [{"$field": "a"}, 7, 8]})", "invalid type: integer `7`, expected string or map"},
      {R"({"$and": {"$field": "a"}})", "invalid type: map, expected a sequence"},
      {R"({"$or": [{"$field": "a"}, null]})", "invalid type: unit value, expected string or map"},
      {R"({"$field": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"$field": ["a"]})", "invalid type: sequence, expected a string"},
  };
  for (const Case& c : cases) {
    Failure f = failure([&] { read(c.json); });
    EXPECT_TRUE(f.json_data) << c.json;
    EXPECT_EQ(f.tag, "") << c.json;
    EXPECT_EQ(f.message, c.message) << c.json;
  }
}

TEST(ExpressionJson, ConversionErrors) {
  struct Case {
    std::string json;
    std::string message;
  };
  std::vector<Case> cases = {
      {R"({"$field": "."})", "Empty path ."},
      {R"({"$field": ""})", "Empty path "},
      {R"({"$field": "a..b"})", "Identifier cannot be empty"},
      // The left operand's error is the one returned.
      {R"({"$eq": [{"$field": "..."}, {"$field": ""}]})", "Empty path ..."},
      {R"({"$and": [{"$field": "a"}, {"$field": "b..c"}, {"$field": ""}]})",
       "Identifier cannot be empty"},
      {R"({"$literal": {"$integer": "AA=="}})", "Int64 must be exactly eight bytes"},
      {R"({"$literal": {"$undefined": 1}})",
       "Field name $undefined starts with '$', which is reserved."},
  };
  for (const Case& c : cases) {
    Failure f = failure([&] { expression_from_json(json::parse(c.json)); });
    EXPECT_EQ(f.message, c.message) << c.json;
  }
}

TEST(ExpressionJson, RoundTrips) {
  struct Case {
    std::string in;
    std::string out;  // the canonical form written back
  };
  std::vector<Case> cases = {
      {R"({"$and":[]})", R"({"$and":[]})"},
      {R"({"$or":[]})", R"({"$or":[]})"},
      {R"({"$literal":null})", R"({"$literal":null})"},
      {R"({"$literal":{"$undefined":null}})", R"({"$literal":{"$undefined":null}})"},
      {R"({"$field":".a.b."})", R"({"$field":"a.b"})"},
      // A bare number is a Float64 whichever way it is written.
      {R"({"$literal":5})", R"({"$literal":5.0})"},
      {R"({"$literal":{"$integer":"BQAAAAAAAAA="}})",
       R"({"$literal":{"$integer":"BQAAAAAAAAA="}})"},
      {R"({"$sub":[{"$field":"b"},{"$literal":"x"}]})",
       R"({"$sub":[{"$field":"b"},{"$literal":"x"}]})"},
      {R"({"$and":[{"$eq":[{"$field":"a.b"},{"$literal":"x"}]},{"$not":{"$field":"c"}}]})",
       R"({"$and":[{"$eq":[{"$field":"a.b"},{"$literal":"x"}]},{"$not":{"$field":"c"}}]})"},
      {R"({"$neg":{"$literal":{"b":[1,true]}}})", R"({"$neg":{"$literal":{"b":[1.0,true]}}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(round_trip(c.in), c.out) << c.in;

  // The shape reader keeps the text and the JSON as they were; only conversion canonicalises.
  JsonExpression raw = read(R"({"$field":".a."})");
  EXPECT_EQ(raw.field_text(), ".a.");
  EXPECT_EQ(json::to_string(std::move(raw).serialize()), R"({"$field":".a."})");

  // Expression to JSON and back is the identity, operand order included.
  E e = E::sub(E::field(FieldPath::from_str("a")), E::literal(MaybeValue(QuorvaValue::int64(-3))));
  E back = expression_from_json(expression_to_json(e));
  EXPECT_EQ(back, e);
  EXPECT_EQ(back.left().kind(), ExpressionKind::Field);
  E undefined = E::eq(E::literal(MaybeValue::undefined()), E::or_({}));
  EXPECT_EQ(expression_from_json(expression_to_json(undefined)), undefined);
}

// Nesting `levels` expressions: $not around $not ... around a field.
json::Value nested_not(size_t levels) {
  json::Value v = json::parse(R"({"$field":"a"})");
  for (size_t i = 1; i < levels; ++i) {
    json::Object o;
    o.push_back("$not", std::move(v));
    v = json::Value(std::move(o));
  }
  return v;
}

TEST(ExpressionJson, NestingIsBounded) {
  EXPECT_EQ(expression_from_json(nested_not(kMaxExpressionNesting)).depth(), kMaxExpressionNesting);
  Failure f = failure([] { expression_from_json(nested_not(kMaxExpressionNesting + 1)); });
  EXPECT_EQ(f.tag, "TooNestedError");
  EXPECT_EQ(f.message,
            "Filter expression is too nested (more than the maximum nesting of 64 levels)");
  // Far deeper input fails the same way, without descending into it.
  EXPECT_EQ(failure([] { expression_from_json(nested_not(20000)); }).tag, "TooNestedError");
  // Lists count as levels too.
  json::Value deep_and = json::parse(R"({"$field":"a"})");
  for (size_t i = 0; i < kMaxExpressionNesting; ++i) {
    json::Array members;
    members.push_back(std::move(deep_and));
    json::Object o;
    o.push_back("$and", json::Value(std::move(members)));
    deep_and = json::Value(std::move(o));
  }
  EXPECT_EQ(failure([&] { JsonExpression::deserialize(std::move(deep_and)); }).tag,
            "TooNestedError");
}

}  // namespace expression_json_test
}  // namespace
}  // namespace quorva::common::query_json
