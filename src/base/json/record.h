#pragma once
// Helpers for records read from JSON: the standard failure texts, the wording of a value found
// where another was expected, member-by-member reading of struct records with the standard rules
// (undeclared members skipped, a declared member given twice refused, the first missing required
// member reported after the closing brace), and error paths for request bodies.
//
// Failure texts (data errors):
//   "missing field `{}`", "duplicate field `{}`", "unknown field `{}`, expected {}",
//   "unknown variant `{}`, expected {}", "invalid type: {}, expected {}",
//   "invalid value: {}, expected {}", "invalid length {}, expected {}".
// Expected lists are written "`a`", "`a` or `b`", "one of `a`, `b`, `c`" (and "there are no
// fields" / "there are no variants" for none).
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"

namespace quorva::json {

// ---------------------------------------------------------------------------------------------
// Texts

std::string expected_names(std::span<const std::string_view> names);
inline std::string expected_names(std::initializer_list<std::string_view> names) {
  return expected_names(std::span<const std::string_view>(names.begin(), names.size()));
}

std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);
// `expected` is the list written by expected_names over the declared fields.
std::string unknown_field(std::string_view field, std::string_view expected);
std::string unknown_variant(std::string_view variant, std::string_view expected);
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(size_t length, std::string_view expected);

// How a found null is worded: "unit value" by default, "null" where a caller's format says so.
enum class NullWording : uint8_t { kUnitValue, kNull };

// The wording of a value found: "unit value" (or "null"), "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"abc\"" (quotes, backslashes and control characters escaped),
// "sequence", "map".
std::string describe(const Value& v, NullWording null_wording = NullWording::kUnitValue);
std::string describe_number(const Number& n);
std::string describe_string(std::string_view s);

// A data error without a position, for checks made outside a reader.
[[noreturn]] void fail_data(std::string message);

// ---------------------------------------------------------------------------------------------
// Reading typed members from a Reader. Each reads the next value; a value of another kind fails
// with "invalid type: {wording}, expected {expected}" at the position after that value.

// Reads the next value only to word it (scalars are consumed; arrays and objects are not).
std::string describe_next(Reader& r, NullWording null_wording = NullWording::kUnitValue);

// Consumes a null and returns true, or leaves a non-null value unread and returns false: an
// optional member given as null is absent.
bool read_null_if_present(Reader& r);

std::string read_string(Reader& r, std::string_view expected = "a string");
bool read_bool(Reader& r, std::string_view expected = "a boolean");
double read_f64(Reader& r, std::string_view expected = "f64");
// An integer of the caller's type: a float fails with the type error, an integer outside the
// type's range with "invalid value: integer `{}`, expected {}".
int64_t read_integer(Reader& r, int64_t min, int64_t max, std::string_view expected);
uint64_t read_unsigned(Reader& r, uint64_t max, std::string_view expected);
template <typename T>
T read_int(Reader& r, std::string_view expected) {
  if constexpr (std::is_signed_v<T>) {
    return static_cast<T>(read_integer(r, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                       expected));
  } else {
    return static_cast<T>(read_unsigned(r, std::numeric_limits<T>::max(), expected));
  }
}
// Opens an object or an array, else fails with the type error naming `expected` (e.g.
// "struct Foo", "a sequence", "a map").
void expect_object(Reader& r, std::string_view expected);
void expect_array(Reader& r, std::string_view expected);

// Reads a struct record given as an object, member by member:
//
//   static constexpr std::string_view kFields[] = {"path", "args", "format"};
//   expect_object(r, "struct UdfPostRequest");
//   StructReader s(r, kFields);
//   while (auto f = s.next()) {
//     switch (*f) { case 0: path = read_string(r); break; ... }
//   }
//   s.require(0); s.require(1);   // in declaration order
//
// next() skips undeclared members (their values at any depth), refuses a declared member seen
// before with "duplicate field `{}`" before its value is read, and returns the index of the next
// declared member, whose value the caller must read; nullopt once the "}" is consumed.
class StructReader {
 public:
  // `fields` must outlive the reader. With `deny_unknown`, an undeclared member fails with
  // "unknown field `{}`, expected {}" instead of being skipped.
  StructReader(Reader& r, std::span<const std::string_view> fields, bool deny_unknown = false);

  std::optional<size_t> next();
  // The member name last read (escapes decoded), for paths.
  const std::string& key() const { return key_; }
  bool seen(size_t field) const { return (seen_[field / 64] >> (field % 64)) & 1; }
  // Fails with "missing field `{}`" when the field was not seen.
  void require(size_t field) const;

 private:
  Reader& r_;
  std::span<const std::string_view> fields_;
  bool deny_unknown_;
  std::string key_;
  std::vector<uint64_t> seen_;
};

// ---------------------------------------------------------------------------------------------
// Error paths. A step lives on the stack of the read that handles that element, linked to its
// parent's; the innermost read that sees an error records its own path into the JsonError, and
// outer reads leave it as it is. Being inside an optional member adds no step: pass the parent's.

class PathStep {
 public:
  // The document root (no step).
  PathStep() = default;
  PathStep index(size_t i) const { return PathStep(this, PathSegment::Type::kIndex, i, {}); }
  // `name` must outlive the step (it is copied only when an error is recorded).
  PathStep name(std::string_view n) const { return PathStep(this, PathSegment::Type::kName, 0, n); }
  PathStep unknown() const { return PathStep(this, PathSegment::Type::kUnknown, 0, {}); }

  // The steps from the root to this one.
  std::vector<PathSegment> segments() const;

 private:
  PathStep(const PathStep* parent, PathSegment::Type type, size_t index, std::string_view name)
      : parent_(parent), type_(type), is_root_(false), index_(index), name_(name) {}
  const PathStep* parent_ = nullptr;
  PathSegment::Type type_ = PathSegment::Type::kUnknown;
  bool is_root_ = true;
  size_t index_ = 0;
  std::string_view name_;
};

// Records `step`'s path into a JsonError thrown by `f` unless one was recorded already.
void record_path(errors::Error& e, const PathStep& step);

template <typename F>
decltype(auto) at_step(const PathStep& step, F&& f) {
  try {
    return f();
  } catch (errors::Error& e) {
    record_path(e, step);
    throw;
  }
}

}  // namespace quorva::json
