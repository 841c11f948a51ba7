#include "common/runtime/rate_limiter.h"

#include <algorithm>
#include <limits>

#include "base/error/error.h"

namespace quorva::runtime {

namespace {
constexpr uint64_t kNanosPerSecond = 1'000'000'000;

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) {
    return std::numeric_limits<uint64_t>::max();
  }
  return a * b;
}
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}
}  // namespace

Quota Quota::per_second(uint32_t n) {
  if (n == 0) throw errors::Error("Condition failed: `n > 0`");
  // At least one nanosecond per cell, so that every quota refills.
  return Quota(std::max<uint64_t>(kNanosPerSecond / n, 1), n);
}

std::optional<Quota> Quota::with_period(Duration period) {
  if (period.count() <= 0) return std::nullopt;
  return Quota(static_cast<uint64_t>(period.count()), 1);
}

Quota Quota::with_burst(Duration period, uint32_t burst) {
  if (period.count() <= 0 || burst == 0) {
    throw errors::Error("Condition failed: `period > 0 && burst > 0`");
  }
  return Quota(static_cast<uint64_t>(period.count()), burst);
}

RateLimiter::RateLimiter(RuntimePtr runtime, Quota quota)
    : runtime_(std::move(runtime)), quota_(quota), origin_(runtime_->monotonic_now()) {}

CheckNOutcome RateLimiter::check_n(uint32_t n) {
  if (n > quota_.burst_size()) return InsufficientCapacity{quota_.burst_size()};
  const RateLimiterInstant origin(origin_);
  const uint64_t now = RateLimiterInstant(runtime_->monotonic_now()).duration_since(origin);
  const uint64_t tolerance = saturating_mul(quota_.replenish_nanos(), quota_.burst_size());
  const uint64_t weight = saturating_mul(quota_.replenish_nanos(), n);
  std::lock_guard lock(mu_);
  const uint64_t start = std::max(tat_, now);
  const uint64_t new_tat = saturating_add(start, weight);
  // Admitted when the new arrival time lies within the tolerance of now.
  const uint64_t earliest = new_tat > tolerance ? new_tat - tolerance : 0;
  if (earliest > now) return NotUntil{origin.add(earliest).instant()};
  tat_ = new_tat;
  return std::monostate{};
}

std::optional<Instant> RateLimiter::check() {
  CheckNOutcome outcome = check_n(1);
  if (const auto* refused = std::get_if<NotUntil>(&outcome)) return refused->earliest;
  return std::nullopt;
}

Duration rate_limiter_jitter(Runtime& rt) {
  // 24 random bits: a fraction of one second.
  const uint32_t bits = rt.rng()->next_u32() >> 8;
  return Duration(static_cast<int64_t>((static_cast<uint64_t>(bits) * kNanosPerSecond) >> 24));
}

Future<void> until_n_ready(RateLimiter& limiter, uint32_t n, bool jitter) {
  if (n > limiter.burst_size()) throw errors::Error("Condition failed: `n <= burst`");
  Runtime& rt = *limiter.runtime();
  for (;;) {
    CheckNOutcome outcome = limiter.check_n(n);
    const auto* refused = std::get_if<NotUntil>(&outcome);
    if (refused == nullptr) co_return;
    Duration wait = refused->earliest - rt.monotonic_now();
    if (wait.count() < 0) wait = Duration::zero();
    if (jitter) wait += rate_limiter_jitter(rt);
    co_await rt.wait(wait);
  }
}

}  // namespace quorva::runtime
