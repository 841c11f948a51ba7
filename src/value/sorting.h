#pragma once
// Index sort keys: the byte string of a value whose unsigned lexicographic order (a prefix sorts
// first) is exactly the value order of value.h, so indexes can live in any store that orders
// plain byte strings. Keys are also self-delimiting and decodable, so the same bytes serve as a
// compact binary form of a whole value.
//
// Layout: a tag byte, then a payload the tag determines.
//   03 Null
//   04..07 negative Int64 in 8, 4, 2, 1 bytes; 08 zero; 09..0C positive Int64 in 1, 2, 4, 8 bytes
//          (the narrowest width, big-endian two's complement, so wider means larger magnitude)
//   0D Float64: the bits with the sign bit set when clear, all bits inverted when set, big-endian
//   0E false, 0F true
//   10 String, 11 Bytes: the bytes with every 00 written as 00 FF, ended by a lone 00
//   12 Array: the elements' keys, then 00
//   15 Object: per field in ascending name order the escaped name (the empty name is 00 FF), then
//      the value's key; then 00
//   01 stands for an absent value in a list of optional values (an index key); 00 and FF are
//   never tags.
// Properties: key order == value order; equal keys <=> equal values (-0.0 and +0.0, and NaNs
// with different payloads, stay distinct); no key is a proper prefix of another;
// decode(key(v)) == v.
//
// Writers append to a caller's buffer and allocate nothing else, so one buffer can be reused
// across many keys. Decoding errors are `errors::Error`s thrown by the reader.
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "value/value.h"

namespace quorva::value {

// The growable buffer keys are appended to.
using SortKeyBuffer = std::vector<uint8_t>;

namespace sort_tag {
inline constexpr uint8_t kEnd = 0x00;  // ends escaped bytes, arrays and objects
inline constexpr uint8_t kAbsent = 0x01;
inline constexpr uint8_t kNull = 0x03;
inline constexpr uint8_t kNegInt8 = 0x04;  // -2^63 .. -2^31-1
inline constexpr uint8_t kNegInt1 = 0x07;  // -128 .. -1
inline constexpr uint8_t kZero = 0x08;
inline constexpr uint8_t kPosInt1 = 0x09;  // 1 .. 127
inline constexpr uint8_t kPosInt8 = 0x0C;  // 2^31 .. 2^63-1
inline constexpr uint8_t kFloat64 = 0x0D;
inline constexpr uint8_t kFalse = 0x0E;
inline constexpr uint8_t kTrue = 0x0F;
inline constexpr uint8_t kString = 0x10;
inline constexpr uint8_t kBytes = 0x11;
inline constexpr uint8_t kArray = 0x12;
inline constexpr uint8_t kObject = 0x15;
inline constexpr uint8_t kEscape = 0xFF;
}  // namespace sort_tag

// ---------------------------------------------------------------------------------------------
// Writing

// Appends the tag and the narrowest big-endian payload of a non-zero integer (zero is the lone
// tag 08, written by the caller).
void write_tagged_int(int64_t value, SortKeyBuffer& out);

// Appends `bytes` with every 00 escaped as 00 FF, then the terminating 00.
void write_escaped_bytes(std::span<const uint8_t> bytes, SortKeyBuffer& out);
inline void write_escaped_bytes(std::string_view text, SortKeyBuffer& out) {
  write_escaped_bytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), out);
}

// The key bits of a double: sign bit set for non-negative bit patterns, all bits inverted for
// negative ones; compared as unsigned numbers they give the value order of floats.
constexpr uint64_t float64_key_bits(uint64_t bits) {
  return (bits >> 63) ? ~bits : (bits | (uint64_t{1} << 63));
}
constexpr uint64_t float64_bits_from_key(uint64_t key) {
  return (key >> 63) ? (key & ~(uint64_t{1} << 63)) : ~key;
}

// The walker views: what the key writer reads of a value, so that owned values and other
// representations (a packed value read in place) write identical keys through one routine.
//
// A `QuorvaStringWalker` gives its text through `as_str()` (`QuorvaString` and `FieldName` are
// ones). A `QuorvaArrayWalker` has `walk(f)`, calling `f` with each element's view in order. A
// `QuorvaValueType` is a value seen by kind: `kind()`, then the accessor for that kind:
// `int64()`, `float64()`, `boolean()`, `string()` (a string walker), `bytes()` (a byte span),
// `array()` (an array walker) and `object()`, whose `walk(f)` calls `f(name, value view)` for
// each field in ascending name order, the name being a string walker. A view that reads its
// value lazily reports a failure by throwing; the writer stops, and what it had appended stays in
// the buffer for the caller to discard.
template <typename S>
concept QuorvaStringWalker = requires(const S& s) {
  { s.as_str() } -> std::convertible_to<std::string_view>;
};

template <typename V>
concept QuorvaValueType = requires(const V& v) {
  { v.kind() } -> std::same_as<Kind>;
  { v.int64() } -> std::convertible_to<int64_t>;
  { v.float64() } -> std::convertible_to<double>;
  { v.boolean() } -> std::convertible_to<bool>;
  { v.string() } -> QuorvaStringWalker;
  { v.bytes() } -> std::convertible_to<std::span<const uint8_t>>;
  v.array();
  v.object();
};

// The view of an owned value. Accessors other than the one for the value's kind must not be
// called.
class OwnedValueView {
 public:
  explicit OwnedValueView(const QuorvaValue& v) noexcept : v_(&v) {}

  class ArrayWalker {
   public:
    explicit ArrayWalker(const QuorvaArray& a) noexcept : a_(&a) {}
    template <typename F>
    void walk(F&& f) const {
      for (const QuorvaValue& e : a_->walk()) f(OwnedValueView(e));
    }

   private:
    const QuorvaArray* a_;
  };

  class ObjectWalker {
   public:
    explicit ObjectWalker(const QuorvaObject& o) noexcept : o_(&o) {}
    template <typename F>
    void walk(F&& f) const {
      for (const auto& [name, value] : o_->fields()) f(name, OwnedValueView(value));
    }

   private:
    const QuorvaObject* o_;
  };

  Kind kind() const noexcept { return v_->kind(); }
  int64_t int64() const noexcept { return std::get<int64_t>(v_->variant()); }
  double float64() const noexcept { return std::get<double>(v_->variant()); }
  bool boolean() const noexcept { return std::get<bool>(v_->variant()); }
  const QuorvaString& string() const noexcept { return std::get<QuorvaString>(v_->variant()); }
  std::span<const uint8_t> bytes() const noexcept {
    return std::get<QuorvaBytes>(v_->variant()).as_span();
  }
  ArrayWalker array() const noexcept { return ArrayWalker(std::get<QuorvaArray>(v_->variant())); }
  ObjectWalker object() const noexcept {
    return ObjectWalker(std::get<QuorvaObject>(v_->variant()));
  }

 private:
  const QuorvaValue* v_;
};

static_assert(QuorvaValueType<OwnedValueView>);

// Appends the key of the value that `v` views.
template <QuorvaValueType V>
void write_sort_key(const V& v, SortKeyBuffer& out) {
  switch (v.kind()) {
    case Kind::Null:
      out.push_back(sort_tag::kNull);
      return;
    case Kind::Int64: {
      int64_t i = v.int64();
      if (i == 0) {
        out.push_back(sort_tag::kZero);
      } else {
        write_tagged_int(i, out);
      }
      return;
    }
    case Kind::Float64: {
      double f = v.float64();
      uint64_t bits;
      std::memcpy(&bits, &f, sizeof bits);
      uint64_t key = float64_key_bits(bits);
      size_t at = out.size();
      out.resize(at + 9);
      out[at] = sort_tag::kFloat64;
      for (size_t i = 0; i < 8; ++i) out[at + 1 + i] = static_cast<uint8_t>(key >> (56 - 8 * i));
      return;
    }
    case Kind::Boolean:
      out.push_back(v.boolean() ? sort_tag::kTrue : sort_tag::kFalse);
      return;
    case Kind::String:
      out.push_back(sort_tag::kString);
      write_escaped_bytes(std::string_view(v.string().as_str()), out);
      return;
    case Kind::Bytes:
      out.push_back(sort_tag::kBytes);
      write_escaped_bytes(std::span<const uint8_t>(v.bytes()), out);
      return;
    case Kind::Array:
      out.push_back(sort_tag::kArray);
      v.array().walk([&out](const auto& element) { write_sort_key(element, out); });
      out.push_back(sort_tag::kEnd);
      return;
    case Kind::Object:
      out.push_back(sort_tag::kObject);
      v.object().walk([&out](const auto& name, const auto& value) {
        std::string_view text = name.as_str();
        write_escaped_bytes(text, out);
        // The empty name reads 00 FF, so a field never starts with the object's lone 00 end.
        if (text.empty()) out.push_back(sort_tag::kEscape);
        write_sort_key(value, out);
      });
      out.push_back(sort_tag::kEnd);
      return;
  }
}

// Appends the key of an owned value.
void write_sort_key(const QuorvaValue& v, SortKeyBuffer& out);

// A new buffer holding the key of `v`.
SortKeyBuffer sort_key(const QuorvaValue& v);

// The key of a list of optional values (an index key): each member's key, or 01 for an absent
// member, end to end. `write_values_sort_key` appends it to a reusable buffer.
void write_values_sort_key(std::span<const std::optional<QuorvaValue>> values, SortKeyBuffer& out);
SortKeyBuffer values_to_bytes(std::span<const std::optional<QuorvaValue>> values);

// ---------------------------------------------------------------------------------------------
// Reading

// A cursor over a byte slice; taking bytes advances it.
class SortKeyReader {
 public:
  explicit SortKeyReader(std::span<const uint8_t> bytes) noexcept : bytes_(bytes) {}

  size_t remaining() const noexcept { return bytes_.size() - pos_; }
  bool at_end() const noexcept { return pos_ == bytes_.size(); }
  // Bytes taken so far.
  size_t position() const noexcept { return pos_; }
  // The bytes not yet taken.
  std::span<const uint8_t> rest() const noexcept { return bytes_.subspan(pos_); }
  std::optional<uint8_t> peek() const noexcept {
    return at_end() ? std::nullopt : std::optional<uint8_t>(bytes_[pos_]);
  }

  // Takes `n` bytes; throws the short-input error when fewer remain.
  std::span<const uint8_t> take(size_t n);
  uint8_t take_byte() { return take(1)[0]; }
  // Takes `n` bytes already known to be there.
  void skip(size_t n) noexcept { pos_ += n; }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// Reads one value from the front of `r`, leaving `r` just after its last byte (bytes behind it
// are left to the caller). Throws on malformed input: a missing tag or payload, an unknown tag,
// a non-canonical integer, unterminated escaped bytes, text that is not UTF-8, a field name that
// breaks the field-name rule, a repeated field name, or a value beyond the value limits. Input
// nested deeper than the nesting limit is refused as soon as the limit is passed, so untrusted
// bytes cannot drive the reader's recursion. On error the reader's position is unspecified.
QuorvaValue read_sort_key(SortKeyReader& r);

// Reads the payload of an integer tag (04..0C) and checks that the encoder would have chosen that
// tag for the number ("non-canonical tagged int {} with tag {}" otherwise).
int64_t read_tagged_int(uint8_t tag, SortKeyReader& r);

// Reads escaped bytes up to and including their terminator and returns them unescaped.
std::vector<uint8_t> read_escaped_bytes(SortKeyReader& r);

// ---------------------------------------------------------------------------------------------

// A double ordered and compared by the value order of floats (by bit pattern: -0.0 < +0.0, and a
// NaN equals only a NaN with the same bits); the form in which schema validators keep their
// Float64 literals.
class TotalOrdF64 {
 public:
  constexpr TotalOrdF64() noexcept = default;
  explicit TotalOrdF64(double f) noexcept : f_(f) {}

  double get() const noexcept { return f_; }
  uint64_t bits() const noexcept {
    uint64_t b;
    std::memcpy(&b, &f_, sizeof b);
    return b;
  }

  // TotalOrdF64(1.0)
  std::string debug_string() const;

  friend bool operator==(const TotalOrdF64& a, const TotalOrdF64& b) noexcept {
    return a.bits() == b.bits();
  }
  friend std::strong_ordering operator<=>(const TotalOrdF64& a, const TotalOrdF64& b) noexcept {
    return float64_key_bits(a.bits()) <=> float64_key_bits(b.bits());
  }

 private:
  double f_ = 0.0;
};

}  // namespace quorva::value

template <>
struct std::hash<quorva::value::TotalOrdF64> {
  size_t operator()(const quorva::value::TotalOrdF64& f) const noexcept {
    return std::hash<uint64_t>()(f.bits());
  }
};
