#include "common/json_schemas/json_schemas.h"

#include <utility>

#include "common/schemas/validator.h"

namespace quorva::common::json_schemas {

using value::ValueFormat;

namespace {

json::Object type_only(const char* type) {
  json::Object o;
  o.push_back("type", type);
  return o;
}

// {"$description": <description>, "type": "string"}: the members of "$integer" and "$float".
json::Value described_string(const char* description) {
  json::Object o;
  o.push_back("$description", description);
  o.push_back("type", "string");
  return o;
}

// The object that wraps one encoded member ({"$float": ...}); it has neither "required" nor
// "additionalProperties".
json::Object wrapper_properties(const char* key, json::Value member) {
  json::Object props;
  props.push_back(key, std::move(member));
  return props;
}

}  // namespace

json::Value id(const value::TableName& table) {
  json::Object o;
  o.push_back("$description", "Id(" + table.to_string() + ")");
  o.push_back("type", "string");
  return o;
}

json::Value any() { return json::Object{}; }
json::Value null() { return type_only("null"); }
json::Value boolean() { return type_only("boolean"); }
json::Value string() { return type_only("string"); }

json::Value bytes(ValueFormat format) {
  json::Object o;
  if (format == ValueFormat::CleanJson) {
    o.push_back("$description", "base64 bytes");
    o.push_back("type", "string");
    return o;
  }
  o.push_back("type", "object");
  o.push_back("$description", "base64 bytes");
  o.push_back("properties", wrapper_properties("$bytes", type_only("string")));
  return o;
}

json::Value int64(ValueFormat format) {
  json::Object o;
  switch (format) {
    case ValueFormat::EncodedJson:
      o.push_back("$description", "int64");
      o.push_back("type", "object");
      o.push_back(
          "properties",
          wrapper_properties("$integer", described_string("int64 -> little-endian -> base64")));
      break;
    case ValueFormat::CleanJson:
      o.push_back("$description", "int64 represented as base10 string");
      o.push_back("type", "string");
      break;
    case ValueFormat::ExportJson:
      o.push_back("$description", "int64");
      o.push_back("type", "number");
      break;
  }
  return o;
}

json::Value float64(bool special_values, ValueFormat format) {
  if (!special_values) return type_only("number");
  json::Object special;
  switch (format) {
    case ValueFormat::EncodedJson:
    case ValueFormat::ExportJson:
      special.push_back("type", "object");
      // The internal form also encodes -0; the lossless form writes it as a plain number.
      special.push_back("$description", format == ValueFormat::EncodedJson ? "-0, -inf, inf, or NaN"
                                                                           : "-inf, inf, or NaN");
      special.push_back(
          "properties",
          wrapper_properties("$float", described_string("float64 -> little-endian -> base64")));
      break;
    case ValueFormat::CleanJson:
      special.push_back("type", "string");
      special.push_back("$description", "-inf, inf, or NaN");
      break;
  }
  json::Array any_of;
  any_of.emplace_back(type_only("number"));
  any_of.emplace_back(std::move(special));
  json::Object o;
  o.push_back("$description", "float64");
  o.push_back("anyOf", std::move(any_of));
  return o;
}

json::Value array(json::Value element) {
  json::Object o;
  o.push_back("type", "array");
  o.push_back("items", std::move(element));
  return o;
}

json::Value union_(std::vector<json::Value> members) {
  json::Object o;
  o.push_back("anyOf", json::Array(std::make_move_iterator(members.begin()),
                                   std::make_move_iterator(members.end())));
  return o;
}

json::Value object(FieldMap fields) {
  json::Object properties;
  properties.reserve(fields.size());
  json::Array required;
  for (auto& [name, field] : fields) {
    if (!field.optional) required.emplace_back(name);
    properties.push_back(name, std::move(field.schema));
  }
  json::Object o;
  o.push_back("type", "object");
  o.push_back("properties", std::move(properties));
  o.push_back("additionalProperties", false);
  o.push_back("required", std::move(required));
  return o;
}

json::Value record(std::string_view key_description, json::Value value_schema) {
  json::Object o;
  o.push_back("type", "object");
  o.push_back("$description", "Record with keys of type " + std::string(key_description));
  o.push_back("additionalProperties", std::move(value_schema));
  return o;
}

json::Value to_json_schema(const schemas::Validator& validator, ValueFormat format) {
  using Kind = schemas::Validator::Kind;
  switch (validator.kind()) {
    case Kind::Id:
      return id(validator.table_name());
    case Kind::Null:
      return null();
    case Kind::Float64:
      return float64(true, format);
    case Kind::Int64:
    case Kind::CommitTs:
      return int64(format);
    case Kind::Boolean:
      return boolean();
    case Kind::String:
      return string();
    case Kind::Bytes:
      return bytes(format);
    case Kind::Literal:
      switch (validator.literal().kind()) {
        case schemas::LiteralValidator::Kind::Float64:
          return float64(true, format);
        case schemas::LiteralValidator::Kind::Int64:
          return int64(format);
        case schemas::LiteralValidator::Kind::Boolean:
          return boolean();
        case schemas::LiteralValidator::Kind::String:
          return string();
      }
      break;
    case Kind::Array:
      return array(to_json_schema(validator.element(), format));
    case Kind::Record:
      return record(validator.keys().display(), to_json_schema(validator.values(), format));
    case Kind::Object:
      return to_json_schema(validator.object(), std::nullopt, format);
    case Kind::Union: {
      std::vector<json::Value> members;
      members.reserve(validator.members().size());
      for (const schemas::Validator& m : validator.members()) {
        members.push_back(to_json_schema(m, format));
      }
      return union_(std::move(members));
    }
    case Kind::Any:
      return any();
  }
  // Every kind returns above; an unknown enumerator would be a corrupted validator.
  return any();
}

json::Value to_json_schema(const schemas::ObjectValidator& validator,
                           const std::optional<value::TableName>& table_name, ValueFormat format) {
  FieldMap fields;
  for (const auto& [name, field] : validator.fields()) {
    fields.insert_or_assign(std::string(name.as_str()),
                            FieldInfo{to_json_schema(field.validator, format), field.optional});
  }
  if (table_name) {
    fields.insert_or_assign("_id", FieldInfo{id(*table_name), false});
    fields.insert_or_assign("_creationTime", FieldInfo{float64(false, format), false});
  }
  return object(std::move(fields));
}

}  // namespace quorva::common::json_schemas
