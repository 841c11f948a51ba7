// Export contexts and generated schemas: reading them and re-typing imported rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "base/error/testing.h"
#include "base/json/json.h"
#include "errors/error_metadata.h"
#include "shape_inference/export_context.h"
#include "shape_inference/pretty.h"

namespace quorva::shape_inference {
namespace {
namespace export_context_test {

using errors::testing::error_text;
using value::QuorvaValue;

const std::string kId = value::DeveloperDocumentId(value::TableNumber::try_from(1),
                                                   value::InternalId())
                            .encode();

GeneratedSchema legacy(std::string_view shape_text, std::vector<std::string> overrides = {}) {
  GeneratedSchema s = GeneratedSchema::from_first_line("t/generated_schema.jsonl",
                                                       json::Value(std::string(shape_text)));
  for (auto& o : overrides) s.add_override_line(json::parse(o));
  return s;
}

QuorvaValue apply_row(GeneratedSchema* s, std::string_view row) {
  return GeneratedSchema::apply(s, json::parse(row));
}

const QuorvaValue& field(const QuorvaValue& v, std::string_view name) {
  return *v.as_object()->get(name);
}

TEST(ExportContextTest, ReadsContexts) {
  using K = ExportContext::Kind;
  EXPECT_EQ(ExportContext::try_from("infer").kind(), K::Infer);
  EXPECT_EQ(ExportContext::try_from("int64").kind(), K::Int64);
  EXPECT_EQ(ExportContext::try_from("bytes").kind(), K::Bytes);
  EXPECT_EQ(ExportContext::try_from("float64inf").kind(), K::Float64Inf);
  EXPECT_EQ(ExportContext::try_from(json::parse(R"(["bytes", "infer"])")),
            ExportContext::array({ExportContext::of(K::Bytes), ExportContext()}));
  auto obj = ExportContext::try_from(json::parse(R"({"$float64NaN": 7, "a": "int64"})"));
  ASSERT_EQ(obj.kind(), K::Object);
  EXPECT_EQ(obj.fields().at(value::FieldName::from_str("a")).kind(), K::Int64);
  auto nan = ExportContext::try_from(json::parse(R"({"$float64NaN": "AAAAAAAA+H8=", "a": "int64"})"));
  EXPECT_EQ(nan, ExportContext::float64_nan({0, 0, 0, 0, 0, 0, 0xF8, 0x7F}));
  EXPECT_NE(nan, ExportContext::float64_nan({1, 0, 0, 0, 0, 0, 0xF8, 0x7F}));
  struct Case {
    const char* json;
    const char* error;
  } errors[] = {
      {R"("Int64")", "invalid export context Int64"},
      {"3", "invalid export context 3"},
      {"null", "invalid export context null"},
      {R"({"$float64NaN": "AAAA"})", "Float64 must be exactly eight bytes"},
      {R"({"$x": "int64"})", "Field name $x starts with '$', which is reserved."},
      {R"(["int64", "nope"])", "invalid export context nope"},
  };
  for (const auto& c : errors) {
    EXPECT_EQ(error_text([&] { ExportContext::try_from(json::parse(c.json)); }), c.error) << c.json;
  }
}

TEST(GeneratedSchemaTest, UniformAndNoSchema) {
  GeneratedSchema uniform = GeneratedSchema::from_first_line("t/generated_schema.jsonl", "uniform");
  EXPECT_TRUE(uniform.is_uniform());
  std::string row = R"({"_id": ")" + kId + R"(", "n": 5, "s": "42", "x": "NaN"})";
  QuorvaValue u = apply_row(&uniform, row);
  EXPECT_EQ(field(u, "n"), QuorvaValue::int64(5));
  QuorvaValue none = apply_row(nullptr, row);
  EXPECT_EQ(field(none, "n"), QuorvaValue::float64(5.0));
  // Unknown offers five different contexts: strings stay strings.
  EXPECT_EQ(field(none, "s"), QuorvaValue::string("42"));
  EXPECT_EQ(field(none, "x"), QuorvaValue::string("NaN"));
}

TEST(GeneratedSchemaTest, LegacyShapeSettlesStrings) {
  GeneratedSchema s = legacy(R"({"_id": string, "f": float64, "i": inf | -inf, "n": null | int64, "u": int64 | string})");
  auto row = [&](std::string_view n) {
    return apply_row(&s, std::string(R"({"_id": ")") + kId + R"(", "n": )" + std::string(n) + "}");
  };
  EXPECT_EQ(field(row(R"("42")"), "n"), QuorvaValue::int64(42));
  EXPECT_EQ(field(row(R"("+42")"), "n"), QuorvaValue::int64(42));
  EXPECT_EQ(field(row(R"("-9223372036854775808")"), "n"), QuorvaValue::int64(INT64_MIN));
  EXPECT_EQ(field(row("null"), "n"), QuorvaValue::null());
  for (auto bad : {R"("4.2")", R"("")", R"("9223372036854775808")"}) {
    EXPECT_EQ(error_text([&] { row(bad); }), "Unexpected string for i64") << bad;
  }
  auto one = [&](std::string_view f, std::string_view v) {
    return field(apply_row(&s, "{\"" + std::string(f) + "\": " + std::string(v) + "}"), f);
  };
  EXPECT_EQ(one("i", R"("Infinity")"), QuorvaValue::float64(INFINITY));
  EXPECT_EQ(one("i", R"("-Infinity")"), QuorvaValue::float64(-INFINITY));
  EXPECT_EQ(error_text([&] { one("i", R"("inf")"); }), "Unexpected string for f64");
  EXPECT_EQ(one("f", R"("Infinity")"), QuorvaValue::string("Infinity"));
  EXPECT_EQ(one("u", R"("7")"), QuorvaValue::string("7"));
  EXPECT_EQ(one("zzz", R"("7")"), QuorvaValue::string("7"));
  EXPECT_EQ(one("n", "3"), QuorvaValue::float64(3.0));
}

TEST(GeneratedSchemaTest, Overrides) {
  GeneratedSchema s = legacy(R"({"_id": string, "v": string, "tags": array<string>})",
                             {R"({")" + kId + R"(": {"v": {"$float64NaN": "AAAAAAAA+H8="}, "w": "int64"}})"});
  std::string row = R"({"_id": ")" + kId + R"(", "v": "NaN", "tags": ["a"]})";
  QuorvaValue v = apply_row(&s, row);
  double d = *field(v, "v").as_float64();
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  EXPECT_EQ(bits, 0x7ff8000000000000ULL);
  // The override was used up: a second row with the same id gets Infer.
  EXPECT_EQ(field(apply_row(&s, row), "v"), QuorvaValue::string("NaN"));

  auto with = [&](std::string ctx, std::string value) {
    GeneratedSchema g = legacy(R"({"_id": string, "v": string, "tags": array<string>})",
                               {R"({")" + kId + R"(": )" + ctx + "}"});
    return error_text([&] { apply_row(&g, R"({"_id": ")" + kId + R"(", "v": )" + value + "}"); });
  };
  EXPECT_EQ(with(R"({"v": {"$float64NaN": "AAAAAAAA+H8="}})", R"("nan")"),
            "Unexpected serialization of a NaN value");
  EXPECT_EQ(with(R"({"v": {"$float64NaN": "AAAAAAAA8D8="}})", R"("NaN")"),
            "Unexpected non-NaN value in the export context");
  EXPECT_EQ(with(R"({"v": ["bytes", "infer"]})", R"(["a", "b", "c"])"), "Array lengths do not match");
  EXPECT_EQ(with(R"({"v": ["bytes"]})", R"("x")"), "unexpected shape hint for string");
  EXPECT_EQ(with(R"({"v": "int64"})", R"(["1"])"), "unsupported shape hint for array value");
  EXPECT_EQ(with(R"({"v": "int64"})", R"({"a": "1"})"), "unsupported shape hint for object value");
  EXPECT_EQ(with(R"({"v": ["bytes", "infer"]})", R"(["AQI=", "x"])"), "<no error>");
}

TEST(GeneratedSchemaTest, RowAndFileErrors) {
  GeneratedSchema s = legacy("{}");
  EXPECT_EQ(error_text([&] { apply_row(&s, "[1,2]"); }), "expected object, received [1,2]");
  std::string long_row = "[\"" + std::string(97, 'x') + "\xC3\xA9\"]";
  EXPECT_EQ(error_text([&] { apply_row(&s, long_row); }),
            "expected object, received [\"" + std::string(97, 'x') + "\xEF\xBF\xBD...");
  EXPECT_EQ(error_text([&] { apply_row(&s, R"({"_id": "nope"})"); }).rfind("Unable to decode ID", 0), 0u);

  EXPECT_EQ(error_text([&] { GeneratedSchema::from_first_line("t/g", json::parse("3")); }),
            "first line of generated_schema must be a string");
  try {
    GeneratedSchema::from_first_line("a/t/generated_schema.jsonl", json::Value("int64x"));
    FAIL();
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(), "cannot parse a/t/generated_schema.jsonl: unexpected token at 'x'");
    ASSERT_TRUE(e.find<errors::ErrorMetadata>());
    EXPECT_EQ(e.find<errors::ErrorMetadata>()->short_msg.view(), "InvalidGeneratedSchema");
  }
  GeneratedSchema g = legacy("int64");
  EXPECT_EQ(error_text([&] { g.add_override_line(json::parse("[]")); }), "overrides should be object");
  EXPECT_EQ(error_text([&] { g.add_override_line(json::parse(R"({"a": "int64", "b": "int64"})")); }),
            "override object should have one item");
  EXPECT_EQ(error_text([&] { g.add_override_line(json::parse(R"({"a": "int64"})")); })
                .rfind("Unable to decode ID", 0),
            0u);
}

}  // namespace export_context_test
}  // namespace
}  // namespace quorva::shape_inference
