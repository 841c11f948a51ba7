#pragma once
// The database timestamp: nanoseconds since the Unix epoch, never above 2^63 - 1 (in 2262).
// Commits, snapshots, reads and document revisions are placed by it.
//
// Every failure is a plain `errors::Error` (no error metadata): callers that report one to a
// user attach their own code and tag.
#include <chrono>
#include <compare>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "errors/error_code.h"
#include "sync_types/duration.h"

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

  // From a wall-clock time of any precision. Throws "SystemTime before 1970" (before the epoch),
  // "SystemTime past 2262" (a nanosecond count beyond 64 unsigned bits, after 2554) or
  // "ts {} too large" (from 2262 on).
  template <class D>
  static Timestamp from_system_time(std::chrono::time_point<std::chrono::system_clock, D> t) {
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    auto sub = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
    return from_unix_nanos(static_cast<__int128>(secs.time_since_epoch().count()) * 1'000'000'000 +
                           sub);
  }
  // The epoch plus the count (always representable: the clock ends in 2262 too).
  std::chrono::system_clock::time_point to_system_time() const;

  // A JSON number holding an integer in [0, 2^63 - 1]. A negative integer throws the integer
  // range error; anything else (floats, larger integers, non-numbers) "value is not timestamp".
  static Timestamp from_json(const json::Value& v);
  // The count as a JSON integer.
  json::Value to_json() const { return json::Value(nanos_); }

  constexpr uint64_t nanos() const { return nanos_; }
  // The error model's plain form of a conflicting write's timestamp, and back.
  errors::WriteTimestamp to_write_timestamp() const { return {nanos_}; }
  static Timestamp from_write_timestamp(errors::WriteTimestamp ts) { return from_u64(ts.nanos); }

  // Checked steps. Messages: "timestamp {} + {} overflow u64", "timestamp {} + {} overflow i64",
  // "timestamp {} already greater than {}" (sub never reaches 0: subtracting the whole count
  // fails), "timestamp {} already at max", "timestamp {} already at min".
  Timestamp add(Duration d) const;
  Timestamp sub(Duration d) const;
  Timestamp succ() const;
  Timestamp pred() const;
  // self - earlier in seconds (negative when earlier is later).
  double secs_since_f64(Timestamp earlier) const;

  friend constexpr auto operator<=>(Timestamp, Timestamp) = default;

  // The count in decimal.
  std::string display() const { return std::to_string(nanos_); }
  // Timestamp(<count>).
  std::string debug_string() const { return "Timestamp(" + display() + ")"; }
  friend std::ostream& operator<<(std::ostream& os, Timestamp t) { return os << t.debug_string(); }

 private:
  constexpr explicit Timestamp(uint64_t nanos) : nanos_(nanos) {}
  static Timestamp from_unix_nanos(__int128 nanos);
  uint64_t nanos_;
};

// Timestamp-as-text: the 8 little-endian bytes of a number in standard base64 with padding
// (always 12 characters): 0 is "AAAAAAAAAAA=". The sync protocol carries timestamps and other
// unsigned 64-bit numbers this way.
std::string u64_to_string(uint64_t v);
// The inverse; throws the base64 decoder's message or "u64 must be 8 bytes". Not range-checked:
// pass the result to `Timestamp::from_u64` for a timestamp.
uint64_t string_to_u64(std::string_view text);

}  // namespace quorva::sync_types
