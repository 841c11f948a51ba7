#pragma once
// The values that travel to and from MySQL: statement parameters and result columns. Text and
// byte strings are both byte strings here; integers keep their signedness; a result column of a
// floating, date or time type arrives as its text (a byte string).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error/error.h"

namespace quorva::mysql {

// Kinds the text form refuses (the persistence never passes them).
struct FloatValue {
  float v;
};
struct DoubleValue {
  double v;
};
struct DateValue {};
struct TimeValue {};

struct Null {};

using Value = std::variant<Null, int64_t, uint64_t, std::string, FloatValue, DoubleValue, DateValue,
                           TimeValue>;
using Params = std::vector<Value>;
using Row = std::vector<Value>;

inline Value bytes_value(std::string s) {
  return Value(std::in_place_type<std::string>, std::move(s));
}
template <typename Range>
Value bytes_value_of(const Range& r) {
  return Value(std::in_place_type<std::string>, std::string(r.begin(), r.end()));
}

// The sum of the byte lengths of the byte-string columns of a row (NULL and numbers count 0).
uint64_t row_bytes(const Row& row);

// Column readers. `bytes_col`: "row[{}] must be Bytes" when the column is missing or not a byte
// string; `maybe_bytes_col`: the same or NULL ("row[{}] must be Bytes or NULL").
std::string bytes_col(const Row& row, size_t col);
std::optional<std::string> maybe_bytes_col(const Row& row, size_t col);
// Integers: a missing column fails with "row[{}]"; another kind with a conversion error.
int64_t i64_col(const Row& row, size_t col);
std::optional<int64_t> maybe_i64_col(const Row& row, size_t col);
std::optional<uint64_t> maybe_u64_col(const Row& row, size_t col);
uint64_t u64_col(const Row& row, size_t col);
bool bool_col(const Row& row, size_t col);

}  // namespace quorva::mysql
