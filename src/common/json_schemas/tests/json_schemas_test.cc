// JSON Schema of validators and of the per-kind builders, compared as written JSON text so that
// member order is checked too.
#include "common/json_schemas/json_schemas.h"

#include <gtest/gtest.h>

#include "common/schemas/validator.h"

namespace quorva::common::json_schemas {
namespace {
namespace json_schemas_test {

using schemas::FieldValidator;
using schemas::LiteralValidator;
using schemas::ObjectValidator;
using V = schemas::Validator;
using value::ValueFormat;

value::IdentifierFieldName F(std::string_view s) { return value::IdentifierFieldName::from_str(s); }
value::TableName T(std::string_view s) { return value::TableName::from_str(s); }

std::string text(const json::Value& v) { return json::to_string(v); }

ObjectValidator obj(std::vector<std::pair<std::string, FieldValidator>> fields) {
  ObjectValidator::Map m;
  for (auto& [name, field] : fields) m.emplace(F(name), std::move(field));
  return ObjectValidator(std::move(m));
}

constexpr ValueFormat kFormats[] = {ValueFormat::EncodedJson, ValueFormat::CleanJson,
                                    ValueFormat::ExportJson};

const std::string kInt[] = {
    R"j({"$description":"int64","type":"object","properties":{"$integer":{"$description":"int64 -> little-endian -> base64","type":"string"}}})j",
    R"j({"$description":"int64 represented as base10 string","type":"string"})j",
    R"j({"$description":"int64","type":"number"})j",
};
const std::string kFloat[] = {
    R"j({"$description":"float64","anyOf":[{"type":"number"},{"type":"object","$description":"-0, -inf, inf, or NaN","properties":{"$float":{"$description":"float64 -> little-endian -> base64","type":"string"}}}]})j",
    R"j({"$description":"float64","anyOf":[{"type":"number"},{"type":"string","$description":"-inf, inf, or NaN"}]})j",
    R"j({"$description":"float64","anyOf":[{"type":"number"},{"type":"object","$description":"-inf, inf, or NaN","properties":{"$float":{"$description":"float64 -> little-endian -> base64","type":"string"}}}]})j",
};
const std::string kBytes[] = {
    R"j({"type":"object","$description":"base64 bytes","properties":{"$bytes":{"type":"string"}}})j",
    R"j({"$description":"base64 bytes","type":"string"})j",
    R"j({"type":"object","$description":"base64 bytes","properties":{"$bytes":{"type":"string"}}})j",
};

TEST(JsonSchemaBuilders, FormatDependentKinds) {
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const ValueFormat f = kFormats[i];
    EXPECT_EQ(text(int64(f)), kInt[i]);
    EXPECT_EQ(text(float64(true, f)), kFloat[i]);
    EXPECT_EQ(text(float64(false, f)), R"j({"type":"number"})j");
    EXPECT_EQ(text(bytes(f)), kBytes[i]);
  }
}

TEST(JsonSchemaBuilders, FormatIndependentKinds) {
  EXPECT_EQ(text(any()), "{}");
  EXPECT_EQ(text(null()), R"j({"type":"null"})j");
  EXPECT_EQ(text(boolean()), R"j({"type":"boolean"})j");
  EXPECT_EQ(text(string()), R"j({"type":"string"})j");
  EXPECT_EQ(text(id(T("messages"))), R"j({"$description":"Id(messages)","type":"string"})j");
  EXPECT_EQ(text(array(null())), R"j({"type":"array","items":{"type":"null"}})j");
  EXPECT_EQ(text(union_({})), R"j({"anyOf":[]})j");
  EXPECT_EQ(text(record("v.string()", boolean())),
            R"j({"type":"object","$description":"Record with keys of type v.string()","additionalProperties":{"type":"boolean"}})j");
}

TEST(JsonSchemaBuilders, ObjectFromFieldMapOrdersByBytesAndReplaces) {
  FieldMap fields;
  fields.insert_or_assign("b", FieldInfo{string(), true});
  fields.insert_or_assign("_z", FieldInfo{null(), false});
  fields.insert_or_assign("B", FieldInfo{null(), false});
  fields.insert_or_assign("b", FieldInfo{boolean(), false});  // replaces the optional string
  EXPECT_EQ(text(object(std::move(fields))),
            R"j({"type":"object","properties":{"B":{"type":"null"},"_z":{"type":"null"},"b":{"type":"boolean"}},"additionalProperties":false,"required":["B","_z","b"]})j");
}

TEST(ValidatorJsonSchema, EachKind) {
  struct Case {
    V validator;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {V::id(T("users")), R"j({"$description":"Id(users)","type":"string"})j"},
      {V::null(), R"j({"type":"null"})j"},
      {V::boolean(), R"j({"type":"boolean"})j"},
      {V::string(), R"j({"type":"string"})j"},
      {V::any(), "{}"},
      {V::literal(LiteralValidator::boolean(true)), R"j({"type":"boolean"})j"},
      {V::literal(LiteralValidator::string(value::QuorvaString::try_from("x"))),
       R"j({"type":"string"})j"},
      {V::array(V::null()), R"j({"type":"array","items":{"type":"null"}})j"},
      {V::record(V::string(), V::boolean()),
       R"j({"type":"object","$description":"Record with keys of type v.string()","additionalProperties":{"type":"boolean"}})j"},
      {V::union_of({V::string()}), R"j({"anyOf":[{"type":"string"}]})j"},
      {V::union_of({V::null(), V::string(), V::boolean()}),
       R"j({"anyOf":[{"type":"null"},{"type":"string"},{"type":"boolean"}]})j"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.validator.display());
    for (ValueFormat f : kFormats) EXPECT_EQ(text(to_json_schema(c.validator, f)), c.expected);
  }
}

TEST(ValidatorJsonSchema, IntegerFloatAndBytesKindsFollowTheFormat) {
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const ValueFormat f = kFormats[i];
    for (const V& v : {V::int64(), V::commit_ts(), V::literal(LiteralValidator::int64(7))}) {
      EXPECT_EQ(text(to_json_schema(v, f)), kInt[i]) << v.display();
    }
    for (const V& v : {V::float64(), V::literal(LiteralValidator::float64(1.5))}) {
      EXPECT_EQ(text(to_json_schema(v, f)), kFloat[i]) << v.display();
    }
    EXPECT_EQ(text(to_json_schema(V::bytes(), f)), kBytes[i]);
    // Nested places carry the same format-specific schemas.
    EXPECT_EQ(text(to_json_schema(V::array(V::int64()), f)),
              R"j({"type":"array","items":)j" + kInt[i] + "}");
  }
}

TEST(ObjectValidatorJsonSchema, EmptyObjectWithAndWithoutTable) {
  for (ValueFormat f : kFormats) {
    EXPECT_EQ(text(to_json_schema(ObjectValidator(), std::nullopt, f)),
              R"j({"type":"object","properties":{},"additionalProperties":false,"required":[]})j");
    EXPECT_EQ(
        text(to_json_schema(ObjectValidator(), T("messages"), f)),
        R"j({"type":"object","properties":{"_creationTime":{"type":"number"},"_id":{"$description":"Id(messages)","type":"string"}},"additionalProperties":false,"required":["_creationTime","_id"]})j");
  }
}

TEST(ObjectValidatorJsonSchema, FieldsInByteOrderSystemFieldsAmongThem) {
  // Declared out of order on purpose: the map, not the declaration, decides.
  const ObjectValidator o = obj({{"beta", FieldValidator::required(V::string())},
                                 {"alpha", FieldValidator::optional_of(V::null())},
                                 {"Zeta", FieldValidator::required(V::boolean())}});
  EXPECT_EQ(
      text(to_json_schema(o, std::nullopt, ValueFormat::CleanJson)),
      R"j({"type":"object","properties":{"Zeta":{"type":"boolean"},"alpha":{"type":"null"},"beta":{"type":"string"}},"additionalProperties":false,"required":["Zeta","beta"]})j");
  EXPECT_EQ(
      text(to_json_schema(o, T("t"), ValueFormat::CleanJson)),
      R"j({"type":"object","properties":{"Zeta":{"type":"boolean"},"_creationTime":{"type":"number"},"_id":{"$description":"Id(t)","type":"string"},"alpha":{"type":"null"},"beta":{"type":"string"}},"additionalProperties":false,"required":["Zeta","_creationTime","_id","beta"]})j");

  const ObjectValidator all_optional = obj({{"a", FieldValidator::optional_of(V::string())},
                                            {"b", FieldValidator::optional_of(V::string())}});
  EXPECT_EQ(
      text(to_json_schema(all_optional, std::nullopt, ValueFormat::ExportJson)),
      R"j({"type":"object","properties":{"a":{"type":"string"},"b":{"type":"string"}},"additionalProperties":false,"required":[]})j");
}

TEST(ObjectValidatorJsonSchema, TableSystemFieldsReplaceDeclaredOnes) {
  // A validator read without the document-schema rule may still name system fields.
  ObjectValidator::Map m;
  m.emplace(F("a"), FieldValidator::required(V::string()));
  ObjectValidator o(std::move(m));
  o.fields_mut().emplace(F("_id"),
                         FieldValidator::optional_of(V::string()));
  EXPECT_EQ(
      text(to_json_schema(o, T("t"), ValueFormat::EncodedJson)),
      R"j({"type":"object","properties":{"_creationTime":{"type":"number"},"_id":{"$description":"Id(t)","type":"string"},"a":{"type":"string"}},"additionalProperties":false,"required":["_creationTime","_id","a"]})j");
}

TEST(ObjectValidatorJsonSchema, NestedObjectsNeverGetSystemFields) {
  const std::string inner =
      R"j({"type":"object","properties":{"x":{"type":"null"}},"additionalProperties":false,"required":["x"]})j";
  const V nested = V::object(obj({{"x", FieldValidator::required(V::null())}}));
  const ObjectValidator outer =
      obj({{"arr", FieldValidator::required(V::array(nested))},
           {"field", FieldValidator::required(nested)},
           {"rec", FieldValidator::required(V::record(V::string(), nested))},
           {"uni", FieldValidator::required(V::union_of({nested}))}});
  EXPECT_EQ(
      text(to_json_schema(outer, T("t"), ValueFormat::CleanJson)),
      R"j({"type":"object","properties":{"_creationTime":{"type":"number"},"_id":{"$description":"Id(t)","type":"string"},"arr":{"type":"array","items":)j" +
          inner + R"j(},"field":)j" + inner +
          R"j(,"rec":{"type":"object","$description":"Record with keys of type v.string()","additionalProperties":)j" +
          inner + R"j(},"uni":{"anyOf":[)j" + inner +
          R"j(]}},"additionalProperties":false,"required":["_creationTime","_id","arr","field","rec","uni"]})j");
}

}  // namespace json_schemas_test
}  // namespace
}  // namespace quorva::common::json_schemas
