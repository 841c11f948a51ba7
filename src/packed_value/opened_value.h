#pragma once
// Reading a packed value in place: opened views of the values inside a packed buffer.
//
// An opened value is a small view that borrows the packed bytes: it never owns storage, is cheap
// to copy, and is valid only while the buffer it was opened from is alive. Nothing is unpacked
// before it is asked for: a field lookup is a binary search over the map's sorted keys and the
// opening of one value; a walk opens each element as it reaches it.
//
// Opening a value (`detail::open_slot`) reads its FlexBuffers type byte and slot:
//   Null -> Null; Int (and indirect Int) -> Int64, sign-extended from 1, 2, 4 or 8 bytes;
//   Float (and indirect Float) -> Float64 from 4 bytes (widened exactly) or 8 bytes, a 1- or
//   2-byte float is an error; Bool -> Boolean (any non-zero byte is true); String -> String
//   (the bytes must lie in the buffer and be UTF-8); Blob -> Bytes; Map -> Object; every vector
//   type -> Array (elements are checked only when read). UInt and Key values fail with
//   "Unexpected buffer type: UInt" / "Unexpected buffer type: Key". Every slot, offset and
//   length is checked against the buffer's bounds; a violation is an `errors::Error`. Buffers
//   that this system packs never fail; the checks keep damaged bytes from reading out of bounds.
//
// Errors are thrown as `errors::Error`; an expected miss (no such field) is an empty optional.
//
// `OpenedValue` satisfies the sort-key writer's `QuorvaValueType` (value/sorting.h), so
// `write_sort_key(opened, out)` writes exactly the key of the equal owned value.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "value/value.h"

namespace quorva::packed_value {

using value::Kind;

class OpenedValue;

// The bytes of a packed buffer as the reader sees them.
struct PackedBytes {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

namespace detail {
// Opens the value whose slot starts at `slot`, `parent_width` bytes wide, with FlexBuffers packed
// type byte `packed_type`.
OpenedValue open_slot(PackedBytes buf, size_t slot, uint8_t parent_width, uint8_t packed_type);
}  // namespace detail

// Valid UTF-8 text inside the buffer (validated when opened).
class OpenedString {
 public:
  OpenedString() noexcept = default;
  explicit OpenedString(std::string_view text) noexcept : text_(text) {}
  std::string_view as_str() const noexcept { return text_; }
  std::string into_string() const { return std::string(text_); }

 private:
  std::string_view text_;
};

// A FlexBuffers vector of any kind (untyped, typed or fixed-length typed).
class OpenedArray {
 public:
  size_t len() const noexcept { return len_; }
  // Reads and opens element `i` (< len()); throws when it cannot be read or opened.
  OpenedValue get(size_t i) const;
  // Calls `f` with each element in order; the first element that fails to open throws.
  template <typename F>
  void walk(F&& f) const;

 private:
  friend OpenedValue detail::open_slot(PackedBytes, size_t, uint8_t, uint8_t);
  PackedBytes buf_;
  size_t pos_ = 0;  // the first element's slot
  size_t len_ = 0;
  uint8_t width_ = 1;      // of every slot
  uint8_t elem_type_ = 0;  // for typed vectors; 0 for untyped ones (type bytes follow the slots)
};

// A FlexBuffers map: values and a parallel vector of keys in ascending byte order.
class OpenedObject {
 public:
  // The number of entries a walk yields: the stored length, ended early where the keys or the
  // value slots run out of the buffer (only in damaged buffers).
  size_t len() const noexcept { return walk_len_; }
  // Binary search over the keys. Nothing when absent (also when a key entry cannot be followed
  // to its bytes); throws when the entry found cannot be read or opened.
  std::optional<OpenedValue> get(std::string_view name) const;

  // Entry `i` (< len()) of a walk in stored order. A key that cannot be read reads as "" and a
  // value slot that cannot be read as Null; a value of a type that does not open throws.
  std::string_view key_at(size_t i) const noexcept;
  OpenedValue value_at(size_t i) const;
  // Calls `f(name, value)` for each entry in stored order, `name` an `OpenedString`. The value
  // is opened before the key is read.
  template <typename F>
  void walk(F&& f) const;

 private:
  friend OpenedValue detail::open_slot(PackedBytes, size_t, uint8_t, uint8_t);
  PackedBytes buf_;
  size_t values_pos_ = 0;
  size_t len_ = 0;  // stored length
  size_t walk_len_ = 0;
  size_t keys_pos_ = 0;
  uint8_t width_ = 1;
  uint8_t key_width_ = 1;
};

class OpenedValue {
 public:
  // In kind order (value.h), so the index is the kind.
  using Variant = std::variant<std::monostate, int64_t, double, bool, OpenedString,
                               std::span<const uint8_t>, OpenedArray, OpenedObject>;

  OpenedValue() noexcept = default;  // Null
  explicit OpenedValue(Variant v) noexcept : v_(std::move(v)) {}

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  const Variant& variant() const noexcept { return v_; }

  // Accessors of the value's own kind (any other throws std::bad_variant_access).
  int64_t int64() const { return std::get<int64_t>(v_); }
  double float64() const { return std::get<double>(v_); }
  bool boolean() const { return std::get<bool>(v_); }
  const OpenedString& string() const { return std::get<OpenedString>(v_); }
  std::span<const uint8_t> bytes() const { return std::get<std::span<const uint8_t>>(v_); }
  const OpenedArray& array() const { return std::get<OpenedArray>(v_); }
  const OpenedObject& object() const { return std::get<OpenedObject>(v_); }

  // The view the generic value reader walks (`value::ValueView`, value/value_serde.h): text,
  // the element or field count, element `i`, and field `i`'s name and value (the walk's
  // substitutions apply to damaged entries).
  std::string_view str() const { return string().as_str(); }
  size_t len() const { return kind() == Kind::Array ? array().len() : object().len(); }
  OpenedValue element(size_t i) const;
  std::string_view field_name(size_t i) const { return object().key_at(i); }
  OpenedValue field_value(size_t i) const;

  // The owned value's developer form, or "OpenedValue(invalid: {message}" when the conversion
  // fails. Never throws errors::Error.
  std::string debug_string() const;

 private:
  Variant v_;
};

inline OpenedValue OpenedValue::element(size_t i) const { return array().get(i); }
inline OpenedValue OpenedValue::field_value(size_t i) const { return object().value_at(i); }

template <typename F>
void OpenedArray::walk(F&& f) const {
  for (size_t i = 0; i < len_; ++i) f(get(i));
}

template <typename F>
void OpenedObject::walk(F&& f) const {
  for (size_t i = 0; i < walk_len_; ++i) {
    OpenedValue v = value_at(i);
    f(OpenedString(key_at(i)), v);
  }
}

// Opens the root of a packed buffer (the FlexBuffers root trailer: the root's byte width in the
// last byte, its packed type before it, its slot before that). A buffer of 2 bytes or fewer, or
// a bad trailer, is an error.
OpenedValue open_root(std::span<const uint8_t> bytes);

// Converts an opened value into an owned value, rebuilding everything through the checked
// constructors and the field-name rule: strings and bytes are copied, arrays converted element
// by element, object entries in stored order (open the value, parse the key as a field name,
// convert the value; of two equal keys the later value stays). The first failure is thrown with
// its check's own message; nothing partial is returned.
value::QuorvaValue to_value(const OpenedValue& v);
// Opens the buffer's root and converts it.
value::QuorvaValue to_value(std::span<const uint8_t> bytes);

}  // namespace quorva::packed_value
