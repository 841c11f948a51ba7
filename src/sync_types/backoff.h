#pragma once
// Retry delays: exponential growth from an initial delay, capped at a maximum, with full random
// jitter so that loops failing together do not retry in step. A retry loop owns one `Backoff`,
// asks it for a delay after each failure, sleeps that long through the runtime, and resets it
// after a success.
#include <cstdint>
#include <type_traits>

#include "sync_types/duration.h"

namespace quorva::sync_types {

// The narrow face of the runtime's random generator that a backoff draws from: the runtime's
// `Rng` sits above this library, so it is passed in through this interface.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual uint32_t next_u32() = 0;
};

// Adapts any generator with `uint32_t next_u32()` (the runtime's `Rng`, for one).
template <class G>
class RandomSourceRef final : public RandomSource {
 public:
  explicit RandomSourceRef(G& g) : g_(g) {}
  uint32_t next_u32() override { return g_.next_u32(); }

 private:
  G& g_;
};

class Backoff {
 public:
  Backoff(Duration initial, Duration max) : initial_(initial), max_(max) {}

  // Records one failure and returns the delay before the next attempt: uniform over
  // [0, min(initial * 2^(n-1), max)) for the n-th failure since the last reset, in steps of 2^-24
  // of that cap. Draws exactly one 32-bit number.
  Duration fail(RandomSource& rng);
  template <class G>
  Duration fail(G& rng) requires(!std::is_base_of_v<RandomSource, G>) {
    RandomSourceRef<G> source(rng);
    return fail(static_cast<RandomSource&>(source));
  }

  void reset() { failures_ = 0; }
  uint32_t failures() const { return failures_; }

 private:
  Duration initial_;
  Duration max_;
  uint32_t failures_ = 0;
};

}  // namespace quorva::sync_types
