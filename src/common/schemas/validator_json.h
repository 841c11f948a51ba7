#pragma once
// The JSON form of validators: `ValidatorJson` (one validator, tagged by its "type" key) and
// `FieldTypeJson` (one object field, or a record's values). The form checks structure only; the
// rules (literal kinds, record keys and values, field names, table names) are applied by
// `Validator::try_from` when it becomes a typed validator.
//
// Reading is lenient: "type" may come anywhere among the keys, keys a kind does not have are
// ignored, "map" and "set" read as "any", and every validator or field type may also be given as
// an array of its values by position. Nested validators may give their tag as its index (0 to 13).
// Writing is strict and compact, "type" first, every key present.
//
// Errors carry the reader's standard texts ("missing field `type`", "unknown variant ...", ...).
// Read from a text they carry their line and column; read with path tracking they also name the
// path of the validator (or of its tag) inside the request body.
#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "base/json/record.h"
#include "common/schemas/validator.h"

namespace quorva::common::schemas {

class ValidatorJson;

struct FieldTypeJson {
  Box<ValidatorJson> field_type;
  bool optional = false;

  friend bool operator==(const FieldTypeJson& a, const FieldTypeJson& b);
};

class ValidatorJson {
 public:
  // Declaration order: the index of a kind is its numeric tag.
  enum class Kind : uint8_t {
    Null,
    Number,
    Bigint,
    CommitTs,
    Boolean,
    String,
    Bytes,
    Any,
    Literal,
    Id,
    Array,
    Record,
    Object,
    Union,
  };

  explicit ValidatorJson(Kind kind) : kind(kind) {}

  static ValidatorJson literal(json::Value v);
  static ValidatorJson id(std::string table_name);
  static ValidatorJson array(ValidatorJson element);
  static ValidatorJson record(ValidatorJson keys, FieldTypeJson values);
  static ValidatorJson object(std::map<std::string, FieldTypeJson> fields);
  static ValidatorJson union_of(std::vector<ValidatorJson> members);

  // Typed to JSON form. Fails only for a NaN or infinite float literal (BadRequest
  // "UnsupportedFloatLiteral").
  static ValidatorJson try_from(const Validator& v);
  // A document validator: `Any` -> any; a union of exactly one object -> that object's form;
  // otherwise a union of the objects' forms.
  static ValidatorJson try_from(const DocumentSchema& schema);

  Kind kind;
  json::Value literal_value;                    // Literal
  std::string table_name;                       // Id
  std::vector<ValidatorJson> children;          // Array: the element; Record: the keys; Union
  std::optional<FieldTypeJson> record_values;   // Record
  std::map<std::string, FieldTypeJson> fields;  // Object, ascending byte order of the names

  friend bool operator==(const ValidatorJson& a, const ValidatorJson& b);
};

// The tag written for a kind ("null", "number", ...).
std::string_view validator_json_tag(ValidatorJson::Kind kind);

// ---- reading

// One whole text holding one validator (whitespace around it); the outermost tag must be a
// string. Errors carry "at line {} column {}".
ValidatorJson read_validator_json(std::string_view text);
// The next value of a reader, as a validator inside a larger document. With `step`, errors also
// record their path (the validator's, or its tag's); without, they carry no path.
ValidatorJson read_validator_json(json::Reader& r, const json::PathStep* step);
// A validator from an already-read tree (numeric tags allowed). Errors carry no position.
ValidatorJson validator_json_from_tree(const json::Value& tree);
// Reads the next value of `r` as a tree that keeps every member, repeated names included.
json::Value read_tree_keeping_duplicates(json::Reader& r);

// ---- writing

void write_validator_json(json::Writer& w, const ValidatorJson& v);
std::string to_json_text(const ValidatorJson& v);

// The validator's JSON text (the `JsonForm` text of a validator).
std::string json_serialize(const Validator& v);

// A type with a JSON text form: `json_serialize(value)` gives its compact text and
// `T::json_deserialize(text)` reads it back (throwing on bad input).
template <typename T>
concept JsonForm = requires(const T& v, std::string_view text) {
  { json_serialize(v) } -> std::same_as<std::string>;
  { T::json_deserialize(text) } -> std::same_as<T>;
};
static_assert(JsonForm<Validator>);

}  // namespace quorva::common::schemas
