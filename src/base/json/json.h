#pragma once
// The server's one strict JSON reader and writer.
//
// Reading: `parse()` turns a whole text into a `Value` tree; `Reader` is the pull reader underneath
// it, for callers that read records member by member without building a tree (and that need to
// skip or keep raw unknown members at any depth). Both accept RFC 8259 JSON only: no comments, no
// trailing commas, no "+", "nan" or leading zeros, strings in valid UTF-8 with escapes decoded
// (surrogate pairs joined). Every failure is thrown as an `errors::Error` whose root is a
// `JsonError`, carrying its message, its 1-based line and column and whether it is a syntax, an
// end-of-input or a content ("data") error; it displays as "{} at line {} column {}".
//
// Writing: `Writer` appends compact JSON to a std::string: strings escaped with the standard short
// escapes and "\u001f" (lower-case hex) for other control characters, non-ASCII and "/" written as
// they are; integers as integers; doubles in the shortest form that reads back to the same bits,
// always looking like a float (2.0, 1e16, 1.5e-7, -0.0); non-finite doubles as null.
// `to_string(parse(t))` is canonical and `parse(to_string(v)) == v` for every tree `v`.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error/error.h"

namespace quorva::json {

class Value;

// ---------------------------------------------------------------------------------------------
// Numbers

// How a number literal is held. Integers keep their exact value when it fits 64 bits; everything
// else (a fraction or exponent, "-0", an integer beyond 64 bits) is a double, the nearest one to
// the literal (correctly rounded).
enum class NumberKind : uint8_t {
  kUnsigned,  // an integer literal >= 0 that fits uint64
  kSigned,    // a negative integer literal that fits int64 ("-0" is a float: -0.0)
  kFloat,
};

class Number {
 public:
  Number() = default;
  static Number from_u64(uint64_t v);
  // Non-negative values are held as kUnsigned, as the reader would read them back.
  static Number from_i64(int64_t v);
  static Number from_double(double v);

  NumberKind kind() const { return kind_; }
  bool is_integer() const { return kind_ != NumberKind::kFloat; }
  // Whether the literal that was read had neither fraction nor exponent (true for "-0" and for
  // integers beyond 64 bits too, which are held as floats).
  bool integer_literal() const { return integer_literal_; }
  // The exact integer when it is one and fits the type.
  std::optional<int64_t> as_i64() const;
  std::optional<uint64_t> as_u64() const;
  // The value as a double: exact for floats, the nearest double for integers.
  double as_double() const { return double_; }

  // Same kind and same value; floats compare by their bits (so 0.0 != -0.0).
  friend bool operator==(const Number& a, const Number& b);

 private:
  friend struct ReaderImpl;
  double double_ = 0.0;
  union {
    uint64_t u64_ = 0;
    int64_t i64_;
  };
  NumberKind kind_ = NumberKind::kUnsigned;
  bool integer_literal_ = true;
};

// ---------------------------------------------------------------------------------------------
// The tree

enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

struct Member;
using Array = std::vector<Value>;

// An object: members in insertion order (printing keeps it). Lookups are linear, which is what
// records of a few members want.
class Object {
 public:
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object() = default;
  Object(std::initializer_list<Member> members);

  size_t size() const;
  bool empty() const;
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;
  const Member& operator[](size_t i) const;
  Member& operator[](size_t i);

  // The first member of that name, or null.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Replaces the value of an existing member in place, else appends.
  Value& set(std::string key, Value value);
  // Appends without looking for an existing member of the same name.
  Value& push_back(std::string key, Value value);
  void reserve(size_t n);
  std::vector<Member>& members() { return members_; }
  const std::vector<Member>& members() const { return members_; }

  friend bool operator==(const Object& a, const Object& b);

 private:
  std::vector<Member> members_;
};

class Value {
 public:
  Value() noexcept : kind_(Kind::kNull) {}
  Value(std::nullptr_t) noexcept : kind_(Kind::kNull) {}
  Value(bool b) noexcept : kind_(Kind::kBool) { bool_ = b; }
  Value(Number n) noexcept : kind_(Kind::kNumber) { new (&number_) Number(n); }
  Value(double d) noexcept : Value(Number::from_double(d)) {}
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Value(T v) noexcept
      : Value(std::is_signed_v<T> ? Number::from_i64(static_cast<int64_t>(v))
                                  : Number::from_u64(static_cast<uint64_t>(v))) {}
  Value(std::string s) : kind_(Kind::kString) { new (&string_) std::string(std::move(s)); }
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(const char* s) : Value(std::string(s)) {}
  Value(Array a) : kind_(Kind::kArray) { new (&array_) Array(std::move(a)); }
  Value(Object o);

  Value(const Value& other);
  Value(Value&& other) noexcept : kind_(Kind::kNull) { move_from(std::move(other)); }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept {
    if (kind_ < Kind::kString) {
      // Nothing to free, and `other` cannot live inside a scalar.
      move_from(std::move(other));
      return *this;
    }
    return move_assign_slow(std::move(other));
  }
  ~Value() {
    // Strings, the most common kind to free, are freed inline.
    if (kind_ == Kind::kString) {
      string_.~basic_string();
    } else if (kind_ > Kind::kString) {
      destroy();
    }
  }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_number() const { return kind_ == Kind::kNumber; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_object() const { return kind_ == Kind::kObject; }

  // Accessors panic on the wrong kind: check the kind first.
  bool as_bool() const;
  const Number& as_number() const;
  const std::string& as_string() const;
  std::string& as_string();
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // The member of an object, or null (also when this is not an object).
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  void destroy() noexcept;
  void copy_from(const Value& other);
  void move_from(Value&& other) noexcept;
  Value& move_assign_slow(Value&& other) noexcept;
  friend struct ReaderImpl;

  union {
    bool bool_;
    Number number_;
    std::string string_;
    Array array_;
    Object object_;
  };
  Kind kind_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member& a, const Member& b) {
    return a.key == b.key && a.value == b.value;
  }
};

// Defined here, where Member is complete.
inline size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline const Member& Object::operator[](size_t i) const { return members_[i]; }
inline Member& Object::operator[](size_t i) { return members_[i]; }
inline void Object::reserve(size_t n) { members_.reserve(n); }
inline Value::Value(Object o) : kind_(Kind::kObject) { new (&object_) Object(std::move(o)); }

// Requires this value to be null (destroyed). Inline: vectors of values move them when growing.
__attribute__((always_inline)) inline void Value::move_from(Value&& other) noexcept {
  // Two-way branches rather than a jump table: vectors of values move them in bulk.
  const Kind k = other.kind_;
  if (k < Kind::kString) {
    // Null, a bool or a number: the bytes as they are (a bool shares the number's storage).
    std::memcpy(static_cast<void*>(&number_), static_cast<const void*>(&other.number_), sizeof(Number));
  } else if (k == Kind::kString) {
    new (&string_) std::string(std::move(other.string_));
    other.string_.~basic_string();
  } else if (k == Kind::kArray) {
    new (&array_) Array(std::move(other.array_));
    other.array_.~Array();
  } else {
    new (&object_) Object(std::move(other.object_));
    other.object_.~Object();
  }
  kind_ = k;
  other.kind_ = Kind::kNull;
}

// ---------------------------------------------------------------------------------------------
// Errors

enum class ErrorCategory : uint8_t {
  kSyntax,  // malformed text, nesting too deep, trailing characters
  kEof,     // the text ended inside a value
  kData,    // well-formed JSON of the wrong content (wrong type, missing/duplicate/unknown field)
};

// One step of the path from the root of a document to a failing element.
struct PathSegment {
  enum class Type : uint8_t { kIndex, kName, kUnknown };
  Type type;
  size_t index = 0;
  std::string name;
  friend bool operator==(const PathSegment&, const PathSegment&) = default;
};

// Writes a path: "." when empty; names joined by "." (raw, unescaped), an index as "[n]" right
// after what precedes it, an unknown step as "?". Example: queries[1].path.
std::string write_path(const std::vector<PathSegment>& path);

class JsonError final : public errors::ErrorObjectBase<JsonError> {
 public:
  // line 0 means no position (an error made outside the reader).
  JsonError(ErrorCategory category, std::string message, size_t line = 0, size_t column = 0)
      : category_(category), message_(std::move(message)), line_(line), column_(column) {}

  ErrorCategory category() const { return category_; }
  bool is_data() const { return category_ == ErrorCategory::kData; }
  bool is_syntax() const { return !is_data(); }
  // The reader's own words, without position or path.
  const std::string& message() const { return message_; }
  size_t line() const { return line_; }
  size_t column() const { return column_; }

  // The path to the failing element, once one was recorded (see `at_step` in record.h).
  bool path_recorded() const { return path_recorded_; }
  const std::vector<PathSegment>& path() const { return path_; }
  void record_path(std::vector<PathSegment> path) {
    path_ = std::move(path);
    path_recorded_ = true;
  }

  // "{message} at line {line} column {column}" (the message alone without a position).
  std::string message_with_position() const;
  // The written path, ": ", then `message_with_position()`; the path is left out when it has no
  // index or name step.
  std::string display() const override;

 private:
  ErrorCategory category_;
  std::string message_;
  size_t line_;
  size_t column_;
  bool path_recorded_ = false;
  std::vector<PathSegment> path_;
};

// The JsonError inside an error value, or null.
const JsonError* find_json_error(const errors::Error& e);

// ---------------------------------------------------------------------------------------------
// Reading

struct ReadOptions {
  // The most arrays and objects open at once; opening one more fails with "recursion limit
  // exceeded". Skipped values (`Reader::skip_value`) are not counted.
  size_t max_depth = 127;
  // A key given twice in one object fails with "duplicate field `{}`" (a data error). When false
  // the later value replaces the earlier one in place.
  bool refuse_duplicate_keys = true;
};

// Reads one whole text: one value, optionally surrounded by whitespace.
Value parse(std::string_view text, const ReadOptions& options = {});

// The pull reader. It never copies the input; the caller keeps the text alive while reading.
// Every call that reads a value first skips whitespace. Misuse (e.g. `next_member` outside an
// object) is the caller's bug and is not diagnosed.
class Reader {
 public:
  explicit Reader(std::string_view text, const ReadOptions& options = {});

  // The kind of the next value, without consuming it. Fails with "EOF while parsing a value" at
  // the end of the text and "expected value" on a byte that starts no value.
  Kind peek();

  void read_null();
  bool read_bool();
  Number read_number();
  // The literal text of the number last read by `read_number` (a view into the input).
  std::string_view last_number_text() const { return last_number_; }
  std::string read_string();
  // A view of the decoded string: into the input when it holds no escape, else into `scratch`.
  std::string_view read_string(std::string& scratch);
  // Reads the next value as a tree; its arrays and objects count towards the depth limit on top
  // of those already open.
  Value read_value();
  // Checks and passes over the next value at any depth (the depth limit does not apply) and
  // returns its text.
  std::string_view skip_value();

  // Objects: begin_object(), then while (next_member(key)) { read the value }. next_member reads
  // the name and the ":" and returns false (having consumed the "}") at the end of the object.
  void begin_object();
  bool next_member(std::string& key);
  // Arrays: begin_array(), then while (next_element()) { read the value }.
  void begin_array();
  bool next_element();

  // Only whitespace may follow the value; anything else fails with "trailing characters".
  void finish();

  size_t depth() const { return depth_; }
  // Bytes consumed so far.
  size_t position() const { return static_cast<size_t>(p_ - begin_); }
  std::string_view text() const { return std::string_view(begin_, static_cast<size_t>(end_ - begin_)); }
  const ReadOptions& options() const { return options_; }

  // A content error at the reader's current position (thrown by the record helpers).
  [[noreturn]] void fail_data(std::string message) const;
  // A syntax error at the next non-whitespace byte (e.g. "trailing characters" for an array
  // record with an element too many).
  [[noreturn]] void fail_syntax(std::string message);

 private:
  friend struct ReaderImpl;
  const char* begin_;
  const char* p_;
  const char* end_;
  size_t depth_ = 0;
  bool after_open_ = false;  // just after "{" or "[": no comma expected yet
  std::string_view last_number_;
  ReadOptions options_;
};

// ---------------------------------------------------------------------------------------------
// Writing

// Appends compact JSON to `out`. Commas and colons are placed by the writer: call key() before
// each member's value. Nothing is validated: strings must be UTF-8, keys must stand in objects,
// raw() text must be JSON.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& null();
  Writer& boolean(bool b);
  Writer& int64(int64_t v);
  Writer& uint64(uint64_t v);
  // Non-finite doubles are not JSON: they are written as null.
  Writer& number(double d);
  Writer& number(const Number& n);
  Writer& string(std::string_view s);
  Writer& key(std::string_view k);
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // Embeds text that already is JSON.
  Writer& raw(std::string_view json);
  Writer& value(const Value& v);

  std::string& out() { return out_; }

 private:
  void separate() {
    if (need_comma_) out_.push_back(',');
    need_comma_ = true;
  }
  std::string& out_;
  bool need_comma_ = false;
};

std::string to_string(const Value& v);
// Pretty layout: a non-empty object or array opens on its line, each member or element stands on
// its own line two blanks deeper, the closer at the opening line's indentation; ": " after keys;
// "[]" and "{}" when empty; members in their order.
std::string to_pretty_string(const Value& v);
// The JSON string literal of `s`, quotes included, appended to `out`.
void write_string(std::string& out, std::string_view s);
// The JSON number text of a finite double (shortest round-trip digits, always float-looking).
void write_double(std::string& out, double d);
// The same digits in plain decimal notation, never an exponent (1e21 as 1000000000000000000000.0),
// as used when a value is named in an error message.
void write_double_plain(std::string& out, double d);

}  // namespace quorva::json
