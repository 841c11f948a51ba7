#pragma once
// The database timestamp: nanoseconds since the Unix epoch, never above 2^63 - 1 (in 2262).
// Commits, snapshots, reads and document revisions are placed by it.
#include <compare>
#include <cstdint>
#include <ostream>
#include <string>

#include "errors/error_code.h"

namespace quorva::sync_types {

class Timestamp {
 public:
  static constexpr uint64_t kMaxNanos = 9223372036854775807ULL;

  static constexpr Timestamp min() { return Timestamp(0); }
  static constexpr Timestamp max() { return Timestamp(kMaxNanos); }

  // Throws "out of range integral type conversion attempted" for a negative value.
  static Timestamp from_i64(int64_t nanos);
  // Throws "ts {} too large" above 2^63 - 1.
  static Timestamp from_u64(uint64_t nanos);

  constexpr uint64_t nanos() const { return nanos_; }
  // The error model's plain form of a conflicting write's timestamp, and back.
  errors::WriteTimestamp to_write_timestamp() const { return {nanos_}; }
  static Timestamp from_write_timestamp(errors::WriteTimestamp ts) { return from_u64(ts.nanos); }

  friend constexpr auto operator<=>(Timestamp, Timestamp) = default;

  // The count in decimal.
  std::string display() const { return std::to_string(nanos_); }
  // Timestamp(<count>).
  std::string debug_string() const { return "Timestamp(" + display() + ")"; }
  friend std::ostream& operator<<(std::ostream& os, Timestamp t) { return os << t.debug_string(); }

 private:
  constexpr explicit Timestamp(uint64_t nanos) : nanos_(nanos) {}
  uint64_t nanos_;
};

}  // namespace quorva::sync_types
