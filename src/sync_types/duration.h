#pragma once
// A span of time as whole seconds (64 bits) plus nanoseconds below one second: the durations that
// timestamps step by and that retry loops wait for. Wider than std::chrono::nanoseconds (which
// ends after 292 years), so a product of durations never wraps silently.
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace quorva::sync_types {

struct Duration {
  static constexpr uint32_t kNanosPerSecond = 1'000'000'000;

  uint64_t secs = 0;
  uint32_t nanos = 0;  // below 10^9

  constexpr Duration() = default;
  // `nanos` at or above one second is carried into the seconds.
  constexpr Duration(uint64_t s, uint64_t n)
      : secs(s + n / kNanosPerSecond), nanos(static_cast<uint32_t>(n % kNanosPerSecond)) {}

  static constexpr Duration from_secs(uint64_t s) { return Duration(s, 0); }
  static constexpr Duration from_millis(uint64_t ms) {
    return Duration(ms / 1000, (ms % 1000) * 1'000'000);
  }
  static constexpr Duration from_micros(uint64_t us) {
    return Duration(us / 1'000'000, (us % 1'000'000) * 1000);
  }
  static constexpr Duration from_nanos(uint64_t ns) { return Duration(0, ns); }
  // Negative durations become zero.
  static Duration from_chrono(std::chrono::nanoseconds d);

  // The whole duration in nanoseconds, or none when it is 2^64 ns (about 584 years) or more.
  std::optional<uint64_t> as_nanos_u64() const;
  // Seconds plus the fraction, in double precision.
  double as_secs_f64() const {
    return static_cast<double>(secs) + static_cast<double>(nanos) / 1e9;
  }
  // Saturates at the largest std::chrono::nanoseconds.
  std::chrono::nanoseconds to_chrono() const;
  // Exact product; none when the seconds overflow 64 bits.
  std::optional<Duration> checked_mul(uint32_t factor) const;

  // "1.5s", "250ms", "7µs", "0ns": the largest unit of which the duration holds at least one,
  // with the fraction (no trailing zeros) when it is not zero.
  std::string debug_string() const;

  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
  friend constexpr bool operator==(const Duration&, const Duration&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Duration& d) {
    return os << d.debug_string();
  }
};

}  // namespace quorva::sync_types
