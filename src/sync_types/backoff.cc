#include "sync_types/backoff.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorva::sync_types {

namespace {

// Unsigned 128-bit right shift rounding to nearest, ties to even.
unsigned __int128 shift_round_even(unsigned __int128 v, int shift) {
  if (shift <= 0) return v;
  if (shift >= 128) return 0;
  unsigned __int128 q = v >> shift;
  unsigned __int128 rem = v - (q << shift);
  unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
  if (rem > half || (rem == half && (q & 1))) ++q;
  return q;
}

// A non-negative finite number of seconds as a duration, rounded to the nearest nanosecond
// (ties to even) from the exact value of the double; saturates at the largest duration.
Duration duration_from_secs(double secs) {
  if (!(secs > 0)) return Duration();
  int exp;
  double frac = std::frexp(secs, &exp);  // secs = frac * 2^exp, frac in [0.5, 1)
  auto mantissa = static_cast<uint64_t>(std::ldexp(frac, 53));
  int e = exp - 53;  // secs = mantissa * 2^e exactly
  constexpr unsigned __int128 kMaxNanos =
      static_cast<unsigned __int128>(std::numeric_limits<uint64_t>::max()) * 1'000'000'000u +
      999'999'999u;
  unsigned __int128 nanos;
  unsigned __int128 scaled = static_cast<unsigned __int128>(mantissa) * 1'000'000'000u;
  if (e >= 0) {
    // Beyond 2^64 seconds there is no duration to give; saturate.
    if (e > 30) return Duration(std::numeric_limits<uint64_t>::max(), 999'999'999);
    nanos = scaled << e;
  } else {
    nanos = shift_round_even(scaled, -e);
  }
  if (nanos > kMaxNanos) return Duration(std::numeric_limits<uint64_t>::max(), 999'999'999);
  Duration out;
  out.secs = static_cast<uint64_t>(nanos / 1'000'000'000u);
  out.nanos = static_cast<uint32_t>(nanos % 1'000'000'000u);
  return out;
}

}  // namespace

Duration Backoff::fail(RandomSource& rng) {
  uint32_t n = failures_;
  // The count never gets near 2^32 in practice; stop there rather than wrap back to the first
  // (shortest) delay.
  if (failures_ != std::numeric_limits<uint32_t>::max()) ++failures_;
  uint32_t r = rng.next_u32();

  uint32_t factor = n < 32 ? (uint32_t{1} << n) : std::numeric_limits<uint32_t>::max();
  Duration cap = initial_.checked_mul(factor).value_or(max_);
  cap = std::min(cap, max_);

  // The top 24 bits of r as a fraction in [0, 1); exact in single precision.
  double jitter = static_cast<double>(static_cast<float>(r >> 8) / static_cast<float>(1 << 24));
  double secs = static_cast<double>(cap.secs) + static_cast<double>(cap.nanos) / 1e9;
  return duration_from_secs(secs * jitter);
}

}  // namespace quorva::sync_types
