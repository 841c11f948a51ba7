#include "sync_types/duration.h"

#include <limits>

namespace quorva::sync_types {

namespace {

// "{whole}" or "{whole}.{fraction without trailing zeros}" followed by the unit.
std::string with_fraction(uint64_t whole, uint64_t fraction, int digits, const char* unit) {
  std::string out = std::to_string(whole);
  if (fraction != 0) {
    std::string f = std::to_string(fraction);
    f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
    while (f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  return out + unit;
}

}  // namespace

Duration Duration::from_chrono(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return Duration();
  return Duration(0, static_cast<uint64_t>(d.count()));
}

std::optional<uint64_t> Duration::as_nanos_u64() const {
  uint64_t out;
  if (__builtin_mul_overflow(secs, uint64_t{kNanosPerSecond}, &out)) return std::nullopt;
  if (__builtin_add_overflow(out, uint64_t{nanos}, &out)) return std::nullopt;
  return out;
}

std::chrono::nanoseconds Duration::to_chrono() const {
  auto n = as_nanos_u64();
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!n || *n > kMax) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<int64_t>(*n));
}

std::optional<Duration> Duration::checked_mul(uint32_t factor) const {
  uint64_t total_nanos = uint64_t{nanos} * factor;  // < 2^62: cannot overflow
  uint64_t s;
  if (__builtin_mul_overflow(secs, uint64_t{factor}, &s)) return std::nullopt;
  if (__builtin_add_overflow(s, total_nanos / kNanosPerSecond, &s)) return std::nullopt;
  Duration out;
  out.secs = s;
  out.nanos = static_cast<uint32_t>(total_nanos % kNanosPerSecond);
  return out;
}

std::string Duration::debug_string() const {
  if (secs > 0) return with_fraction(secs, nanos, 9, "s");
  if (nanos >= 1'000'000) return with_fraction(nanos / 1'000'000, nanos % 1'000'000, 6, "ms");
  if (nanos >= 1'000) return with_fraction(nanos / 1'000, nanos % 1'000, 3, "µs");
  return std::to_string(nanos) + "ns";
}

}  // namespace quorva::sync_types
