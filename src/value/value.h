#pragma once
// The document value: the one data type of the database (document bodies, fields, function
// arguments and results, index key components, query literals).
//
// `QuorvaValue` is a tagged union of eight kinds, in kind order:
//   Null < Int64 < Float64 < Boolean < String < Bytes < Array < Object.
// Values of different kinds order by kind alone; within a kind:
//   - Int64: numerically;
//   - Float64: by bit pattern, so -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN and two
//     floats are equal exactly when their bits are (every NaN payload is a distinct value);
//   - Boolean: false < true;
//   - String, Bytes: bytes as unsigned, the shorter prefix first;
//   - Array: element by element, the shorter prefix first;
//   - Object: field by field in ascending name order, name bytes before value.
// Equality is that order's equality; every pair of values is ordered.
//
// Storage: strings, bytes, arrays and objects keep their contents in immutable reference-counted
// payloads, so copying a value is cheap and a copy can never observe a change (there is no change:
// a "changed" composite is a new value built through the checked constructors). A value can be
// read from any number of threads at once and moved between threads.
//
// Checked payloads: `QuorvaString` and `QuorvaBytes` hold text or bytes whose length + 2 is at
// most 32 MiB; `QuorvaArray` holds at most 8192 elements and `QuorvaObject` at most 1024 fields,
// each with a cached `size` (size units, value/size.h) and `nesting` (at most 64). The only way to
// build them is through `try_from`, which throws the limit errors of value/size.h (BadRequest).
// Objects keep their fields sorted by ascending name bytes, one field per name.
//
// Printed forms: `display()` is the user-facing form written into messages; `debug_string()` is
// the developer form for logs and assertions. Floats print as the shortest text that reads back
// to the same bits: exponent form ("1e16", "1.5e-7") at magnitude >= 1e16 or non-zero below
// 1e-4, else plain with at least one decimal ("1.0", "0.0001"); "NaN", "inf", "-inf", "-0.0".
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "value/field_name.h"
#include "value/rc.h"
#include "value/size.h"

namespace quorva::value {

enum class Kind : uint8_t { Null, Int64, Float64, Boolean, String, Bytes, Array, Object };
// "Null", "Int64", "Float64", "Boolean", "String", "Bytes", "Array", "Object".
std::string_view kind_name(Kind kind);

class QuorvaValue;

// UTF-8 text whose byte length + 2 is within the size limit.
class QuorvaString {
 public:
  QuorvaString() noexcept = default;  // the empty text
  // Throws ValueTooLargeError when the length + 2 exceeds 32 MiB.
  static QuorvaString try_from(std::string text);
  static QuorvaString try_from(std::string_view text);
  static QuorvaString try_from(const char* text) { return try_from(std::string_view(text)); }

  std::string_view as_str() const noexcept { return rep_ ? rep_->text : std::string_view(); }
  size_t len() const noexcept { return as_str().size(); }
  uint64_t size() const noexcept { return len() + 2; }
  uint64_t nesting() const noexcept { return 0; }

  std::string to_string() const { return std::string(as_str()); }
  // Display: the bare text. Developer form: the quoted text.
  std::string display() const { return to_string(); }
  std::string debug_string() const;

  friend bool operator==(const QuorvaString& a, const QuorvaString& b) noexcept {
    return a.rep_.get() == b.rep_.get() || a.as_str() == b.as_str();
  }
  friend std::strong_ordering operator<=>(const QuorvaString& a, const QuorvaString& b) noexcept {
    return a.as_str().compare(b.as_str()) <=> 0;
  }
  friend std::ostream& operator<<(std::ostream& os, const QuorvaString& s) {
    return os << s.as_str();
  }

 private:
  // One allocation per string: the text follows the header in the same block, except that a long
  // owned string is adopted as it is rather than copied. `text` views whichever holds it; either
  // way a NUL byte follows the text, as it does in a std::string.
  struct Rep : detail::RcHeader {
    std::string_view text;
    std::string owned;
    static void destroy(Rep* rep) noexcept;
  };
  static QuorvaString make(std::string_view text);
  detail::Rc<Rep> rep_;
};

// A byte string whose length + 2 is within the size limit.
class QuorvaBytes {
 public:
  QuorvaBytes() noexcept = default;  // no bytes
  static QuorvaBytes try_from(std::vector<uint8_t> bytes);
  static QuorvaBytes try_from(std::span<const uint8_t> bytes) {
    return try_from(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  }

  std::span<const uint8_t> as_span() const noexcept {
    return rep_ ? std::span<const uint8_t>(rep_->bytes) : std::span<const uint8_t>();
  }
  size_t len() const noexcept { return as_span().size(); }
  uint64_t size() const noexcept { return len() + 2; }
  uint64_t nesting() const noexcept { return 0; }
  std::vector<uint8_t> to_vec() const { return {as_span().begin(), as_span().end()}; }

  // Display: b"<standard base64>". Developer form: QuorvaBytes([0, 255]).
  std::string display() const;
  std::string debug_string() const;

  friend bool operator==(const QuorvaBytes& a, const QuorvaBytes& b) noexcept;
  friend std::strong_ordering operator<=>(const QuorvaBytes& a, const QuorvaBytes& b) noexcept;
  friend std::ostream& operator<<(std::ostream& os, const QuorvaBytes& b) {
    return os << b.display();
  }

 private:
  struct Rep : detail::RcHeader {
    std::vector<uint8_t> bytes;
  };
  detail::Rc<Rep> rep_;
};

// At most 8192 values, with cached size and nesting.
class QuorvaArray {
 public:
  QuorvaArray() noexcept = default;  // the empty array: size 2, nesting 1
  static QuorvaArray empty() noexcept { return {}; }
  // Checks, in order: length (ArrayTooLong), size (ValueTooLargeError), nesting (TooNestedError).
  // Spare capacity of `elements` is released.
  static QuorvaArray try_from(std::vector<QuorvaValue> elements);

  // The elements in order, by reference (the array walk).
  std::span<const QuorvaValue> elements() const noexcept;
  std::span<const QuorvaValue> walk() const noexcept { return elements(); }
  const QuorvaValue* begin() const noexcept;
  const QuorvaValue* end() const noexcept;
  const QuorvaValue& operator[](size_t i) const noexcept;  // defined after QuorvaValue
  size_t len() const noexcept { return elements().size(); }
  bool is_empty() const noexcept { return len() == 0; }
  uint64_t size() const noexcept;
  uint64_t nesting() const noexcept;
  // The elements as a list (moved out when this is the only reference, copied otherwise).
  std::vector<QuorvaValue> into_vec() &&;

  // "[1, "a"]". Developer form: the elements' developer forms in square brackets.
  std::string display() const;
  std::string debug_string() const;

  friend bool operator==(const QuorvaArray& a, const QuorvaArray& b) noexcept;
  friend std::strong_ordering operator<=>(const QuorvaArray& a, const QuorvaArray& b) noexcept;
  friend std::ostream& operator<<(std::ostream& os, const QuorvaArray& a) {
    return os << a.display();
  }

 private:
  struct Rep;
  detail::Rc<Rep> rep_;
};

// One field of an object.
using Field = std::pair<FieldName, QuorvaValue>;
// An ordered field map (ascending name bytes); the input of the object constructor.
using FieldMap = std::map<FieldName, QuorvaValue, std::less<>>;

// At most 1024 fields in ascending name order, with cached size and nesting.
class QuorvaObject {
 public:
  QuorvaObject() noexcept = default;  // the empty object: size 2, nesting 1
  static QuorvaObject empty() noexcept { return {}; }
  // Checks, in order: field count (TooManyFieldsError), size (ValueTooLargeError), nesting
  // (TooNestedError).
  static QuorvaObject try_from(FieldMap fields);
  // For fields already in strictly ascending name order (as decoders of stored forms produce);
  // the same checks, and a plain error when the order is broken or a name repeats.
  static QuorvaObject try_from_sorted(std::vector<Field> fields);

  // The fields in ascending name order.
  std::span<const Field> fields() const noexcept;
  const Field* begin() const noexcept;
  const Field* end() const noexcept;
  size_t len() const noexcept { return fields().size(); }
  bool is_empty() const noexcept { return len() == 0; }
  uint64_t size() const noexcept;
  uint64_t nesting() const noexcept;

  // The value of a field, or null.
  const QuorvaValue* get(std::string_view name) const noexcept;
  bool contains(std::string_view name) const noexcept { return get(name) != nullptr; }
  // The value at `path` (each name after the first looked up in the object found so far; arrays
  // are never entered), or null.
  const QuorvaValue* get_path(const FieldPath& path) const noexcept;

  // A new object with `name` set to `value` (replacing an earlier field of that name); all limits
  // are checked again.
  QuorvaObject insert(FieldName name, QuorvaValue value) const;
  // Without the fields whose name starts with "_".
  QuorvaObject filter_system_fields() const;

  // The fields taken out (moved when this is the only reference, copied otherwise).
  FieldMap into_map() &&;
  std::vector<Field> into_fields() &&;

  // "{a: 1, b: "x"}". Developer form: QuorvaObject { nesting: d, size: s, fields: {"a": ...} }.
  std::string display() const;
  std::string debug_string() const;

  friend bool operator==(const QuorvaObject& a, const QuorvaObject& b) noexcept;
  friend std::strong_ordering operator<=>(const QuorvaObject& a, const QuorvaObject& b) noexcept;
  friend std::ostream& operator<<(std::ostream& os, const QuorvaObject& o) {
    return os << o.display();
  }

 private:
  // The checks and the build, for fields known to be in strictly ascending order.
  static QuorvaObject build(std::vector<Field> fields);
  struct Rep;
  detail::Rc<Rep> rep_;
};

class QuorvaValue {
 public:
  using Variant = std::variant<std::monostate, int64_t, double, bool, QuorvaString, QuorvaBytes,
                               QuorvaArray, QuorvaObject>;

  QuorvaValue() noexcept = default;  // Null
  QuorvaValue(QuorvaString s) noexcept : v_(std::move(s)) {}  // NOLINT(google-explicit-constructor)
  QuorvaValue(QuorvaBytes b) noexcept : v_(std::move(b)) {}   // NOLINT(google-explicit-constructor)
  QuorvaValue(QuorvaArray a) noexcept : v_(std::move(a)) {}   // NOLINT(google-explicit-constructor)
  QuorvaValue(QuorvaObject o) noexcept : v_(std::move(o)) {}  // NOLINT(google-explicit-constructor)

  static QuorvaValue null() noexcept { return {}; }
  static QuorvaValue int64(int64_t i) noexcept { return QuorvaValue(Variant(std::in_place_index<1>, i)); }
  static QuorvaValue float64(double f) noexcept { return QuorvaValue(Variant(std::in_place_index<2>, f)); }
  static QuorvaValue boolean(bool b) noexcept { return QuorvaValue(Variant(std::in_place_index<3>, b)); }
  // The checked conversions; each throws its constructor's limit errors.
  static QuorvaValue string(std::string text) { return QuorvaString::try_from(std::move(text)); }
  static QuorvaValue string(std::string_view text) { return QuorvaString::try_from(text); }
  static QuorvaValue string(const char* text) { return QuorvaString::try_from(text); }
  // Absent: Null; present: a String.
  static QuorvaValue optional_string(std::optional<std::string> text);
  static QuorvaValue bytes(std::vector<uint8_t> bytes) { return QuorvaBytes::try_from(std::move(bytes)); }
  static QuorvaValue array(std::vector<QuorvaValue> elements) {
    return QuorvaArray::try_from(std::move(elements));
  }
  static QuorvaValue object(FieldMap fields) { return QuorvaObject::try_from(std::move(fields)); }
  // A String of the name's text (always within the limits).
  static QuorvaValue from_field_name(const FieldName& name);
  // A String of the dotted path.
  static QuorvaValue from_field_path(const FieldPath& path);
  // An Array of such strings, in list order.
  static QuorvaValue from_field_paths(const std::vector<FieldPath>& paths);

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }

  // Typed access without conversion: nothing (or null) for another kind.
  std::optional<int64_t> as_int64() const noexcept {
    if (auto* p = std::get_if<int64_t>(&v_)) return *p;
    return std::nullopt;
  }
  std::optional<double> as_float64() const noexcept {
    if (auto* p = std::get_if<double>(&v_)) return *p;
    return std::nullopt;
  }
  std::optional<bool> as_boolean() const noexcept {
    if (auto* p = std::get_if<bool>(&v_)) return *p;
    return std::nullopt;
  }
  const QuorvaString* as_string() const noexcept { return std::get_if<QuorvaString>(&v_); }
  const QuorvaBytes* as_bytes() const noexcept { return std::get_if<QuorvaBytes>(&v_); }
  const QuorvaArray* as_array() const noexcept { return std::get_if<QuorvaArray>(&v_); }
  const QuorvaObject* as_object() const noexcept { return std::get_if<QuorvaObject>(&v_); }
  const Variant& variant() const noexcept { return v_; }

  // Conversions out of a value; plain errors for another kind: "Value must be an integer"
  // (a Float64 is not converted), "Value must be a string", "Value must be an Object".
  int64_t into_int64() const;
  std::string into_string() const;
  QuorvaObject into_object() const;

  uint64_t size() const noexcept;
  uint64_t nesting() const noexcept;

  std::string display() const;
  std::string debug_string() const;
  void append_display(std::string& out) const;
  void append_debug(std::string& out) const;

  friend std::strong_ordering cmp(const QuorvaValue& a, const QuorvaValue& b) noexcept;
  friend std::strong_ordering operator<=>(const QuorvaValue& a, const QuorvaValue& b) noexcept {
    return cmp(a, b);
  }
  friend bool operator==(const QuorvaValue& a, const QuorvaValue& b) noexcept;
  friend std::ostream& operator<<(std::ostream& os, const QuorvaValue& v) {
    return os << v.display();
  }

 private:
  explicit QuorvaValue(Variant v) noexcept : v_(std::move(v)) {}
  Variant v_;
};

std::strong_ordering cmp(const QuorvaValue& a, const QuorvaValue& b) noexcept;

struct QuorvaArray::Rep : detail::RcHeader {
  std::vector<QuorvaValue> elements;
  uint32_t size = 2;
  uint8_t nesting = 1;
};

struct QuorvaObject::Rep : detail::RcHeader {
  std::vector<Field> fields;
  uint32_t size = 2;
  uint8_t nesting = 1;
};

inline std::span<const QuorvaValue> QuorvaArray::elements() const noexcept {
  return rep_ ? std::span<const QuorvaValue>(rep_->elements) : std::span<const QuorvaValue>();
}
inline const QuorvaValue* QuorvaArray::begin() const noexcept { return elements().data(); }
inline const QuorvaValue* QuorvaArray::end() const noexcept { return begin() + len(); }
inline const Field* QuorvaObject::begin() const noexcept { return fields().data(); }
inline const Field* QuorvaObject::end() const noexcept { return begin() + len(); }
inline uint64_t QuorvaArray::size() const noexcept { return rep_ ? rep_->size : 2; }
inline uint64_t QuorvaArray::nesting() const noexcept { return rep_ ? rep_->nesting : 1; }
inline std::span<const Field> QuorvaObject::fields() const noexcept {
  return rep_ ? std::span<const Field>(rep_->fields) : std::span<const Field>();
}
inline uint64_t QuorvaObject::size() const noexcept { return rep_ ? rep_->size : 2; }
inline uint64_t QuorvaObject::nesting() const noexcept { return rep_ ? rep_->nesting : 1; }

// The float form shared by the display and developer forms.
std::string format_float(double f);
void append_float(std::string& out, double f);

// Writes `open`, the items separated by ", ", then `close` (the bracketed display forms).
template <typename Range, typename WriteItem>
void display_composite(std::string& out, std::string_view open, std::string_view close,
                       const Range& items, WriteItem write_item) {
  out += open;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    write_item(out, item);
  }
  out += close;
}

// Needs the complete QuorvaValue (clang refuses indexing a span of an incomplete type).
inline const QuorvaValue& QuorvaArray::operator[](size_t i) const noexcept { return elements()[i]; }

}  // namespace quorva::value
