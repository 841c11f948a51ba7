#include "common/runtime/runtime.h"

#include <fmt/format.h>

#include <cmath>

#include "base/error/panic.h"

namespace quorva::runtime {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr int64_t kNanosPerSec = 1'000'000'000;

// Writes `whole` then, if `rem` is non-zero, "." and its `digits` decimal digits without
// trailing zeros.
std::string whole_and_fraction(uint64_t whole, uint64_t rem, int digits, std::string_view unit) {
  std::string out = std::to_string(whole);
  if (rem != 0) {
    std::string frac = fmt::format("{:0{}}", rem, digits);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += unit;
  return out;
}

}  // namespace

std::string format_duration_short(Duration d) {
  int64_t ns = d.count();
  std::string sign;
  uint64_t n;
  if (ns < 0) {
    sign = "-";
    n = static_cast<uint64_t>(-(ns + 1)) + 1;
  } else {
    n = static_cast<uint64_t>(ns);
  }
  if (n >= 1'000'000'000) return sign + whole_and_fraction(n / 1'000'000'000, n % 1'000'000'000, 9, "s");
  if (n >= 1'000'000) return sign + whole_and_fraction(n / 1'000'000, n % 1'000'000, 6, "ms");
  if (n >= 1'000) return sign + whole_and_fraction(n / 1'000, n % 1'000, 3, "µs");
  return sign + std::to_string(n) + "ns";
}

// ---------------------------------------------------------------------------------------------
// UnixTimestamp

UnixTimestamp UnixTimestamp::from_parts(uint64_t seconds, uint32_t nanos) {
  if (nanos >= kNanosPerSecond) throw errors::Error(fmt::format("nanoseconds out of range: {}", nanos));
  return UnixTimestamp(seconds, nanos);
}

UnixTimestamp UnixTimestamp::from_secs_f64(double seconds) {
  if (std::isnan(seconds) || std::isinf(seconds)) {
    throw errors::Error("cannot convert float seconds to Duration: value is either too big or NaN");
  }
  if (seconds < 0.0) throw errors::Error("cannot convert float seconds to Duration: value is negative");
  // 2^64 is exactly representable; anything at or above it does not fit.
  if (seconds >= 18446744073709551616.0) {
    throw errors::Error("cannot convert float seconds to Duration: value is either too big or NaN");
  }
  double whole = std::floor(seconds);
  // Exact for doubles: both are on the same binade grid or finer.
  double frac = seconds - whole;
  long double nanos_ld = static_cast<long double>(frac) * 1e9L;
  uint64_t secs = static_cast<uint64_t>(whole);
  uint64_t nanos = static_cast<uint64_t>(std::llround(nanos_ld));
  if (nanos >= kNanosPerSecond) {
    nanos -= kNanosPerSecond;
    if (secs == kU64Max) {
      throw errors::Error("cannot convert float seconds to Duration: value is either too big or NaN");
    }
    ++secs;
  }
  return UnixTimestamp(secs, static_cast<uint32_t>(nanos));
}

std::optional<UnixTimestamp> UnixTimestamp::from_system_time(SystemTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  if (ns < 0) return std::nullopt;
  return from_nanos(ns);
}

UnixTimestamp UnixTimestamp::from_nanos(int64_t nanos) {
  if (nanos < 0) throw errors::Error("cannot convert negative nanoseconds to a timestamp");
  return UnixTimestamp(static_cast<uint64_t>(nanos / kNanosPerSec),
                       static_cast<uint32_t>(nanos % kNanosPerSec));
}

std::optional<Duration> UnixTimestamp::checked_sub(UnixTimestamp earlier) const {
  if (*this < earlier) return std::nullopt;
  unsigned __int128 a = static_cast<unsigned __int128>(seconds_) * kNanosPerSec + nanos_;
  unsigned __int128 b = static_cast<unsigned __int128>(earlier.seconds_) * kNanosPerSec + earlier.nanos_;
  unsigned __int128 diff = a - b;
  if (diff > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return Duration(static_cast<int64_t>(diff));
}

std::optional<UnixTimestamp> UnixTimestamp::checked_add(Duration d) const {
  __int128 total = static_cast<__int128>(seconds_) * kNanosPerSec + nanos_ + d.count();
  if (total < 0) return std::nullopt;
  unsigned __int128 t = static_cast<unsigned __int128>(total);
  unsigned __int128 secs = t / kNanosPerSec;
  if (secs > kU64Max) return std::nullopt;
  return UnixTimestamp(static_cast<uint64_t>(secs), static_cast<uint32_t>(t % kNanosPerSec));
}

std::optional<UnixTimestamp> UnixTimestamp::checked_sub_duration(Duration d) const {
  // Negating INT64_MIN is undefined; go through 128 bits instead.
  __int128 total = static_cast<__int128>(seconds_) * kNanosPerSec + nanos_ - static_cast<__int128>(d.count());
  if (total < 0) return std::nullopt;
  unsigned __int128 t = static_cast<unsigned __int128>(total);
  unsigned __int128 secs = t / kNanosPerSec;
  if (secs > kU64Max) return std::nullopt;
  return UnixTimestamp(static_cast<uint64_t>(secs), static_cast<uint32_t>(t % kNanosPerSec));
}

UnixTimestamp UnixTimestamp::add(Duration d) const {
  auto r = checked_add(d);
  if (!r) throw errors::Error("overflow when adding durations");
  return *r;
}

UnixTimestamp UnixTimestamp::sub(Duration d) const {
  auto r = checked_sub_duration(d);
  if (!r) throw errors::Error("overflow when subtracting durations");
  return *r;
}

SystemTime UnixTimestamp::as_system_time() const {
  int64_t ns = as_nanos();
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds(ns)));
}

uint64_t UnixTimestamp::as_ms_since_epoch() const {
  unsigned __int128 ms = static_cast<unsigned __int128>(seconds_) * 1000 + nanos_ / 1'000'000;
  if (ms > kU64Max) throw errors::Error("out of range integral type conversion attempted");
  return static_cast<uint64_t>(ms);
}

int64_t UnixTimestamp::as_nanos() const {
  unsigned __int128 ns = static_cast<unsigned __int128>(seconds_) * kNanosPerSec + nanos_;
  if (ns > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())) {
    throw errors::Error("out of range integral type conversion attempted");
  }
  return static_cast<int64_t>(ns);
}

std::string UnixTimestamp::debug_string() const {
  std::string inner;
  if (seconds_ > 0) {
    inner = whole_and_fraction(seconds_, nanos_, 9, "s");
  } else {
    inner = format_duration_short(Duration(nanos_));
  }
  return "UnixTimestamp(" + inner + ")";
}

// ---------------------------------------------------------------------------------------------
// Failures

std::string TimeoutError::display() const {
  return fmt::format("'{}' timeout after {}", description_, format_duration_short(duration_));
}

std::string TimeoutError::debug_string() const {
  return fmt::format("TimeoutError {{ description: \"{}\", duration: {} }}", description_,
                     format_duration_short(duration_));
}

std::string JoinError::display() const {
  if (kind_ == Kind::Canceled) return "Future canceled";
  return "Future panicked: " + rendering_;
}

std::string JoinError::debug_string() const {
  if (kind_ == Kind::Canceled) return "Canceled";
  return "Panicked(" + rendering_ + ")";
}

// ---------------------------------------------------------------------------------------------
// Runtime

UnixTimestamp Runtime::unix_timestamp() {
  auto t = UnixTimestamp::from_system_time(system_time());
  if (!t) QUORVA_PANIC("Failed to compute unix timestamp: the wall clock reads before the epoch");
  return *t;
}

Uuid Runtime::new_uuid_v4() {
  Uuid bytes{};
  rng()->fill_bytes(bytes);
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  return bytes;
}

std::string format_uuid(const Uuid& u) {
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12],
                     u[13], u[14], u[15]);
}

uint64_t RateLimiterInstant::duration_since(RateLimiterInstant earlier) const {
  if (!(earlier.at_ < at_)) return 0;
  return static_cast<uint64_t>((at_ - earlier.at_).count());
}

RateLimiterInstant RateLimiterInstant::add(uint64_t nanos) const {
  // Whole seconds and the remainder are added apart, saturating at the clock's end.
  auto max = Instant::max();
  auto room = static_cast<uint64_t>((max - at_).count());
  if (nanos >= room) return RateLimiterInstant(max);
  return RateLimiterInstant(at_ + std::chrono::seconds(nanos / 1'000'000'000) +
                            std::chrono::nanoseconds(nanos % 1'000'000'000));
}

}  // namespace quorva::runtime
