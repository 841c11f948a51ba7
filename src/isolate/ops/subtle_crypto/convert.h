#pragma once
// The value converter of `crypto.subtle`: script values read into host records member by member,
// with the converter's own messages (serde's wording: "invalid type: {found}, expected {what}",
// "missing field `{}`", "unknown variant `{}`, expected {}"), and the failures the Web Crypto
// code raises.
//
// Every converter failure is a BadRequest "InvalidArgument" whose message is the converter's text
// alone. A script exception raised while reading (a getter, a string conversion) is left pending
// and reported as `ScriptThrew`; the op then lets it propagate to the script unchanged.
#include <v8.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace quorva::isolate::subtle_crypto {

using ByteString = std::vector<uint8_t>;

// The marker of a script exception left pending in the current TryCatch.
class ScriptThrew final : public errors::ErrorObjectBase<ScriptThrew> {
 public:
  std::string display() const override { return "the script threw while its value was read"; }
};

[[noreturn]] void script_threw();
// BadRequest "InvalidArgument" with `message`.
[[noreturn]] void conversion_error(std::string message);
// "invalid type: {found}, expected {expected}".
[[noreturn]] void invalid_type(v8::Isolate* isolate, v8::Local<v8::Value> found,
                               std::string_view expected);
// A `JsException` DOMException, a `TypeError`, an internal error (with the library's queue
// appended when `openssl` is set).
[[noreturn]] void dom_error(std::string_view name, std::string message);
[[noreturn]] void type_error(std::string message);
[[noreturn]] void internal_error(std::string message, bool openssl = false);

// What the converter calls a value in its messages: "unit value", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "byte array", "map", ...
std::string unexpected(v8::Isolate* isolate, v8::Local<v8::Value> value);

// UTF-8 of a string value (unpaired surrogates as U+FFFD).
std::string utf8(v8::Isolate* isolate, v8::Local<v8::String> s);
v8::Local<v8::String> str(v8::Isolate* isolate, std::string_view text);

// The member `name` of `object` by an ordinary property read (getters run); none for undefined.
std::optional<v8::Local<v8::Value>> member(v8::Local<v8::Context> context,
                                           v8::Local<v8::Object> object, std::string_view name);
// The value as an object for a dictionary read; "invalid type: ..., expected struct {name}".
v8::Local<v8::Object> dictionary(v8::Local<v8::Context> context, v8::Local<v8::Value> value,
                                 std::string_view name);
[[noreturn]] void missing_field(std::string_view name);

// Unsigned integers: numbers truncated and saturated (NaN and negatives 0), BigInts cut to the
// low bits.
uint64_t read_uint(v8::Local<v8::Context> context, v8::Local<v8::Value> value, int bits);
// A BufferSource's bytes, copied; shared and resizable buffers are refused.
ByteString read_bytes(v8::Local<v8::Context> context, v8::Local<v8::Value> value);
// True when `value` is an ArrayBuffer, a typed array or a DataView.
bool is_buffer_source(v8::Local<v8::Value> value);

// An enumeration by exact name: a string, a String object or an object with exactly one own
// enumerable string key. The index of the name among `names`.
size_t read_enum(v8::Local<v8::Context> context, v8::Local<v8::Value> value,
                 std::span<const std::string_view> names);
// "unknown variant `{}`, expected ..." for `names` (one, two joined by "or", or "one of ...").
[[noreturn]] void unknown_variant(std::string_view found, std::span<const std::string_view> names);

}  // namespace quorva::isolate::subtle_crypto
