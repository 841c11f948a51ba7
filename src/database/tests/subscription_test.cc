#include "database/subscription.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "runtime/testing.h"

namespace quorva::database {
namespace {
namespace subscription_test {

using sync_types::Timestamp;
using Result = std::optional<std::optional<Timestamp>>;

Timestamp ts(uint64_t n) { return Timestamp::from_u64(n); }

// Starts a wait on the runtime; the result lands in the returned slot when it resolves.
std::shared_ptr<Result> start_wait(runtime::TestRuntime& rt, const Subscription& s) {
  auto out = std::make_shared<Result>();
  auto task = [](runtime::Future<std::optional<Timestamp>> wait,
                 std::shared_ptr<Result> out) -> runtime::Future<void> {
    auto v = co_await std::move(wait);
    *out = v;
  };
  boost::asio::co_spawn(rt.executor(), task(s.wait_for_invalidation(), out), boost::asio::detached);
  return out;
}

TEST(Subscription, ValidThenRegisteredThenInvalidated) {
  auto rt = runtime::TestRuntime::make();
  auto [sub, sender] = Subscription::make(ts(100));
  EXPECT_EQ(sub.current_ts(), ts(100));
  EXPECT_EQ(sub.invalid_ts(), std::nullopt);

  auto processed = std::make_shared<std::atomic<int64_t>>(90);
  sender.validity()->share_valid_ts(processed);
  EXPECT_EQ(sub.current_ts(), ts(90));
  processed->store(120);
  EXPECT_EQ(sub.current_ts(), ts(120));

  auto first = start_wait(*rt, sub);
  auto second = start_wait(*rt, sub);
  rt->run_until_idle();
  EXPECT_FALSE(*first);

  // The manager sets the write's timestamp, then drops the sender: the timestamp stays.
  sender.validity()->invalidate(ts(130));
  { SubscriptionSender dropped = std::move(sender); }
  rt->run_until_idle();
  EXPECT_EQ(*first, Result(ts(130)));
  EXPECT_EQ(*second, Result(ts(130)));
  EXPECT_EQ(sub.current_ts(), std::nullopt);
  EXPECT_EQ(sub.invalid_ts(), ts(130));

  // A wait started after the invalidation resolves at once.
  auto late = start_wait(*rt, sub);
  rt->run_until_idle();
  EXPECT_EQ(*late, Result(ts(130)));
}

TEST(Subscription, DroppedSenderInvalidatesWithoutTimestamp) {
  auto rt = runtime::TestRuntime::make();
  auto [sub, sender] = Subscription::make(ts(5));
  auto wait = start_wait(*rt, sub);
  { SubscriptionSender dropped = std::move(sender); }
  rt->run_until_idle();
  EXPECT_EQ(*wait, Result(std::optional<Timestamp>()));
  EXPECT_EQ(sub.current_ts(), std::nullopt);

  auto refused = Subscription::invalid(ts(7));
  EXPECT_EQ(refused.invalid_ts(), ts(7));
  auto refused_wait = start_wait(*rt, refused);
  rt->run_until_idle();
  EXPECT_EQ(*refused_wait, Result(ts(7)));
}

TEST(Subscription, ReceiversGoneOnlyAfterEveryWaitIsDropped) {
  auto rt = runtime::TestRuntime::make();
  auto [sub, sender] = Subscription::make(ts(5));
  auto pending = std::make_optional(sub.wait_for_invalidation());
  { Subscription dropped = std::move(sub); }
  EXPECT_FALSE(sender.receivers_gone());
  pending.reset();
  EXPECT_TRUE(sender.receivers_gone());
}

TEST(Subscription, DropWithDelay) {
  auto rt = runtime::TestRuntime::make();
  auto [sub, sender] = Subscription::make(ts(5));
  auto wait = start_wait(*rt, sub);
  sender.validity()->invalidate(ts(9));
  SubscriptionSender::drop_with_delay(std::move(sender), rt, std::chrono::seconds(2));
  rt->run_until_idle();
  // Invalid at once, woken late.
  EXPECT_EQ(sub.invalid_ts(), ts(9));
  EXPECT_FALSE(*wait);
  rt->advance(std::chrono::seconds(1));
  EXPECT_FALSE(*wait);
  rt->advance(std::chrono::seconds(1));
  EXPECT_EQ(*wait, Result(ts(9)));

  // Every receiver gone: the delayed drop ends at once.
  auto [sub2, sender2] = Subscription::make(ts(5));
  sender2.validity()->invalidate(ts(11));
  auto channel_validity = sender2.validity();
  SubscriptionSender::drop_with_delay(std::move(sender2), rt, std::chrono::hours(1));
  rt->run_until_idle();
  { Subscription dropped = std::move(sub2); }
  rt->run_until_idle();
  EXPECT_EQ(rt->pending_timers(), 0u);
  EXPECT_EQ(channel_validity->invalid_ts(), ts(11));
}

}  // namespace subscription_test
}  // namespace
}  // namespace quorva::database
