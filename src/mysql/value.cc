#include "mysql/value.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

namespace quorva::mysql {

namespace {

errors::Error missing(size_t col) { return errors::Error(fmt::format("row[{}]", col)); }

const Value& at(const Row& row, size_t col) {
  if (col >= row.size()) throw missing(col);
  return row[col];
}

const char* kind_name(const Value& v) {
  switch (v.index()) {
    case 0:
      return "NULL";
    case 1:
      return "Int";
    case 2:
      return "UInt";
    case 3:
      return "Bytes";
    case 4:
      return "Float";
    case 5:
      return "Double";
    case 6:
      return "Date";
    default:
      return "Time";
  }
}

errors::Error conversion(const Value& v, std::string_view target) {
  return errors::Error(
      fmt::format("Couldn't convert the value `{}` to a desired type {}", kind_name(v), target));
}

// A text column that holds a number (the text protocol's form of a computed column).
template <typename T>
std::optional<T> parse_number(const std::string& s) {
  T out{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return out;
}

int64_t to_i64(const Value& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  if (auto* u = std::get_if<uint64_t>(&v)) {
    if (*u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) throw conversion(v, "i64");
    return static_cast<int64_t>(*u);
  }
  if (auto* s = std::get_if<std::string>(&v)) {
    if (auto n = parse_number<int64_t>(*s)) return *n;
  }
  throw conversion(v, "i64");
}

uint64_t to_u64(const Value& v) {
  if (auto* u = std::get_if<uint64_t>(&v)) return *u;
  if (auto* i = std::get_if<int64_t>(&v)) {
    if (*i < 0) throw conversion(v, "u64");
    return static_cast<uint64_t>(*i);
  }
  if (auto* s = std::get_if<std::string>(&v)) {
    if (auto n = parse_number<uint64_t>(*s)) return *n;
  }
  throw conversion(v, "u64");
}

}  // namespace

uint64_t row_bytes(const Row& row) {
  uint64_t n = 0;
  for (const auto& v : row) {
    if (auto* s = std::get_if<std::string>(&v)) n += s->size();
  }
  return n;
}

std::string bytes_col(const Row& row, size_t col) {
  if (col < row.size()) {
    if (auto* s = std::get_if<std::string>(&row[col])) return *s;
  }
  throw errors::Error(fmt::format("row[{}] must be Bytes", col));
}

std::optional<std::string> maybe_bytes_col(const Row& row, size_t col) {
  if (col < row.size()) {
    if (auto* s = std::get_if<std::string>(&row[col])) return *s;
    if (std::holds_alternative<Null>(row[col])) return std::nullopt;
  }
  throw errors::Error(fmt::format("row[{}] must be Bytes or NULL", col));
}

int64_t i64_col(const Row& row, size_t col) {
  const Value& v = at(row, col);
  if (std::holds_alternative<Null>(v)) throw conversion(v, "i64");
  return to_i64(v);
}

std::optional<int64_t> maybe_i64_col(const Row& row, size_t col) {
  const Value& v = at(row, col);
  if (std::holds_alternative<Null>(v)) return std::nullopt;
  return to_i64(v);
}

uint64_t u64_col(const Row& row, size_t col) {
  const Value& v = at(row, col);
  if (std::holds_alternative<Null>(v)) throw conversion(v, "u64");
  return to_u64(v);
}

std::optional<uint64_t> maybe_u64_col(const Row& row, size_t col) {
  const Value& v = at(row, col);
  if (std::holds_alternative<Null>(v)) return std::nullopt;
  return to_u64(v);
}

bool bool_col(const Row& row, size_t col) {
  const Value& v = at(row, col);
  if (std::holds_alternative<Null>(v)) throw conversion(v, "bool");
  int64_t n = to_i64(v);
  if (n != 0 && n != 1) throw conversion(v, "bool");
  return n == 1;
}

}  // namespace quorva::mysql
