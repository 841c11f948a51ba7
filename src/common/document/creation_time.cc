#include "common/document/creation_time.h"

#include <array>
#include <charconv>
#include <cmath>

#include "base/error/error.h"
#include "value/value.h"

namespace quorva::common::document {

std::string plain_float(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
  // The longest fixed form of a double is the smallest subnormal: about 330 characters.
  std::array<char, 400> buf;
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), f, std::chars_format::fixed);
  return std::string(buf.data(), res.ptr);
}

namespace {

// The checks shared by every constructor; `ms` is the candidate value.
void check(double ms) {
  if (!std::isfinite(ms)) throw errors::Error("Invalid creation time " + plain_float(ms));
  if (std::signbit(ms)) throw errors::Error("Condition failed: `!ts_ms.is_sign_negative()`");
}

}  // namespace

CreationTime CreationTime::try_from(double ms) {
  check(ms);
  return CreationTime(ms);
}

double timestamp_to_ms(sync_types::Timestamp ts) {
  uint64_t nanos = ts.nanos();
  return static_cast<double>(nanos % 1'000'000) * 1e-6 + static_cast<double>(nanos / 1'000'000);
}

CreationTime CreationTime::try_from(sync_types::Timestamp ts) {
  return try_from(timestamp_to_ms(ts));
}

CreationTime CreationTime::increment() {
  double next = std::nextafter(ms_, INFINITY);
  check(next);
  CreationTime previous = *this;
  ms_ = next;
  return previous;
}

std::string CreationTime::debug_string() const { return value::format_float(ms_); }
std::string CreationTime::display() const { return plain_float(ms_); }

}  // namespace quorva::common::document
