#pragma once
// The creation time of a document: milliseconds since the Unix epoch as a 64-bit float, assigned
// by the transaction that inserts the document.
//
// Invariant kept by every constructor: the value is finite and its sign bit is clear (so -0.0 is
// refused, +0.0 accepted). Failures are plain errors (internal: a creation time comes from the
// server's own clock or from storage, never straight from a client).
#include <compare>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

#include "sync_types/timestamp.h"

namespace quorva::common::document {

class CreationTime {
 public:
  // "Invalid creation time {}" for infinities and NaN; "Condition failed:
  // `!ts_ms.is_sign_negative()`" when the sign bit is set.
  static CreationTime try_from(double ms);
  // ms = (nanos mod 1e6) as float * 1e-6 + (nanos div 1e6) as float, then the float checks.
  static CreationTime try_from(sync_types::Timestamp ts);

  double value() const noexcept { return ms_; }
  uint64_t bits() const noexcept {
    uint64_t b;
    std::memcpy(&b, &ms_, sizeof b);
    return b;
  }

  // Moves to the next representable double above the current one and returns the previous value.
  // Fails (leaving the value unchanged) when the next value is not a creation time.
  CreationTime increment();

  // The number alone, in the float's developer form ("1700000000000.0").
  std::string debug_string() const;
  // The number in plain decimal form ("1700000000000", "0.5").
  std::string display() const;
  friend std::ostream& operator<<(std::ostream& os, const CreationTime& t) {
    return os << t.debug_string();
  }

  // By bit pattern: the value is never NaN or negative, so this is also numeric order.
  friend bool operator==(const CreationTime& a, const CreationTime& b) noexcept {
    return a.bits() == b.bits();
  }
  friend std::strong_ordering operator<=>(const CreationTime& a, const CreationTime& b) noexcept {
    return a.bits() <=> b.bits();
  }

 private:
  explicit CreationTime(double ms) noexcept : ms_(ms) {}
  double ms_;
};

// The milliseconds of a timestamp, computed as for `CreationTime::try_from`, without any check.
double timestamp_to_ms(sync_types::Timestamp ts);

// A float in plain decimal form: the shortest digits that read back to the same double, never an
// exponent, no fraction for an integral value ("0", "-0", "1.5", "inf", "-inf", "NaN").
std::string plain_float(double f);

}  // namespace quorva::common::document
