#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "vector_engine/common/operation_duration_statistics.h"

namespace quorva::brenix_common {
namespace {
namespace statistics_test {

using namespace std::chrono_literals;
using Histogram = std::vector<std::pair<float, size_t>>;

const auto kT0 = std::chrono::system_clock::time_point(1700000000s);

TEST(OperationDurations, EmptyAggregatorAndFailures) {
  OperationDurationsAggregator a(kT0 + 123456us);
  auto s = a.get_statistics(true);
  EXPECT_EQ(s.count, 0u);
  EXPECT_FALSE(s.avg_duration_micros || s.min_duration_micros || s.max_duration_micros);
  EXPECT_TRUE(s.duration_micros_histogram.empty());
  EXPECT_EQ(s.last_responded->since_epoch, 170000000012);  // 0.123456 s rounds to 0.12

  a.add_operation_result(false, 5ms, kT0 + 1s);
  s = a.get_statistics(true);
  EXPECT_EQ(s.fail_count, 1u);
  EXPECT_EQ(s.count, 0u);
  EXPECT_EQ(s.total_duration_micros, 0u);
  EXPECT_TRUE(s.duration_micros_histogram.empty());
  EXPECT_EQ(s.last_responded->since_epoch, 170000000100);
}

TEST(OperationDurations, HistogramIsCumulativeAndCompressed) {
  struct Case {
    std::vector<std::chrono::nanoseconds> successes;
    Histogram expected;
  };
  const std::vector<Case> cases = {
      {{3us}, {{1, 0}, {5, 1}}},
      {{1us, 700us}, {{1, 1}, {500, 1}, {1000, 2}}},
      {{1999ns}, {{1, 1}}},  // whole microseconds, rounded down
      // 60 s has no bucket: the list ends with the count at 50 s
      {{3us, 60s}, {{1, 0}, {5, 1}, {50000000, 1}}},
      {{50s}, {{10000000, 0}, {50000000, 1}}},
  };
  for (const auto& c : cases) {
    OperationDurationsAggregator a(kT0);
    for (auto d : c.successes) a.add_operation_result(true, d, kT0);
    auto s = a.get_statistics(true);
    EXPECT_EQ(s.duration_micros_histogram, c.expected);
    EXPECT_EQ(s.count, c.successes.size());
    EXPECT_TRUE(a.get_statistics(false).duration_micros_histogram.empty());
  }
  OperationDurationsAggregator a(kT0);
  a.add_operation_result(true, 3us, kT0);
  a.add_operation_result(true, 60s, kT0);
  auto s = a.get_statistics(false);
  EXPECT_EQ(s.total_duration_micros, 60000003u);
  EXPECT_EQ(*s.min_duration_micros, 3.0f);
  EXPECT_EQ(*s.max_duration_micros, 60000000.0f);
}

TEST(OperationDurations, SmoothedAverageOverTheLatestRing) {
  OperationDurationsAggregator one(kT0);
  one.add_operation_result(true, 3us, kT0);
  EXPECT_EQ(*one.get_statistics(false).avg_duration_micros, 3.0f);

  // 1, 2, 3: window averages 1, 1.5, 2 -> 1.5.
  OperationDurationsAggregator three(kT0);
  for (int i = 1; i <= 3; ++i) three.add_operation_result(true, std::chrono::microseconds(i), kT0);
  EXPECT_FLOAT_EQ(*three.get_statistics(false).avg_duration_micros, 1.5f);

  // 130 successes wrap the ring once: the first two (1000 µs each) no longer count.
  OperationDurationsAggregator wrapped(kT0);
  wrapped.add_operation_result(true, 1000us, kT0);
  wrapped.add_operation_result(true, 1000us, kT0);
  for (int i = 0; i < 128; ++i) wrapped.add_operation_result(true, 10us, kT0);
  EXPECT_FLOAT_EQ(*wrapped.get_statistics(false).avg_duration_micros, 10.0f);
  EXPECT_EQ(wrapped.get_statistics(false).count, 130u);
}

}  // namespace statistics_test
}  // namespace
}  // namespace quorva::brenix_common
