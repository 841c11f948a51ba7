#include "sync_types/backoff.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <vector>

namespace quorva::sync_types {
namespace {
namespace backoff_test {

// Hands out the given numbers in order and counts the draws.
class Fixed : public RandomSource {
 public:
  explicit Fixed(std::vector<uint32_t> values) : values_(std::move(values)) {}
  uint32_t next_u32() override { return values_.at(draws_++); }
  size_t draws() const { return draws_; }

 private:
  std::vector<uint32_t> values_;
  size_t draws_ = 0;
};

// A seeded generator with the runtime generator's shape.
struct Seeded {
  std::mt19937 gen;
  uint32_t next_u32() { return static_cast<uint32_t>(gen()); }
};

uint64_t nanos(Duration d) { return *d.as_nanos_u64(); }

// cap * (r >> 8) / 2^24 in exact integer arithmetic, rounded to nearest, ties to even.
uint64_t expected_nanos(uint64_t cap_nanos, uint32_t r) {
  unsigned __int128 p = static_cast<unsigned __int128>(cap_nanos) * (r >> 8);
  unsigned __int128 q = p >> 24;
  unsigned __int128 rem = p & ((1u << 24) - 1);
  if (rem > (1u << 23) || (rem == (1u << 23) && (q & 1))) ++q;
  return static_cast<uint64_t>(q);
}

TEST(Backoff, DelaysGrowAndCap) {
  Backoff b(Duration::from_secs(1), Duration::from_secs(900));
  const uint32_t top = std::numeric_limits<uint32_t>::max();
  // The largest draw shows each cap: cap * (2^24 - 1) / 2^24.
  const uint64_t caps[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 900, 900, 900};
  for (uint64_t cap : caps) {
    Fixed r({top});
    Duration d = b.fail(r);
    EXPECT_EQ(nanos(d), expected_nanos(cap * 1'000'000'000, top)) << cap;
    EXPECT_LT(d, Duration::from_secs(cap));
    EXPECT_EQ(r.draws(), 1u);
  }
  EXPECT_EQ(b.failures(), 13u);
  Backoff fresh(Duration::from_secs(1), Duration::from_secs(900));
  Fixed r({top});
  EXPECT_EQ(nanos(fresh.fail(r)), 999'999'940u);
}

TEST(Backoff, OnlyTheTopBitsCount) {
  Backoff b(Duration::from_secs(8), Duration::from_secs(900));
  Fixed r({0, 255, 256, 0x80000000u});
  EXPECT_EQ(b.fail(r), Duration());       // cap 8 s
  EXPECT_EQ(b.fail(r), Duration());       // cap 16 s, r < 256
  EXPECT_EQ(nanos(b.fail(r)), 1907u);     // cap 32 s * 2^-24 = 1907.3 ns
  EXPECT_EQ(b.fail(r), Duration(32, 0));  // cap 64 s * 1/2
}

TEST(Backoff, SeededJitterAndReset) {
  Backoff b(Duration(0, 500'000'000), Duration::from_secs(60));
  Seeded rng{std::mt19937(42)};
  std::mt19937 mirror(42);
  uint64_t cap = 500'000'000;
  for (int i = 0; i < 12; ++i) {
    auto r = static_cast<uint32_t>(mirror());
    EXPECT_EQ(nanos(b.fail(rng)), expected_nanos(cap, r)) << i;
    cap = std::min<uint64_t>(cap * 2, 60'000'000'000);
  }
  // mt19937 seeded with 42 first gives 1608637542: 0.5 s * (1608637542 >> 8) / 2^24.
  Backoff first(Duration(0, 500'000'000), Duration::from_secs(60));
  Seeded again{std::mt19937(42)};
  EXPECT_EQ(nanos(first.fail(again)), 187'270'045u);

  b.reset();
  EXPECT_EQ(b.failures(), 0u);
  Fixed top({std::numeric_limits<uint32_t>::max()});
  EXPECT_LT(b.fail(top), Duration(0, 500'000'000));
}

TEST(Backoff, LargeFactorsAndOverflow) {
  const uint32_t top = std::numeric_limits<uint32_t>::max();
  // From the 33rd failure on the factor stays at 2^32 - 1.
  Backoff b(Duration::from_nanos(1), Duration::from_secs(1'000'000));
  for (int i = 0; i < 40; ++i) {
    Fixed r({top});
    Duration d = b.fail(r);
    uint64_t cap = i < 32 ? (uint64_t{1} << i) : 4294967295u;
    EXPECT_EQ(nanos(d), expected_nanos(cap, top)) << i;
  }
  // initial * factor overflowing a duration gives the maximum as the cap.
  Backoff huge(Duration::from_secs(std::numeric_limits<uint64_t>::max() / 2),
               Duration::from_secs(100));
  for (int i = 0; i < 3; ++i) {
    Fixed r({top});
    EXPECT_EQ(nanos(huge.fail(r)), expected_nanos(100'000'000'000, top));
  }
  // An initial delay above the maximum never yields the maximum or more.
  Backoff inverted(Duration::from_secs(10), Duration::from_secs(3));
  Fixed r({top});
  EXPECT_LT(inverted.fail(r), Duration::from_secs(3));
}

}  // namespace backoff_test
}  // namespace
}  // namespace quorva::sync_types
