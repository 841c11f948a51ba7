#pragma once
// Values crossing between host and script.
//
// Host to script (`to_v8`), in the caller's handle scope:
//   bool -> boolean; JSON null / `std::nullopt` / `std::monostate` -> null; JSON numbers: an
//   integer that a double holds exactly (|n| <= 2^53 - 1) becomes a number, any other integer a
//   BigInt, a float a number; JSON strings, arrays and objects (properties in their order) as
//   they are; `ByteList` -> a Uint8Array over a new ArrayBuffer holding a copy; `OwnedArrayBuffer`
//   -> an ArrayBuffer that takes the bytes over without a copy (freed when V8 releases it).
// Script to host (`from_v8<T>`), failing with BadRequest "InvalidArgument" ("expected {kind},
//   got {type}") for any value a reader does not take:
//   std::string: a string or String object, its UTF-8 with unpaired surrogates as U+FFFD;
//   std::optional<uint64_t>: null / undefined as none, a number truncated toward zero (negative
//     and NaN to 0, above the range to the largest value), a BigInt's low 64 bits;
//   double: a number, or a BigInt as the nearest double;
//   `Uuid`: a string of 32 hexadecimal digits (either case), plain, 8-4-4-4-12, in braces or
//     after "urn:uuid:";
//   `Bytes`: a copy of an ArrayBuffer's or view's bytes; std::optional<Bytes>: also null /
//     undefined as none;
//   `Flag`: any value, true only for the value true.
#include <v8.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/json.h"

namespace quorva::isolate {

// Serialised bytes handed to script as a Uint8Array (copied once).
struct ByteList {
  std::vector<uint8_t> bytes;
};
// Owned bytes handed to script as an ArrayBuffer without copying.
struct OwnedArrayBuffer {
  std::vector<uint8_t> bytes;
};
// Bytes read from an ArrayBuffer or a view on one.
struct Bytes {
  std::vector<uint8_t> bytes;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};
struct Uuid {
  std::array<uint8_t, 16> bytes{};
  friend bool operator==(const Uuid&, const Uuid&) = default;
};
// A boolean option: only the value true is true.
struct Flag {
  bool value = false;
};

// The conversion error: BadRequest "InvalidArgument" naming the kind expected and the type of the
// value received ("null", "undefined", "array", or its typeof).
[[noreturn]] void fail_conversion(v8::Isolate* isolate, std::string_view expected,
                                  v8::Local<v8::Value> received);

template <typename T>
struct ToV8;
template <typename T>
struct FromV8;

template <typename T>
v8::Local<v8::Value> to_v8(v8::Local<v8::Context> context, T&& v) {
  return ToV8<std::decay_t<T>>::to_v8(context, std::forward<T>(v));
}
template <typename T>
T from_v8(v8::Local<v8::Context> context, v8::Local<v8::Value> v) {
  return FromV8<T>::from_v8(context, v);
}

template <>
struct ToV8<bool> {
  static v8::Local<v8::Value> to_v8(v8::Local<v8::Context> c, bool v);
};
template <>
struct ToV8<std::nullopt_t> {
  static v8::Local<v8::Value> to_v8(v8::Local<v8::Context> c, std::nullopt_t);
};
template <>
struct ToV8<std::monostate> {
  static v8::Local<v8::Value> to_v8(v8::Local<v8::Context> c, std::monostate);
};
template <>
struct ToV8<json::Number> {
  static v8::Local<v8::Value> to_v8(v8::Local<v8::Context> c, const json::Number& n);
};
template <>
struct ToV8<json::Value> {
  static v8::Local<v8::Value> to_v8(v8::Local<v8::Context> c, const json::Value& v);
};
template <>
struct ToV8<ByteList> {
  static v8::Local<v8::Value> to_v8(v8::Local<v8::Context> c, const ByteList& v);
};
template <>
struct ToV8<OwnedArrayBuffer> {
  static v8::Local<v8::Value> to_v8(v8::Local<v8::Context> c, OwnedArrayBuffer v);
};
template <typename T>
struct ToV8<std::optional<T>> {
  static v8::Local<v8::Value> to_v8(v8::Local<v8::Context> c, std::optional<T> v) {
    if (!v) return v8::Null(c->GetIsolate());
    return ToV8<T>::to_v8(c, std::move(*v));
  }
};

template <>
struct FromV8<std::string> {
  static std::string from_v8(v8::Local<v8::Context> c, v8::Local<v8::Value> v);
};
template <>
struct FromV8<std::optional<uint64_t>> {
  static std::optional<uint64_t> from_v8(v8::Local<v8::Context> c, v8::Local<v8::Value> v);
};
template <>
struct FromV8<double> {
  static double from_v8(v8::Local<v8::Context> c, v8::Local<v8::Value> v);
};
template <>
struct FromV8<Uuid> {
  static Uuid from_v8(v8::Local<v8::Context> c, v8::Local<v8::Value> v);
};
template <>
struct FromV8<Bytes> {
  static Bytes from_v8(v8::Local<v8::Context> c, v8::Local<v8::Value> v);
};
template <>
struct FromV8<std::optional<Bytes>> {
  static std::optional<Bytes> from_v8(v8::Local<v8::Context> c, v8::Local<v8::Value> v);
};
template <>
struct FromV8<Flag> {
  static Flag from_v8(v8::Local<v8::Context> c, v8::Local<v8::Value> v);
};

// The UUID forms `FromV8<Uuid>` takes; none for any other text.
std::optional<Uuid> parse_uuid(std::string_view text);

}  // namespace quorva::isolate
