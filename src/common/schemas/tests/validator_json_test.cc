// The validator JSON form: reading (lenient), writing (strict), and the typed conversions with
// their rules and errors.
#include "common/schemas/validator_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/error/testing.h"
#include "errors/error_chain.h"

namespace quorva::common::schemas {
namespace {
namespace validator_json_test {

using errors::testing::error_text;

// Reads, converts and shows the validator's text form.
std::string read_text_form(std::string_view json) {
  return Validator::json_deserialize(json).display();
}
// Reads, converts and writes back.
std::string round_trip(std::string_view json) {
  return json_serialize(Validator::try_from(read_validator_json(json)));
}

TEST(ValidatorJsonWrite, Examples) {
  const char* const kCases[] = {
      R"({"type":"string"})",
      R"({"type":"id","tableName":"users"})",
      R"({"type":"array","value":{"type":"number"}})",
      R"({"type":"object","value":{"age":{"fieldType":{"type":"bigint"},"optional":true},"name":{"fieldType":{"type":"string"},"optional":false}}})",
      R"({"type":"record","keys":{"type":"string"},"values":{"fieldType":{"type":"boolean"},"optional":false}})",
      R"({"type":"union","value":[{"type":"literal","value":"a"},{"type":"literal","value":1.5},{"type":"null"}]})",
      R"({"type":"union","value":[]})",
      R"({"type":"object","value":{}})",
      R"({"type":"commitTs"})",
      R"({"type":"literal","value":-0.0})",
      R"({"type":"literal","value":{"$integer":"AQAAAAAAAAA="}})",
  };
  for (const char* c : kCases) EXPECT_EQ(round_trip(c), c);
}

TEST(ValidatorJsonRead, LenientForms) {
  struct Case {
    const char* json;
    const char* text;  // text form, or the error
  };
  const Case kCases[] = {
      {R"({"value":{"type":"null"},"type":"array"})", "v.array(v.null())"},
      {R"({"type":"string","value":5,"extra":true})", "v.string()"},
      {R"({"type":"map","keys":{"type":"string"},"values":{"fieldType":{"type":"string"},"optional":false}})",
       "v.any()"},
      {R"({"type":"set"})", "v.any()"},
      {R"(["id","users"])", "v.id(\"users\")"},
      {R"(["string"])", "v.string()"},
      {R"({"type":"array","value":{"type":5}})", "v.array(v.string())"},
      {R"({"type":"array","value":[13,[]]})", "v.array(v.union())"},
      {R"({"type":"object","value":{"a":["x",1]}})",
       "invalid type: string \"x\", expected internally tagged enum ValidatorJson at line 1 column "
       "39"},
      {R"({"type":"object","value":{"a":[{"type":"null"},true]}})",
       "v.object({a: v.optional(v.null())})"},
      {R"({"type":"object","value":{"a":{"fieldType":{"type":"null"},"optional":false},"a":{"fieldType":{"type":"string"},"optional":true}}})",
       "v.object({a: v.optional(v.string())})"},
      {R"( {"type":"any"} )", "v.any()"},
      // Failures.
      {R"({"type":"Object","value":{}})",
       "unknown variant `Object`, expected one of `null`, `number`, `bigint`, `commitTs`, "
       "`boolean`, "
       "`string`, `bytes`, `any`, `map`, `set`, `literal`, `id`, `array`, `record`, `object`, "
       "`union` at line 1 column 16"},
      {R"({"type":5})",
       "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"type":"array","value":{"type":14}})",
       "invalid value: integer `14`, expected variant index 0 <= i < 14 at line 1 column 36"},
      {R"({"type":"array","value":{"type":-1}})",
       "invalid type: integer `-1`, expected variant identifier at line 1 column 36"},
      {R"({"type":"null","type":"null"})", "duplicate field `type` at line 1 column 22"},
      {R"({"type":"array","value":{"type":"null","type":"null"}})",
       "duplicate field `type` at line 1 column 54"},
      {R"({"value":1})", "missing field `type` at line 1 column 11"},
      {R"([])", "missing field `type` at line 1 column 2"},
      {R"("string")",
       "invalid type: string \"string\", expected internally tagged enum ValidatorJson at line 1 "
       "column 8"},
      {R"({"type":"object","fields":{}})", "missing field `value` at line 1 column 29"},
      {R"({"type":"object","value":{"a":{"fieldType":{"type":"string"}}}})",
       "missing field `optional` at line 1 column 63"},
      {R"({"type":"object","value":{"a":{"fieldType":{"type":"string"},"optional":"no"}}})",
       "invalid type: string \"no\", expected a boolean at line 1 column 79"},
      {R"({"type":"id","tableName":"a","tableName":"b"})",
       "duplicate field `tableName` at line 1 column 45"},
      {R"({"type":"record","values":{"fieldType":{"type":"string"},"optional":false}})",
       "missing field `keys` at line 1 column 75"},
      {R"(["union"])",
       "invalid length 0, expected struct variant ValidatorJson::Union with 1 element at line 1 "
       "column 9"},
      {R"(["string",1])", "invalid length 1, expected 0 elements in sequence at line 1 column 12"},
      {R"(["id","a","b"])", "invalid length 2, expected 1 element in sequence at line 1 column 14"},
      {R"(["record",{"type":"string"}])",
       "invalid length 1, expected struct variant ValidatorJson::Record with 2 elements at line 1 "
       "column 28"},
      {R"({"type":"union","value":{}})",
       "invalid type: map, expected a sequence at line 1 column 27"},
      {R"({"type":"object","value":[]})",
       "invalid type: sequence, expected a map at line 1 column 28"},
      {R"({"type":"any"}{})", "trailing characters at line 1 column 15"},
  };
  for (const Case& c : kCases) {
    std::string got;
    try {
      got = read_text_form(c.json);
    } catch (const errors::Error& e) {
      got = e.display();
    }
    EXPECT_EQ(got, c.text) << c.json;
  }
}

TEST(ValidatorJsonRead, NestingDepth) {
  // Arrays of arrays: the validator object plus nested "value" objects; 127 levels pass.
  auto nested = [](int arrays) {
    std::string s;
    for (int i = 0; i < arrays; ++i) s += R"({"type":"array","value":)";
    s += R"({"type":"null"})";
    for (int i = 0; i < arrays; ++i) s += "}";
    return s;
  };
  EXPECT_NO_THROW(read_validator_json(nested(126)));  // 127 objects deep
  EXPECT_EQ(error_text([&] { read_validator_json(nested(127)); }).substr(0, 26),
            "recursion limit exceeded a");
}

TEST(ValidatorJsonConvert, Literals) {
  EXPECT_EQ(round_trip(R"({"type":"literal","value":5})"), R"({"type":"literal","value":5.0})");
  Validator i = Validator::try_from(
      read_validator_json(R"({"type":"literal","value":{"$integer":"AQAAAAAAAAA="}})"));
  EXPECT_EQ(i, Validator::literal(LiteralValidator::int64(1)));
  EXPECT_NE(i, Validator::try_from(read_validator_json(R"({"type":"literal","value":1})")));
  Validator neg0 = Validator::try_from(read_validator_json(R"({"type":"literal","value":-0.0})"));
  EXPECT_EQ(neg0.literal().kind(), LiteralValidator::Kind::Float64);
  EXPECT_TRUE(std::signbit(neg0.literal().as_float64()));
  // A NaN read from "$float" converts, but cannot be written back.
  Validator nan = Validator::try_from(
      read_validator_json(R"({"type":"literal","value":{"$float":"AAAAAAAA+H8="}})"));
  EXPECT_EQ(nan.display(), "v.literal(<number>)");
  try {
    json_serialize(Validator::array(nan));
    FAIL();
  } catch (const errors::Error& e) {
    EXPECT_EQ(errors::short_msg(e), "UnsupportedFloatLiteral");
    EXPECT_EQ(e.display(), "Infinite or NaN values are not supported in literal validators.");
  }
}

TEST(ValidatorJsonConvert, InvalidLiteralIsBadRequest) {
  const char* const kValues[] = {"null", R"({"$bytes":""})", "[1]", R"({"a":1})"};
  const char* const kTexts[] = {"null", "b\"\"", "[1.0]", "{a: 1.0}"};
  for (size_t i = 0; i < std::size(kValues); ++i) {
    std::string json = std::string(R"({"type":"literal","value":)") + kValues[i] + "}";
    try {
      Validator::try_from(read_validator_json(json));
      FAIL() << json;
    } catch (const errors::Error& e) {
      EXPECT_TRUE(errors::is_bad_request(e)) << json;
      EXPECT_EQ(errors::short_msg(e), "InvalidLiteral");
      EXPECT_EQ(e.display(), std::string("Value ") + kTexts[i] + " is not a valid literal.");
    }
  }
}

TEST(ValidatorJsonConvert, Rules) {
  auto rec = [](std::string keys, std::string values, bool optional = false) {
    return R"({"type":"record","keys":)" + keys + R"(,"values":{"fieldType":)" + values +
           R"(,"optional":)" + (optional ? "true" : "false") + "}}";
  };
  const std::string kStr = R"({"type":"string"})";
  struct Case {
    std::string json;
    std::string error;  // empty: accepted
    std::string tag;
  };
  const std::string lit_a = R"({"type":"literal","value":"a"})";
  const Case kCases[] = {
      {rec(R"({"type":"id","tableName":"users"})", kStr), "", ""},
      {rec(R"({"type":"number"})", kStr),
       "Records can only have string keys. Your validator contains a record with key typed as "
       "`v.float64()`, which is not a subtype of `v.string()`",
       "InvalidRecordType"},
      {rec(lit_a, kStr), "Records cannot have string literal keys", "InvalidRecordType"},
      {rec(R"({"type":"union","value":[{"type":"string"},{"type":"union","value":[{"type":"literal","value":"b"}]}]})",
           kStr),
       "Records cannot have string literal keys", "InvalidRecordType"},
      {rec(kStr, kStr, true), "Records cannot have optional values", "InvalidRecordType"},
      // Both wrong: the keys are reported.
      {rec(R"({"type":"null"})", kStr, true),
       "Records can only have string keys. Your validator contains a record with key typed as "
       "`v.null()`, which is not a subtype of `v.string()`",
       "InvalidRecordType"},
      {R"({"type":"object","value":{"1a":{"fieldType":{"type":"null"},"optional":false}}})",
       "Invalid first character '1' in 1a: Identifiers must start with an alphabetic character or "
       "underscore",
       ""},
      {R"({"type":"object","value":{"$a":{"fieldType":{"type":"null"},"optional":false}}})",
       "Field name $a starts with '$', which is reserved.", ""},
      {R"({"type":"object","value":{"a":{"fieldType":{"type":"object","value":{"b":{"fieldType":)" +
           rec(kStr, kStr, true) + R"(,"optional":false}}},"optional":true}}})",
       "Invalid validator for key `a`: Invalid validator for key `b`: Records cannot have optional "
       "values",
       "InvalidRecordType"},
      // The first invalid field in byte order is reported: "B" before "a".
      {R"({"type":"object","value":{"a":{"fieldType":{"type":"id","tableName":""},"optional":false},"B":{"fieldType":{"type":"id","tableName":"1"},"optional":false}}})",
       "Invalid validator for key `B`: Invalid first character '1' in 1: Identifiers must start "
       "with "
       "an alphabetic character or underscore",
       ""},
      {R"({"type":"object","value":{"_id":{"fieldType":{"type":"id","tableName":"_storage"},"optional":false}}})",
       "", ""},
      {R"({"type":"id","tableName":""})", "Identifier cannot be empty", ""},
  };
  for (const Case& c : kCases) {
    try {
      Validator::try_from(read_validator_json(c.json));
      EXPECT_EQ(c.error, "") << c.json;
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.display(), c.error) << c.json;
      if (c.tag.empty()) {
        EXPECT_EQ(errors::find_metadata(e), nullptr) << c.json;
      } else {
        EXPECT_TRUE(errors::is_bad_request(e)) << c.json;
        EXPECT_EQ(errors::short_msg(e), c.tag) << c.json;
      }
    }
  }
}

TEST(ValidatorJsonConvert, DocumentSchemas) {
  auto doc = [](std::string_view json) {
    return DocumentSchema::try_from(read_validator_json(json));
  };
  auto back = [](const DocumentSchema& d) { return to_json_text(ValidatorJson::try_from(d)); };
  EXPECT_EQ(back(doc(R"({"type":"union","value":[]})")), R"({"type":"union","value":[]})");
  const char* kOne =
      R"({"type":"object","value":{"a":{"fieldType":{"type":"null"},"optional":false}}})";
  DocumentSchema one = doc(
      R"({"type":"object","value":{"_id":{"fieldType":{"type":"id","tableName":"t"},"optional":false},"a":{"fieldType":{"type":"null"},"optional":false}}})");
  ASSERT_FALSE(one.is_any());
  EXPECT_EQ(one.objects().size(), 1u);
  EXPECT_EQ(back(one), kOne);
  EXPECT_EQ(back(doc(R"({"type":"any"})")), R"({"type":"any"})");
  try {
    doc(R"({"type":"string"})");
    FAIL();
  } catch (const errors::Error& e) {
    EXPECT_EQ(errors::short_msg(e), "InvalidTopLevelTypeInSchemaError");
    EXPECT_EQ(e.display().substr(0, 106),
              "The document validator in a schema must be an object, a union of objects, or "
              "`v.any()`. Found v.string(). ");
  }
}

TEST(ValidatorJsonRead, PathTracking) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case kCases[] = {
      {R"({"doc":{"type":"nope"}})", "doc.type: unknown variant `nope`"},
      {R"({"doc":["nope"]})", "doc[0]: unknown variant `nope`"},
      {R"({"doc":{"type":"array","value":{"type":"nope"}}})", "doc: unknown variant `nope`"},
      {R"({"doc":{"type":"array"}})", "doc: missing field `value` at line 1 column 23"},
  };
  for (const Case& c : kCases) {
    json::Reader r(c.json);
    json::PathStep root;
    std::string got = error_text([&] {
      r.begin_object();
      std::string key;
      r.next_member(key);
      json::PathStep step = root.name("doc");
      read_validator_json(r, &step);
    });
    EXPECT_EQ(got.substr(0, std::string_view(c.error).size()), c.error) << c.json;
  }
}

}  // namespace validator_json_test
}  // namespace
}  // namespace quorva::common::schemas
