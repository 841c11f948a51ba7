#include "common/runtime/rate_limiter.h"

#include <gtest/gtest.h>

#include "runtime/testing.h"

namespace quorva::runtime {
namespace {
namespace rate_limiter_test {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(RateLimiter, BurstFromRestThenOneCellPerPeriod) {
  auto rt = TestRuntime::make();
  RateLimiter limiter(rt, Quota::per_second(4));  // 250 ms per cell, burst 4
  for (int i = 0; i < 4; ++i) EXPECT_EQ(limiter.check(), std::nullopt) << i;
  const Instant start = rt->monotonic_now();
  EXPECT_EQ(limiter.check(), start + milliseconds(250));
  rt->advance(milliseconds(249));
  EXPECT_NE(limiter.check(), std::nullopt);
  rt->advance(milliseconds(1));
  EXPECT_EQ(limiter.check(), std::nullopt);
  EXPECT_NE(limiter.check(), std::nullopt);
  // At rest again after a full period of the burst.
  rt->advance(seconds(1));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(limiter.check(), std::nullopt) << i;
}

TEST(RateLimiter, CheckingManyCells) {
  auto rt = TestRuntime::make();
  RateLimiter limiter(rt, Quota::per_second(10));  // 100 ms per cell
  const Instant start = rt->monotonic_now();
  EXPECT_EQ(std::get<InsufficientCapacity>(limiter.check_n(11)).capacity, 10u);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(limiter.check_n(7)));
  // Three cells are left; four would be admitted 100 ms from now. A refusal takes nothing.
  auto refused = limiter.check_n(4);
  ASSERT_TRUE(std::holds_alternative<NotUntil>(refused));
  EXPECT_EQ(std::get<NotUntil>(refused).earliest, start + milliseconds(100));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(limiter.check_n(3)));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(limiter.check_n(0)));
}

TEST(RateLimiter, PeriodQuotas) {
  EXPECT_EQ(Quota::with_period(seconds(0)), std::nullopt);
  auto q = Quota::with_period(seconds(300));
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->burst_size(), 1u);
  auto rt = TestRuntime::make();
  RateLimiter limiter(rt, *q);
  EXPECT_EQ(limiter.check(), std::nullopt);  // the first at once
  EXPECT_EQ(limiter.check(), rt->monotonic_now() + seconds(300));
  EXPECT_THROW(Quota::per_second(0), errors::Error);
}

TEST(RateLimiter, UntilReadySleepsOnTheRuntimeClock) {
  auto rt = TestRuntime::make();
  auto limiter = std::make_shared<RateLimiter>(rt, Quota::per_second(100));
  rt->block_on([](RateLimiterPtr l) -> Future<void> {
    // 300 cells at 100/s with a burst of 100: about two seconds of waiting.
    for (int i = 0; i < 3; ++i) co_await until_n_ready(*l, 100, false);
  }(limiter));
  EXPECT_EQ(rt->elapsed(), seconds(2));
  // With jitter each wait adds less than a second.
  rt->block_on(until_n_ready(*limiter, 100, true));
  EXPECT_GE(rt->elapsed(), seconds(3));
  EXPECT_LT(rt->elapsed(), seconds(4));
  EXPECT_THROW(rt->block_on(until_n_ready(*limiter, 101, false)), errors::Error);
}

TEST(RateLimiter, SharedByConcurrentTasksStaysWithinTheQuota) {
  auto rt = TestRuntime::make();
  auto limiter = std::make_shared<RateLimiter>(rt, Quota::per_second(50));
  std::vector<std::unique_ptr<SpawnHandle>> tasks;
  auto taken = std::make_shared<int>(0);
  for (int t = 0; t < 4; ++t) {
    tasks.push_back(rt->spawn("test_limiter", [](RateLimiterPtr l, std::shared_ptr<int> n) -> Future<void> {
      for (int i = 0; i < 25; ++i) {
        co_await until_n_ready(*l, 5, false);
        *n += 5;
      }
    }(limiter, taken)));
  }
  rt->advance(seconds(1));
  // The burst (50) plus one second's refill (50).
  EXPECT_EQ(*taken, 100);
  rt->advance(seconds(8));
  EXPECT_EQ(*taken, 500);
}

}  // namespace rate_limiter_test
}  // namespace
}  // namespace quorva::runtime
