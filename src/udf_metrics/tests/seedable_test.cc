// The seedable counter store: bucket placement of past, present and future samples, the window of
// kept buckets, sums over ranges, and the constructor's preconditions.
#include "udf_metrics/seedable.h"

#include <gtest/gtest.h>

namespace quorva::udf_metrics {
namespace {
namespace seedable_test {

using runtime::UnixTimestamp;
using std::chrono::seconds;

const UnixTimestamp T = UnixTimestamp::from_secs(1'700'000'000);

std::vector<uint64_t> bucket_indexes(const SeedableCounterStore& s, const std::string& name) {
  std::vector<uint64_t> out;
  if (const auto* c = s.counter(name)) {
    for (const auto& [i, v] : *c) out.push_back(i);
  }
  return out;
}

TEST(SeedableCounterStore, Placement) {
  SeedableCounterStore s(T, seconds(60), 90);
  const UnixTimestamp now = T + seconds(200);
  s.add("calls", T + seconds(125), now, 1);
  s.add("calls", T - seconds(1), now, 100);     // before the base: ignored
  s.add("calls", T + seconds(100000), now, 2);  // from the future: counted at now
  EXPECT_EQ(bucket_indexes(s, "calls"), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(s.sum_counter("calls", T, T + seconds(3600)), 3.0);

  // With now in bucket 100 and 90 kept, bucket 10 is too old and bucket 11 is not.
  const UnixTimestamp late = T + seconds(100 * 60 + 5);
  s.add("seed", T + seconds(10 * 60), late, 1);
  s.add("seed", T + seconds(11 * 60), late, 1);
  EXPECT_EQ(bucket_indexes(s, "seed"), (std::vector<uint64_t>{11}));
  // That add also pruned the older counter, which stays listed, empty.
  EXPECT_TRUE(bucket_indexes(s, "calls").empty());
  EXPECT_NE(s.counter("calls"), nullptr);
}

TEST(SeedableCounterStore, Sums) {
  SeedableCounterStore s(T, seconds(60), 90);
  const UnixTimestamp now = T + seconds(600);
  s.bucket_entry("c", 0) = 1;
  s.add("c", T + seconds(60), now, 2);
  s.add("c", T + seconds(120), now, 4);
  struct Case {
    UnixTimestamp start, end;
    double sum;
  };
  const Case cases[] = {
      {T + seconds(60), T + seconds(120), 2},  // bucket 1 only
      {T + seconds(60), T + seconds(121), 6},  // buckets 1 and 2
      {T - seconds(500), T + seconds(1), 1},   // from before the base
      {T - seconds(500), T, 0},                // ends at the base
      {T + seconds(60), T + seconds(60), 0},   // empty range
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s.sum_counter("c", c.start, c.end), c.sum)
        << c.start.debug_string() << " " << c.end.debug_string();
  }
  EXPECT_EQ(s.sum_counter("nothing", T, T + seconds(600)), 0);
}

TEST(SeedableCounterStore, WidthCountsWholeSeconds) {
  SeedableCounterStore s(T, std::chrono::milliseconds(60500), 10);
  s.add("c", T + seconds(120), T + seconds(120), 1);
  EXPECT_EQ(bucket_indexes(s, "c"), (std::vector<uint64_t>{2}));
}

TEST(SeedableCounterStoreDeathTest, Preconditions) {
  EXPECT_DEATH(SeedableCounterStore(T, seconds(59), 1), "bucket_width must be >= 60s");
  EXPECT_DEATH(SeedableCounterStore(T, seconds(60), 0), "max_buckets must be nonzero");
}

}  // namespace seedable_test
}  // namespace
}  // namespace quorva::udf_metrics
