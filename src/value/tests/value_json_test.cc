#include "value/value_json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "errors/error_chain.h"
#include "base/error/testing.h"
#include "value/export_writer.h"

namespace quorva::value {
namespace {
namespace value_json_test {

using errors::testing::error_text;

namespace qjson = ::quorva::json;

QuorvaValue I(int64_t i) { return QuorvaValue::int64(i); }
QuorvaValue F(double d) { return QuorvaValue::float64(d); }
QuorvaValue S(const char* s) { return QuorvaValue::string(s); }
QuorvaValue B(std::vector<uint8_t> b) { return QuorvaValue::bytes(std::move(b)); }
QuorvaValue A(std::vector<QuorvaValue> e) { return QuorvaValue::array(std::move(e)); }
QuorvaValue O(std::vector<std::pair<const char*, QuorvaValue>> fields) {
  FieldMap m;
  for (auto& [k, v] : fields) m.emplace(FieldName::from_str(k), std::move(v));
  return QuorvaValue::object(std::move(m));
}

double nan_with_bits(uint64_t bits) { return std::bit_cast<double>(bits); }
constexpr double kInf = std::numeric_limits<double>::infinity();

bool same(const QuorvaValue& a, const QuorvaValue& b) { return a == b; }

TEST(ValueJsonCodecs, SpecialPayloads) {
  struct Case {
    QuorvaValue value;
    const char* payload;
  };
  const Case cases[] = {
      {I(0), "AAAAAAAAAAA="},
      {I(1), "AQAAAAAAAAA="},
      {I(-1), "//////////8="},
      {I(std::numeric_limits<int64_t>::max()), "/////////38="},
      {I(std::numeric_limits<int64_t>::min()), "AAAAAAAAAIA="},
      {F(-0.0), "AAAAAAAAAIA="},
      {F(kInf), "AAAAAAAA8H8="},
      {F(-kInf), "AAAAAAAA8P8="},
      {F(nan_with_bits(0x7FF8000000000000ULL)), "AAAAAAAA+H8="},
      {B({'a', 'b', 'c'}), "YWJj"},
      {B({}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.debug_string());
    std::string encoded;
    QuorvaValue decoded;
    if (auto i = c.value.as_int64()) {
      encoded = JsonInteger::encode(*i);
      decoded = I(JsonInteger::decode(c.payload));
    } else if (auto d = c.value.as_float64()) {
      encoded = JsonFloat::encode(*d);
      decoded = F(JsonFloat::decode(c.payload));
    } else {
      encoded = JsonBytes::encode(c.value.as_bytes()->as_span());
      decoded = B(JsonBytes::decode(c.payload));
    }
    EXPECT_EQ(encoded, c.payload);
    EXPECT_EQ(decoded, c.value);
  }
  // Padding is optional.
  EXPECT_EQ(JsonInteger::decode("AQAAAAAAAAA"), 1);
  EXPECT_EQ(JsonBytes::decode("YQ"), std::vector<uint8_t>{'a'});
}

TEST(ValueJsonCodecs, DecodeErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"AQ!AAAAAAAA=", "Invalid byte 33, offset 2."},
      {"AQ=AAAAAAAA=", "Invalid byte 61, offset 2."},
      {"AQAAAAAAAAA==", "Invalid byte 61, offset 12."},
      {"AQAAA-AAAAA=", "Invalid byte 45, offset 5."},
      {"AQAAAAAAA", "Encoded text cannot have a 6-bit remainder."},
      {"AQAAAAAAAAB=", "Invalid last symbol 66, offset 10."},
      {"AQAAAAAAAA==", "Int64 must be exactly eight bytes"},
      {"AQAAAAAAAAAA", "Int64 must be exactly eight bytes"},
      {"", "Int64 must be exactly eight bytes"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text([&] { JsonInteger::decode(c.text); }), c.error) << c.text;
  }
  EXPECT_EQ(error_text([] { JsonFloat::decode("AAAA"); }), "Float64 must be exactly eight bytes");
  EXPECT_EQ(error_text([] { JsonBytes::decode("YW="); }), "Invalid last symbol 87, offset 1.");
}

// One value per row in each of the three forms, as compact text.
TEST(ValueJsonForms, EachKindInEachForm) {
  struct Case {
    QuorvaValue value;
    const char* internal;
    const char* clean;
    const char* lossless;
  };
  const Case cases[] = {
      {QuorvaValue::null(), "null", "null", "null"},
      {QuorvaValue::boolean(true), "true", "true", "true"},
      {I(42), R"({"$integer":"KgAAAAAAAAA="})", R"("42")", "42"},
      {I(-7), R"({"$integer":"+f////////8="})", R"("-7")", "-7"},
      {I(9007199254740993), R"({"$integer":"AQAAAAAAIAA="})", R"("9007199254740993")",
       "9007199254740993"},
      {F(42.0), "42.0", "42.0", "42.0"},
      {F(1.5), "1.5", "1.5", "1.5"},
      {F(-0.0), R"({"$float":"AAAAAAAAAIA="})", "-0.0", "-0.0"},
      {F(nan_with_bits(0x7FF8000000000000ULL)), R"({"$float":"AAAAAAAA+H8="})", R"("NaN")",
       R"({"$float":"AAAAAAAA+H8="})"},
      {F(kInf), R"({"$float":"AAAAAAAA8H8="})", R"("Infinity")", R"({"$float":"AAAAAAAA8H8="})"},
      {F(-kInf), R"({"$float":"AAAAAAAA8P8="})", R"("-Infinity")", R"({"$float":"AAAAAAAA8P8="})"},
      {S("NaN"), R"("NaN")", R"("NaN")", R"("NaN")"},
      {S("a\"b\n"), R"("a\"b\n")", R"("a\"b\n")", R"("a\"b\n")"},
      {B({'a', 'b', 'c'}), R"({"$bytes":"YWJj"})", R"("YWJj")", R"({"$bytes":"YWJj"})"},
      {A({I(1), S("a")}), R"([{"$integer":"AQAAAAAAAAA="},"a"])", R"(["1","a"])", R"([1,"a"])"},
      {O({{"b", F(2.0)}, {"a", A({})}, {"c\"", O({})}}), R"({"a":[],"b":2.0,"c\"":{}})",
       R"({"a":[],"b":2.0,"c\"":{}})", R"({"a":[],"b":2.0,"c\"":{}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.debug_string());
    EXPECT_EQ(json_serialize(c.value), c.internal);
    // The tree sink gives the same document as the text sink.
    EXPECT_EQ(qjson::to_string(to_internal_json(c.value)), c.internal);
    EXPECT_EQ(qjson::to_string(export_value(c.value, ValueFormat::EncodedJson)), c.internal);
    EXPECT_EQ(qjson::to_string(export_clean(c.value)), c.clean);
    EXPECT_EQ(qjson::to_string(export_value(c.value, ValueFormat::CleanJson)), c.clean);
    EXPECT_EQ(qjson::to_string(export_clean_lossless(c.value)), c.lossless);
    EXPECT_EQ(qjson::to_string(export_value(c.value, ValueFormat::ExportJson)), c.lossless);
    // Written straight to the text, after a sibling (the writer's commas): the same text.
    for (const auto& [format, expected] : {std::pair{ValueFormat::EncodedJson, c.internal},
                                           std::pair{ValueFormat::CleanJson, c.clean},
                                           std::pair{ValueFormat::ExportJson, c.lossless}}) {
      std::string text;
      qjson::Writer w(text);
      w.begin_array().null();
      write_export_value(c.value, format, w);
      w.end_array();
      EXPECT_EQ(text, "[null," + std::string(expected) + "]");
    }

    // The internal and lossless forms read back to the same value, bits of floats included.
    EXPECT_TRUE(same(json_deserialize(c.internal), c.value));
    EXPECT_TRUE(same(from_internal_json(qjson::parse(c.internal)), c.value));
    EXPECT_TRUE(same(from_clean_lossless(qjson::parse(c.lossless)), c.value));
  }
}

TEST(ValueJsonForms, NaNPayloadsAndSignsSurvive) {
  for (uint64_t bits : {0x7FF0000000000001ULL, 0xFFF8000000000000ULL, 0x7FFFFFFFFFFFFFFFULL}) {
    QuorvaValue v = F(nan_with_bits(bits));
    EXPECT_EQ(std::bit_cast<uint64_t>(*json_deserialize(json_serialize(v)).as_float64()), bits);
    EXPECT_EQ(std::bit_cast<uint64_t>(*from_clean_lossless(export_clean_lossless(v)).as_float64()),
              bits);
  }
}

TEST(ValueJsonRead, InternalNumbersAndSpecialObjects) {
  struct Case {
    const char* json;
    QuorvaValue value;
  };
  const Case cases[] = {
      {"1", F(1.0)},
      {"9007199254740993", F(9007199254740992.0)},
      {"-5", F(-5.0)},
      {"18446744073709551616", F(18446744073709551616.0)},
      {R"({"$float":"AAAAAAAAAAA="})", F(0.0)},
      {R"({"$integer":"AQAAAAAAAAA"})", I(1)},
      {"{}", O({})},
      {"[]", A({})},
      {R"({"a":1,"a":2})", O({{"a", F(2.0)}})},
      {R"({"b":1,"a":{"$bytes":""}})", O({{"a", B({})}, {"b", F(1.0)}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_TRUE(same(json_deserialize(c.json), c.value));
    EXPECT_TRUE(same(from_internal_json(qjson::parse(c.json, {.max_depth = 127,
                                                               .refuse_duplicate_keys = false})),
                     c.value));
  }
  EXPECT_TRUE(std::signbit(*json_deserialize(R"({"$float":"AAAAAAAAAIA="})").as_float64()));
}

TEST(ValueJsonRead, InternalErrors) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"$float":"AAAAAAAA8D8="})", "Float64 1.0 should be encoded as a number"},
      {R"({"$integer":"AQAAAAAAAAA=","a":1})",
       "Field name $integer starts with '$', which is reserved."},
      {R"({"$integer":5,"a":1})", "Field name $integer starts with '$', which is reserved."},
      {R"({"$foo":"AQAAAAAAAAA="})", "Field name $foo starts with '$', which is reserved."},
      {R"({"a":{"$b":1}})", "Field name $b starts with '$', which is reserved."},
      {R"({"a\n":1})",
       "Field name a\n has invalid character '\\n': Field names can only contain non-control "
       "ASCII characters"},
      {R"({"$integer":"AQAAAAAAAA=="})", "Int64 must be exactly eight bytes"},
      {R"({"$bytes":"Y"})", "Encoded text cannot have a 6-bit remainder."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(error_text([&] { json_deserialize(c.json); }), c.error);
    EXPECT_EQ(error_text([&] { from_internal_json(qjson::parse(c.json)); }), c.error);
  }
  // A subnormal is named in plain decimal.
  EXPECT_EQ(error_text([] { json_deserialize(R"({"$float":"AQAAAAAAAAA="})"); }),
            "Float64 0." + std::string(323, '0') + "5 should be encoded as a number");
  // A special member holding something other than a string is the reader's type error; the text
  // reader adds the position.
  EXPECT_EQ(error_text([] { from_internal_json(qjson::parse(R"({"$integer":5})")); }),
            "invalid type: integer `5`, expected a string");
  EXPECT_EQ(error_text([] { json_deserialize(R"({"$integer":5})"); }),
            "invalid type: integer `5`, expected a string at line 1 column 14");
  EXPECT_EQ(error_text([] { json_deserialize(R"({"$bytes":[1]})"); }),
            "invalid type: sequence, expected a string at line 1 column 14");
  // JSON syntax errors, and only whitespace after the value.
  EXPECT_EQ(error_text([] { json_deserialize("[1,]"); }), "trailing comma at line 1 column 4");
  EXPECT_EQ(error_text([] { json_deserialize("1 2"); }), "trailing characters at line 1 column 3");
  EXPECT_EQ(error_text([] { object_from_internal_json(qjson::parse("[]")); }),
            "Value must be an Object");
  EXPECT_EQ(error_text([] { array_from_internal_json(qjson::parse("{}")); }), "Value must be an Array");
  EXPECT_EQ(array_from_internal_json(qjson::parse("[null]")).len(), 1u);
}

TEST(ValueJsonRead, LimitsAreTheConstructorsErrors) {
  std::string long_array = "[";
  for (int i = 0; i < 8193; ++i) long_array += i ? ",null" : "null";
  long_array += "]";
  EXPECT_EQ(error_text([&] { json_deserialize(long_array); }),
            "Array length is too long (8193 > maximum length 8192)");

  std::string many_fields = "{";
  for (int i = 0; i < 1025; ++i) many_fields += (i ? ",\"f" : "\"f") + std::to_string(i) + "\":0";
  many_fields += "}";
  EXPECT_EQ(error_text([&] { json_deserialize(many_fields); }),
            "Object has too many fields (1025 > maximum number 1024)");
  EXPECT_EQ(error_text([&] { from_clean_lossless(qjson::parse(many_fields)); }),
            "Object has too many fields (1025 > maximum number 1024)");

  // A "$bytes" payload beyond the size limit is refused before it is decoded.
  std::string big(44739244, 'A');
  EXPECT_EQ(error_text([&] { JsonBytes::decode(big); }),
            "Value is too large (32.00 MiB > maximum size 32 MiB)");
}

// Deep input is refused at the 65th level, before the readers go any deeper.
TEST(ValueJsonRead, NestingIsBoundedInEveryReader) {
  auto nested = [](size_t levels, std::string_view inner) {
    return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
  };
  const std::string too_nested = "Value is too nested (nested 65 levels deep > maximum nesting 64)";

  EXPECT_EQ(json_deserialize(nested(64, "")).nesting(), 64u);
  EXPECT_EQ(json_deserialize(nested(64, R"({"$integer":"AQAAAAAAAAA="})")).nesting(), 64u);
  EXPECT_EQ(from_internal_json(qjson::parse(nested(64, R"({"$bytes":""})"))).nesting(), 64u);
  EXPECT_EQ(from_clean_lossless(qjson::parse(nested(63, R"({"$float":"AAAAAAAA8H8="})"))).nesting(),
            63u);
  for (const char* inner : {"[]", "{}", R"({"a":1})"}) {
    SCOPED_TRACE(inner);
    EXPECT_EQ(error_text([&] { json_deserialize(nested(64, inner)); }), too_nested);
    EXPECT_EQ(error_text([&] { from_internal_json(qjson::parse(nested(64, inner))); }), too_nested);
    EXPECT_EQ(error_text([&] { from_clean_lossless(qjson::parse(nested(64, inner))); }), too_nested);
  }
  // Far deeper text fails the same way without deep recursion.
  EXPECT_EQ(error_text([&] { json_deserialize(nested(1000000, "")); }), too_nested);
  EXPECT_EQ(error_text([&] { json_deserialize(std::string(1000000, '{')); }),
            "key must be a string at line 1 column 2");
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += R"({"a":)";
  EXPECT_EQ(error_text([&] { json_deserialize(objects); }), too_nested);

  // Trees built in code are bounded the same way.
  qjson::Value deep = qjson::Array{};
  for (int i = 0; i < 200; ++i) deep = qjson::Value(qjson::Array{std::move(deep)});
  EXPECT_EQ(error_text([&] { from_internal_json(deep); }), too_nested);
  EXPECT_EQ(error_text([&] { from_clean_lossless(deep); }), too_nested);
}

TEST(ValueJsonRead, CleanLossless) {
  struct Case {
    const char* json;
    QuorvaValue value;
  };
  const Case cases[] = {
      {"42", I(42)},
      {"42.0", F(42.0)},
      {"-9223372036854775808", I(std::numeric_limits<int64_t>::min())},
      {"9223372036854775807", I(std::numeric_limits<int64_t>::max())},
      {"9223372036854775808", F(9223372036854775808.0)},
      {"18446744073709551615", F(18446744073709551615.0)},
      {"-0", F(-0.0)},
      {"1e2", F(100.0)},
      {"9007199254740993", I(9007199254740993)},
      {R"({"$integer":"AQAAAAAAAAA="})", I(1)},
      {R"({"b":[1,{"$bytes":"YWJj"}],"a":null})", O({{"a", QuorvaValue::null()},
                                                    {"b", A({I(1), B({'a', 'b', 'c'})})}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_TRUE(same(from_clean_lossless(qjson::parse(c.json)), c.value));
  }
  EXPECT_EQ(error_text([] { from_clean_lossless(qjson::parse(R"({"a":1,"$b":2})")); }),
            "Field name $b starts with '$', which is reserved.");
  EXPECT_EQ(error_text([] { from_clean_lossless(qjson::parse(R"({"$b":1,"a":2})")); }),
            "Field name $b starts with '$', which is reserved.");
  EXPECT_EQ(error_text([] { from_clean_lossless(qjson::parse(R"({"$float":"AAAAAAAA8D8="})")); }),
            "Float64 1.0 should be encoded as a number");
}

TEST(ValueJsonFormat, ParameterTexts) {
  EXPECT_EQ(value_format_from_str("quorva_encoded_json"), ValueFormat::EncodedJson);
  EXPECT_EQ(value_format_from_str("quorva_json"), ValueFormat::EncodedJson);
  EXPECT_EQ(value_format_from_str("json"), ValueFormat::CleanJson);
  EXPECT_EQ(value_format_from_str("quorva_clean_json"), ValueFormat::CleanJson);
  EXPECT_EQ(value_format_from_str("export_json"), ValueFormat::ExportJson);
  for (const char* text : {"JSON", " json", "json ", "", "exportjson"}) {
    try {
      value_format_from_str(text);
      ADD_FAILURE() << text;
    } catch (const errors::Error& e) {
      EXPECT_EQ(errors::http_status(e), 400);
      EXPECT_EQ(errors::short_msg(e), "BadFormat");
      EXPECT_EQ(errors::msg(e), std::string("format param must be one of [`json`]. Got ") + text);
      EXPECT_EQ(e.root().display(), text);
    }
  }
}

TEST(ValueJsonFormat, ExportObjectKeepsFieldOrder) {
  QuorvaObject o = *O({{"z", I(1)}, {"a", F(kInf)}}).as_object();
  EXPECT_EQ(qjson::to_string(export_object(o, ValueFormat::CleanJson)), R"({"a":"Infinity","z":"1"})");
  EXPECT_EQ(qjson::to_string(export_object(o, ValueFormat::ExportJson)),
            R"({"a":{"$float":"AAAAAAAA8H8="},"z":1})");
  EXPECT_EQ(qjson::to_string(to_internal_json(o)), json_serialize(o));
}

TEST(ValueJsonPacked, PackUnpackAndArgs) {
  QuorvaValue v = O({{"n", I(-1)}, {"s", S("x")}});
  std::string packed = PackedValueFormat<QuorvaValue>::pack(v);
  EXPECT_EQ(packed, R"({"n":{"$integer":"//////////8="},"s":"x"})");
  EXPECT_EQ(PackedValueFormat<QuorvaValue>::unpack(qjson::parse(packed)), v);
  try {
    PackedValueFormat<QuorvaValue>::unpack(qjson::parse(R"({"$x":1})"));
    ADD_FAILURE();
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(), "JsonPackedValue wasn't a valid QuorvaValue");
    EXPECT_EQ(e.chain(),
              "JsonPackedValue wasn't a valid QuorvaValue: Field name $x starts with '$', which is "
              "reserved.");
  }

  std::string args = into_serialized_args(*A({I(1), S("a")}).as_array());
  EXPECT_EQ(args, R"([{"$integer":"AQAAAAAAAAA="},"a"])");
  EXPECT_EQ(args.capacity(), args.size());
}

TEST(ValueJsonWriter, SerializeValueIsOneShot) {
  QuorvaValue v = I(1);
  SerializeValue once(v);
  std::string out;
  qjson::Writer w(out);
  w.begin_array();
  once.serialize(w);
  EXPECT_EQ(error_text([&] { once.serialize(w); }), "cannot serialize value more than once");
  EXPECT_EQ(error_text([&] { once.serialize_tree(); }), "cannot serialize value more than once");
  w.end_array();
  EXPECT_EQ(out, R"([{"$integer":"AQAAAAAAAAA="}])");
}

TEST(ValueJsonRead, EmbeddedInARecord) {
  qjson::Reader r(R"({"args":[{"$integer":"AgAAAAAAAAA="}],"x":1})");
  r.begin_object();
  std::string key;
  ASSERT_TRUE(r.next_member(key));
  EXPECT_EQ(read_internal_json(r), A({I(2)}));
  ASSERT_TRUE(r.next_member(key));
  EXPECT_EQ(key, "x");
}

}  // namespace value_json_test
}  // namespace
}  // namespace quorva::value
