#pragma once
// Value sizes, nesting and the four limits every value obeys.
//
// Size units (roughly the bytes of a compact encoding): Null 1, Int64 9, Float64 9, Boolean 1,
// String and Bytes their byte length + 2, Array 2 + the elements' sizes, Object 2 + the sum over
// fields of (name length + 1 + value size). Nesting: scalars 0; an array or object 1 + the
// greatest nesting of its direct children, 1 when empty.
//
// Limit errors are `errors::Error`s whose root is `ErrorMetadata` with code BadRequest and the
// tags "TooManyFieldsError", "ArrayTooLong", "TooNestedError" or "ValueTooLargeError". Checks
// run in the order count, size, nesting, and only the first failure is reported.
//
// The routines here are generic over anything with `size()` and `nesting()` (`Sized`), so the
// pending values of the encodings layer (values with a commit-timestamp placeholder) reuse them.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace quorva::value {

inline constexpr size_t MAX_OBJECT_FIELDS = 1024;
inline constexpr size_t MAX_ARRAY_LEN = 8192;
inline constexpr size_t MAX_NESTING = 64;
inline constexpr uint64_t MAX_SYSTEM_SIZE = 32ull << 20;  // 33,554,432 size units

template <typename T>
concept Sized = requires(const T& t) {
  { t.size() } -> std::convertible_to<uint64_t>;
  { t.nesting() } -> std::convertible_to<uint64_t>;
};

// "1000 B", "32 MiB", "32.00 MiB": divide by 1024 while the number is 1024 or more; two decimals
// only when the quotient has a fractional part.
std::string format_size(uint64_t size);

errors::Error too_many_fields_error(size_t count);
errors::Error array_too_long_error(size_t count);
// `nesting` is the nesting the value would have (the children's maximum + 1).
errors::Error too_nested_error(size_t nesting);
errors::Error value_too_large_error(uint64_t size);

// Throws the value size error when `size` exceeds MAX_SYSTEM_SIZE.
inline void check_system_size(uint64_t size) {
  if (size > MAX_SYSTEM_SIZE) throw value_too_large_error(size);
}

// The size and nesting a composite gets from its direct children.
struct CompositeSize {
  uint32_t size;
  uint8_t nesting;
};

// 2 + the elements' sizes. The count limit is checked first, so the sum of children that are
// each within the size limit cannot overflow.
template <typename Range>
uint64_t array_size(const Range& elements) {
  uint64_t total = 2;
  for (const auto& e : elements) {
    total += static_cast<uint64_t>(e.size());
  }
  return total;
}

// 2 + the sum of (name length + 1 + value size) over (name, value) pairs whose name has `size()`.
template <typename Range>
uint64_t object_size(const Range& fields) {
  uint64_t total = 2;
  for (const auto& [name, v] : fields) {
    total += static_cast<uint64_t>(name.size()) + 1 + static_cast<uint64_t>(v.size());
  }
  return total;
}

// Nesting of a composite from its children's nestings; throws `TooNestedError` past 64.
template <typename Range, typename Nesting>
uint8_t composite_nesting(const Range& children, Nesting nesting_of) {
  size_t max = 0;
  for (const auto& c : children) {
    size_t n = nesting_of(c);
    if (n > max) max = n;
  }
  if (max >= MAX_NESTING) throw too_nested_error(max + 1);
  return static_cast<uint8_t>(max + 1);
}

// The array constructor's checks, in order: length, size, nesting.
template <typename Range>
CompositeSize check_array(const Range& elements) {
  size_t count = static_cast<size_t>(std::size(elements));
  if (count > MAX_ARRAY_LEN) throw array_too_long_error(count);
  uint64_t size = array_size(elements);
  check_system_size(size);
  uint8_t nesting = composite_nesting(elements, [](const auto& e) { return e.nesting(); });
  return {static_cast<uint32_t>(size), nesting};
}

// The object constructor's checks, in order: field count, size, nesting.
template <typename Range>
CompositeSize check_object(const Range& fields) {
  size_t count = static_cast<size_t>(std::size(fields));
  if (count > MAX_OBJECT_FIELDS) throw too_many_fields_error(count);
  uint64_t size = object_size(fields);
  check_system_size(size);
  uint8_t nesting = composite_nesting(fields, [](const auto& f) { return f.second.nesting(); });
  return {static_cast<uint32_t>(size), nesting};
}

}  // namespace quorva::value
