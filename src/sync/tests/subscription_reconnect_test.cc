// Reconnect pacing on a manual clock: admission into idle partitions, the gap an admission leaves,
// queued reservations admitted in order, releases that wake the next one, and partitions that do
// not hold each other up.
#include "sync/subscription_reconnect.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/testing.h"

namespace quorva::sync {
namespace {
namespace subscription_reconnect_test {

using namespace std::chrono_literals;

class ReconnectLimiterTest : public ::testing::Test {
 protected:
  std::shared_ptr<runtime::TestRuntime> rt_ = runtime::TestRuntime::make();
  SubscriptionReconnectRateLimiter limiter_{50.0};  // query-set entries per second
  std::vector<std::unique_ptr<runtime::SpawnHandle>> tasks_;

  // Starts `wait` as a task; the flag turns true once it completes.
  std::shared_ptr<bool> start_wait(SubscriptionReconnectReservation& r) {
    auto done = std::make_shared<bool>(false);
    tasks_.push_back(rt_->spawn("wait",
                                [](SubscriptionReconnectReservation& r, runtime::Runtime& rt,
                                   std::shared_ptr<bool> done) -> runtime::Future<void> {
                                  co_await r.wait(rt);
                                  *done = true;
                                }(r, *rt_, done)));
    rt_->run_until_idle();
    return done;
  }
};

TEST_F(ReconnectLimiterTest, AdmissionsAreSpacedBySize) {
  const runtime::Instant t0 = rt_->monotonic_now();
  SubscriptionReconnectReservation first = limiter_.reserve(1, 100, t0);
  EXPECT_FALSE(first.queued());  // idle partition: admitted at once, closed for 2 s

  rt_->advance(500ms);
  SubscriptionReconnectReservation second = limiter_.reserve(1, 25, rt_->monotonic_now());
  ASSERT_TRUE(second.queued());
  const auto check = limiter_.try_admit(1, 0, rt_->monotonic_now());
  ASSERT_TRUE(std::holds_alternative<WaitFor>(check));
  EXPECT_EQ(std::get<WaitFor>(check).duration, 1500ms);

  auto admitted = start_wait(second);
  rt_->advance(1499ms);
  EXPECT_FALSE(*admitted);
  rt_->advance(1ms);
  EXPECT_TRUE(*admitted);
  EXPECT_FALSE(second.queued());

  // The second admission closes the partition for its own size: 0.5 s.
  SubscriptionReconnectReservation third = limiter_.reserve(1, 1, rt_->monotonic_now());
  EXPECT_TRUE(third.queued());
  auto third_admitted = start_wait(third);
  rt_->advance(499ms);
  EXPECT_FALSE(*third_admitted);
  rt_->advance(1ms);
  EXPECT_TRUE(*third_admitted);
}

TEST_F(ReconnectLimiterTest, EmptyQuerySetsAndOtherPartitionsPassFreely) {
  const runtime::Instant t0 = rt_->monotonic_now();
  SubscriptionReconnectReservation big = limiter_.reserve(1, 500, t0);  // closes partition 1 10 s
  EXPECT_FALSE(big.queued());
  EXPECT_FALSE(limiter_.reserve(1, 0, t0).queued());
  EXPECT_FALSE(limiter_.reserve(2, 10, t0).queued());
  // The empty one left the admission time alone: partition 1 opens 10 s on, not earlier.
  EXPECT_TRUE(limiter_.reserve(1, 1, t0 + 9s).queued());
}

TEST_F(ReconnectLimiterTest, ReleasesWakeTheNextAndPrunePartitions) {
  const runtime::Instant t0 = rt_->monotonic_now();
  SubscriptionReconnectReservation open = limiter_.reserve(1, 50, t0);  // closed for 1 s
  auto front = std::make_optional(limiter_.reserve(1, 5, t0));
  SubscriptionReconnectReservation behind = limiter_.reserve(1, 5, t0);
  ASSERT_TRUE(front->queued());
  ASSERT_TRUE(behind.queued());
  auto behind_admitted = start_wait(behind);

  // The front one leaves; once the gap has passed the one behind is admitted.
  front.reset();
  rt_->advance(1s);
  EXPECT_TRUE(*behind_admitted);

  // Releasing the only queued reservation after the admission time passed removes the queue.
  rt_->advance(5s);
  {
    SubscriptionReconnectReservation lone = limiter_.reserve(3, 50, rt_->monotonic_now());
    SubscriptionReconnectReservation waiting = limiter_.reserve(3, 1, rt_->monotonic_now());
    ASSERT_TRUE(waiting.queued());
    rt_->advance(2s);
    EXPECT_TRUE(limiter_.has_partition_queue(3));
  }
  (void)limiter_.reserve(4, 0, rt_->monotonic_now());
  // The next operation prunes what is idle.
  (void)limiter_.reserve(5, 1, rt_->monotonic_now());
  EXPECT_FALSE(limiter_.has_partition_queue(3));
}

TEST(ReconnectLimiter, RateMustBePositive) {
  EXPECT_THROW(SubscriptionReconnectRateLimiter(0.0), errors::Error);
  EXPECT_THROW(SubscriptionReconnectRateLimiter(-1.0), errors::Error);
  EXPECT_EQ(spacing(100, 50.0), std::chrono::seconds(2));
}

}  // namespace subscription_reconnect_test
}  // namespace
}  // namespace quorva::sync
