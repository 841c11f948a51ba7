// The text form: writing, reading back, and the parser's errors.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/error/testing.h"
#include "shape_inference/pretty.h"
#include "shape_inference/shape.h"

namespace quorva::shape_inference {
namespace {
namespace pretty_test {

using errors::testing::error_text;

TEST(TextFormTest, RoundTrips) {
  const char* texts[] = {
      "never", "null", "int64", "-inf", "inf", "-0", "NaN", "normalfloat64", "float64",
      "boolean", "\"abc\"", "id<7>", "field_name", "string", "bytes", "array<null | int64>",
      "{}", R"({"a": int64, "b"?: null | string})", "record<field_name, array<never>>",
      "null | int64 | string", "unknown", "never | unknown",
      R"({"a": {"b": array<{"c"?: record<"x" | id<3>, unknown>}>}, "z": -inf | inf})",
  };
  for (const char* t : texts) {
    auto [shape, rest] = parse_prefix_union(t);
    EXPECT_TRUE(rest.empty()) << t;
    std::string written = to_text(shape);
    EXPECT_EQ(written, t);
    EXPECT_EQ(parse_shape(written), shape) << t;
  }
}

TEST(TextFormTest, ReadingDetails) {
  EXPECT_EQ(to_text(parse_shape("int64 | int64")), "int64");
  EXPECT_EQ(to_text(parse_shape("string | null")), "null | string");
  EXPECT_EQ(parse_shape("string | null").kind(), ShapeKind::Union);
  auto [s, rest] = parse_prefix_union("int64 |string");
  EXPECT_EQ(to_text(s), "int64");
  EXPECT_EQ(rest, " |string");
  auto [n, nrest] = parse_prefix_union("nullx");
  EXPECT_EQ(n.kind(), ShapeKind::Null);
  EXPECT_EQ(nrest, "x");
  EXPECT_EQ(to_text(parse_shape(R"({"a": int64, })")), R"({"a": int64})");
  EXPECT_EQ(to_text(parse_shape(R"({"a": int64, "a"?: string})")), R"({"a"?: string})");
  EXPECT_EQ(to_text(parse_shape("id<+7>")), "id<7>");
  EXPECT_EQ(parse_shape("\"abc\"").kind(), ShapeKind::StringLiteral);
  EXPECT_EQ(parse_shape("\"a b\"").kind(), ShapeKind::FieldName);
  EXPECT_EQ(format_shapes(std::vector<StructureShape>{}), "<empty>");
  EXPECT_EQ(format_shapes(std::vector{parse_shape("int64"), parse_shape("string")}),
            "int64, string");
}

TEST(TextFormTest, Errors) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "unexpected token at ''"},
      {"foo", "unexpected token at 'foo'"},
      {"{\"a\": int64", "unexpected token at ''"},
      {"{\"a\": int64 x", "unexpected token at ' x'"},
      {"{a: int64}", "cannot parse object key 'a'"},
      {"{\": int64}", "cannot parse object key '\"'"},
      {"{\"a\" int64}", "unexpected token at '\"a\" int64}'. expected ': '"},
      {"{\"1a\": int64}",
       "Invalid first character '1' in 1a: Identifiers must start with an alphabetic character or "
       "underscore"},
      {"{\"1a\": foo}", "unexpected token at 'foo}'"},
      {"id<0>", "Condition failed: `value > 0` (0 vs 0)"},
      {"id<>", "cannot parse integer from empty string"},
      {"id<-7>", "invalid digit found in string"},
      {"id<4294967296>", "number too large to fit in target type"},
      {"id<7", "unexpected token at '7'. expected '>'"},
      {"array<int64", "unexpected token at ''. expected '>'"},
      {"record<int64, null>", "record key int64 is not a subtype of field_name"},
      {"record<string>", "unexpected token at '>'. expected ', '"},
      {"\"abc", "unexpected token at 'abc'. expected '\"'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text([&] { parse_shape(c.text); }), c.error) << c.text;
  }
  std::string fields = "{";
  for (int i = 0; i < 65; ++i) fields += fmt::format("\"f{}\": int64, ", i);
  fields += "}";
  EXPECT_EQ(error_text([&] { parse_shape(fields); }),
            "object shape has 65 fields, more than the 64 allowed");
}

TEST(TextFormTest, DepthIsCapped) {
  auto nested = [](size_t depth) {
    std::string t;
    for (size_t i = 0; i < depth; ++i) t += "array<";
    t += "int64";
    for (size_t i = 0; i < depth; ++i) t += ">";
    return t;
  };
  EXPECT_EQ(parse_shape(nested(kMaxTextDepth)).kind(), ShapeKind::Array);
  EXPECT_EQ(error_text([&] { parse_shape(nested(kMaxTextDepth + 1)); }),
            "shape text is nested more than 128 levels deep");
  // Far deeper input fails the same way instead of exhausting the stack.
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "{\"a\": ";
  EXPECT_EQ(error_text([&] { parse_shape(deep); }),
            "shape text is nested more than 128 levels deep");
}

}  // namespace pretty_test
}  // namespace
}  // namespace quorva::shape_inference
