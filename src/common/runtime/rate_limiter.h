#pragma once
// A direct (unkeyed) rate limiter of the generic cell rate algorithm on the runtime's monotonic
// clock.
//
// A quota is a replenish period per cell and a burst size: the limiter admits `burst` cells at
// once from rest and then one cell per period. It keeps one number, the theoretical arrival time
// (TAT) of the next cell; a request for n cells is admitted when
//   max(TAT, now) + n * period - burst * period <= now,
// and then moves TAT by n periods. Nothing else is stored, so a limiter shared by many tasks
// costs one short lock per check.
//
// The limiter never sleeps itself: `check` and `check_n` answer at once; the waiting helpers
// below sleep through the runtime (so the test runtime's manual clock drives them).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "common/runtime/runtime.h"

namespace quorva::runtime {

class Quota {
 public:
  // n cells per second, burst n. n must not be 0 ("Condition failed: `n > 0`").
  static Quota per_second(uint32_t n);
  // One cell per `period`, burst 1; none for a period of 0.
  static std::optional<Quota> with_period(Duration period);
  // `burst` cells at once, then one per `period` (both above 0).
  static Quota with_burst(Duration period, uint32_t burst);

  uint64_t replenish_nanos() const { return replenish_nanos_; }
  uint32_t burst_size() const { return burst_; }

 private:
  Quota(uint64_t replenish_nanos, uint32_t burst) : replenish_nanos_(replenish_nanos), burst_(burst) {}
  uint64_t replenish_nanos_;
  uint32_t burst_;
};

// Refused: the earliest instant at which the request would be admitted.
struct NotUntil {
  Instant earliest;
};
// Refused for good: more cells than the burst holds.
struct InsufficientCapacity {
  uint32_t capacity;
};
using CheckNOutcome = std::variant<std::monostate, NotUntil, InsufficientCapacity>;

class RateLimiter {
 public:
  RateLimiter(RuntimePtr runtime, Quota quota);

  // One cell: none when admitted, else the instant from which it would be.
  std::optional<Instant> check();
  // n cells at once: admitted (monostate), not yet, or never (n above the burst). A refused
  // request takes nothing.
  CheckNOutcome check_n(uint32_t n);

  uint32_t burst_size() const { return quota_.burst_size(); }
  const Quota& quota() const { return quota_; }
  const RuntimePtr& runtime() const { return runtime_; }

 private:
  RuntimePtr runtime_;
  Quota quota_;
  std::mutex mu_;
  // Nanoseconds on the monotonic clock, counted from `origin_`; 0 means "at rest".
  Instant origin_;
  uint64_t tat_ = 0;
};

using RateLimiterPtr = std::shared_ptr<RateLimiter>;

// A uniform random duration in [0, 1 s), the jitter added to limiter waits.
Duration rate_limiter_jitter(Runtime& rt);

// Takes `n` cells (n at most the burst), sleeping until the limiter's earliest instant and asking
// again while it refuses. With `jitter`, each sleep adds `rate_limiter_jitter`. Fails with
// "Condition failed: `n <= burst`" when n exceeds the burst (callers cap it first).
Future<void> until_n_ready(RateLimiter& limiter, uint32_t n, bool jitter);

}  // namespace quorva::runtime
