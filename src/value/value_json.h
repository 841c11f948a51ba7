#pragma once
// The JSON forms of document values.
//
// Internal form (exact and reversible; document bodies kept as JSON text, function arguments and
// the function runtime's calls use it):
//   Null null | Boolean true/false | String a string | Array an array | Object an object with the
//   fields in ascending name order | Float64 a number, except NaN (any payload), +-inf and -0.0,
//   which are {"$float": base64 of the 8 little-endian IEEE bytes} | Int64 {"$integer": base64 of
//   the 8 little-endian two's-complement bytes} (always 12 characters) | Bytes {"$bytes": base64}.
//   Base64 is the standard alphabet with "=" padding. The three member names start with "$",
//   which no field name may, so a special object is never mistaken for an object value.
//   Reading: a plain JSON number is always Float64 (integers beyond 2^53 round to the nearest
//   double); an object with exactly one member named "$integer", "$float" or "$bytes" is the
//   special value (its member must hold a string); any other object is an Object whose names must
//   be field names (later duplicates replace earlier ones).
//
// Clean form (ordinary JSON, kinds lost, no reader): Int64 as the decimal text in a string, NaN /
// +inf / -inf as the strings "NaN", "Infinity", "-Infinity", other doubles (-0.0 included) as
// numbers, Bytes as the base64 text in a string.
//
// Clean lossless form (the export form): Int64 as a JSON integer, finite doubles (-0.0 included) as
// float-looking numbers (3.0, never 3), NaN and the infinities as "$float" objects, Bytes as a
// "$bytes" object. Reading: integers below 2^63 and negative integers are Int64, larger integers
// and numbers with a fraction or exponent Float64; an object whose first member's name starts
// with "$" is read with the internal reader.
//
// Every reader of untrusted input refuses nesting beyond 64 levels before going deeper, with the
// TooNestedError of value/size.h, so deep input costs no deep recursion. All failures are thrown
// as `errors::Error`: limit errors carry BadRequest metadata (value/size.h), field-name and codec
// failures are plain errors, JSON syntax and type errors come from the JSON reader.
//
// Values are read from the owned value (`QuorvaValue`); packed values get their own entry points
// with the packed-value module, writing the same bytes.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "value/value.h"

namespace quorva::value {

// The member names of the internal form's special objects.
inline constexpr std::string_view kJsonIntegerTag = "$integer";
inline constexpr std::string_view kJsonFloatTag = "$float";
inline constexpr std::string_view kJsonBytesTag = "$bytes";

// Base64 payloads of the special objects. Decoding takes the standard alphabet with or without
// trailing "=" padding and throws plain errors: "Invalid byte {}, offset {}." (a byte outside the
// alphabet, a misplaced "=" included), "Encoded text cannot have a 6-bit remainder." and
// "Invalid last symbol {}, offset {}." (unused low bits not zero); the byte is written in decimal.
struct JsonInteger {
  static std::string encode(int64_t v);
  // Throws "Int64 must be exactly eight bytes" for a text that is not 8 bytes long decoded.
  static int64_t decode(std::string_view text);
};
struct JsonFloat {
  static std::string encode(double v);
  // Throws "Float64 must be exactly eight bytes". Any bit pattern is returned; the internal reader
  // refuses a double that should have been a number.
  static double decode(std::string_view text);
};
struct JsonBytes {
  static std::string encode(std::span<const uint8_t> bytes);
  // Throws the value size error when the length + 2 exceeds the size limit.
  static std::vector<uint8_t> decode(std::string_view text);
};

// Whether a double takes the "$float" object in the internal form: NaN, the infinities, -0.0.
bool is_special_float(double d);

// ---------------------------------------------------------------------------------------------
// Internal form, writing. Never fails.

// Appends the internal form to a compact text writer.
void write_internal_json(const QuorvaValue& v, ::quorva::json::Writer& w);
// The internal form as a JSON tree (the same document as the text).
::quorva::json::Value to_internal_json(const QuorvaValue& v);
::quorva::json::Value to_internal_json(const QuorvaObject& o);
// The internal form as compact JSON text.
std::string json_serialize(const QuorvaValue& v);
std::string json_serialize(const QuorvaObject& o);
std::string json_serialize(const QuorvaArray& a);

// A one-shot handle on a value for a JSON writer that pulls nested items lazily: it gives its value
// up on first use; using it again throws "cannot serialize value more than once".
class SerializeValue {
 public:
  explicit SerializeValue(const QuorvaValue& v) : value_(&v) {}
  void serialize(::quorva::json::Writer& w);
  ::quorva::json::Value serialize_tree();

 private:
  const QuorvaValue* take();
  const QuorvaValue* value_;
};

// ---------------------------------------------------------------------------------------------
// Internal form, reading.

QuorvaValue from_internal_json(const ::quorva::json::Value& json);
// The same read, then the value must be an Object ("Value must be an Object") / an Array
// ("Value must be an Array").
QuorvaObject object_from_internal_json(const ::quorva::json::Value& json);
QuorvaArray array_from_internal_json(const ::quorva::json::Value& json);
// Reads one whole JSON text (only whitespace may follow the value). Streams from the text without
// building a tree; the JSON reader's errors carry line and column. Well-formed text is read in one
// pass straight from the bytes (value/json_direct_reader.h); any other goes through the JSON
// reader, whose error is thrown.
QuorvaValue json_deserialize(std::string_view text);
QuorvaValue json_deserialize_bytes(std::span<const uint8_t> text);
// Reads the next value of a pull reader (a value embedded in a record).
QuorvaValue read_internal_json(::quorva::json::Reader& r);

// ---------------------------------------------------------------------------------------------
// Clean and clean lossless forms, and the format a request asks for.

enum class ValueFormat : uint8_t {
  EncodedJson,  // the internal form: "quorva_encoded_json", "quorva_json"
  CleanJson,    // the clean form: "json", "quorva_clean_json"
  ExportJson,   // the clean lossless form: "export_json"
};
// Matches the texts exactly (case-sensitive, no trimming). Anything else throws BadRequest
// "BadFormat" with "format param must be one of [`json`]. Got {}"; its cause is the text.
ValueFormat value_format_from_str(std::string_view text);

::quorva::json::Value export_clean(const QuorvaValue& v);
::quorva::json::Value export_clean_lossless(const QuorvaValue& v);
::quorva::json::Value export_value(const QuorvaValue& v, ValueFormat format);
// A JSON object with one member per field, in field order, each value exported in `format`.
::quorva::json::Value export_object(const QuorvaObject& o, ValueFormat format);

QuorvaValue from_clean_lossless(const ::quorva::json::Value& json);

// ---------------------------------------------------------------------------------------------
// JSON-packed bodies and serialized function arguments.

// How a type is kept as a JSON-packed body: `pack` into JSON text, `unpack` from the parsed tree.
template <typename T>
struct PackedValueFormat;

template <>
struct PackedValueFormat<QuorvaValue> {
  // The internal form as compact text.
  static std::string pack(const QuorvaValue& v) { return json_serialize(v); }
  // The internal reader; a failure gets the context "JsonPackedValue wasn't a valid QuorvaValue".
  static QuorvaValue unpack(const ::quorva::json::Value& json);
};

// The arguments of a function call as the compact internal-form text of the array, trimmed to its
// exact length (what the sync types' `SerializedArgs` holds).
std::string into_serialized_args(const QuorvaArray& args);

}  // namespace quorva::value
