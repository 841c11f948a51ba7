#pragma once
// JSON Schema of values as they look once exported as JSON in a chosen value format.
//
// Each builder returns a new JSON object whose members are in the order they are written. The
// only keywords produced are "type", "properties", "required", "additionalProperties", "items",
// "anyOf" and the annotation "$description" (never "description"). Connectors add "$schema" and
// their own columns themselves.
//
// Only integers, floats and bytes depend on the format, because only they are written differently
// by the internal, clean and clean lossless forms. Nothing here can fail; everything is a pure
// function of its arguments.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "value/table_name.h"
#include "value/value_json.h"

namespace quorva::common::schemas {
class Validator;
class ObjectValidator;
}  // namespace quorva::common::schemas

namespace quorva::common::json_schemas {

// One object field: its schema and whether it may be absent.
struct FieldInfo {
  json::Value schema;
  bool optional = false;
};

// Field name -> field, in byte order of the names (std::string compares as unsigned bytes).
// Inserting a present name replaces its field.
using FieldMap = std::map<std::string, FieldInfo>;

// {"$description": "Id(<table>)", "type": "string"}
json::Value id(const value::TableName& table);
// {}
json::Value any();
json::Value null();
json::Value boolean();
json::Value string();
json::Value bytes(value::ValueFormat format);
json::Value int64(value::ValueFormat format);
// {"type": "number"} without special values; with them, an "anyOf" of a number and the format's
// form of -0 / the infinities / NaN.
json::Value float64(bool special_values, value::ValueFormat format);
json::Value array(json::Value element);
// "union" is a keyword.
json::Value union_(std::vector<json::Value> members);
// Every field under "properties", "additionalProperties": false, the non-optional names under
// "required"; both lists in field-map order, written even when empty.
json::Value object(FieldMap fields);
// A JSON object of any keys whose values all follow `value_schema`; the keys are only described.
json::Value record(std::string_view key_description, json::Value value_schema);

// The schema of what `validator` admits. A literal gives its kind's schema (not its value); object
// validators nested anywhere are converted without system fields.
json::Value to_json_schema(const schemas::Validator& validator, value::ValueFormat format);
// With a table name, "_id" (that table's id) and "_creationTime" (a plain number) are added as
// required fields in their field-map places, replacing fields of the same names.
json::Value to_json_schema(const schemas::ObjectValidator& validator,
                           const std::optional<value::TableName>& table_name,
                           value::ValueFormat format);

}  // namespace quorva::common::json_schemas
