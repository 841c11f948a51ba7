#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/runtime/sync.h"
#include "runtime/testing.h"

namespace quorva::runtime {
namespace {
namespace sync_test {

using std::chrono::milliseconds;

TEST(UnboundedChannel, ConsumerSeesEverySentItemThenTheEnd) {
  auto rt = TestRuntime::make();
  auto [tx, rx] = unbounded_spsc<int>();
  auto producer = rt->spawn("test_spsc", [](Runtime& rt, UnboundedSender<int> tx) -> Future<void> {
    for (int i = 0; i < 3; ++i) {
      co_await rt.wait(milliseconds(1));
      tx.send(i);
    }
    tx.close();
    tx.close();  // harmless
    EXPECT_TRUE(tx.send(9).has_value());
  }(*rt, std::move(tx)));
  auto got = rt->block_on([](UnboundedReceiver<int> rx) -> Future<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  }(std::move(rx)));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
}

TEST(OneShot, DroppedSenderGivesNoneAndDroppedReceiverRefuses) {
  auto rt = TestRuntime::make();
  auto [tx, rx] = oneshot<int>();
  { auto gone = std::move(tx); }
  EXPECT_EQ(rt->block_on(rx.recv()), std::nullopt);

  auto [tx2, rx2] = oneshot<int>();
  { auto gone = std::move(rx2); }
  EXPECT_EQ(tx2.send(5), 5);
}

// An event set from another thread resumes the waiter on its own executor.
TEST(AsyncEvent, SetFromAnotherThreadWakesTheWaiter) {
  auto rt = TestRuntime::make();
  auto ev = AsyncEvent::make();
  std::thread setter([ev] {
    std::this_thread::sleep_for(milliseconds(20));
    ev->set();
  });
  rt->block_on(ev->wait());
  setter.join();
  EXPECT_TRUE(ev->is_set());
}

using Events = std::vector<std::shared_ptr<AsyncEvent>>;

Future<void> wait_then_mark(Events events, std::shared_ptr<int> outcome) {
  try {
    co_await AsyncEvent::wait_any(std::move(events));
    *outcome = 1;
  } catch (const boost::system::system_error& e) {
    *outcome = e.code() == asio::error::operation_aborted ? 2 : 3;
    throw;
  }
}

// A wait on several events ends with the first one set, and withdraws itself from the others;
// an event already set, or no event at all, ends it at once.
TEST(AsyncEvent, WaitAnyEndsOnTheFirstEventAndLeavesNoWaiterBehind) {
  auto rt = TestRuntime::make();
  auto a = AsyncEvent::make(), b = AsyncEvent::make(), c = AsyncEvent::make();
  auto outcome = std::make_shared<int>(0);
  auto waiter = rt->spawn("test_wait_any", wait_then_mark(Events{a, b, c}, outcome));
  rt->block_on(rt->wait(milliseconds(1)));
  EXPECT_EQ(*outcome, 0);
  EXPECT_EQ(a->waiter_count() + b->waiter_count() + c->waiter_count(), 3u);
  b->set();
  rt->block_on(waiter->join());
  EXPECT_EQ(*outcome, 1);
  EXPECT_EQ(a->waiter_count(), 0u);
  EXPECT_EQ(c->waiter_count(), 0u);
  a->set();  // nothing is left to wake
  c->set();

  auto d = AsyncEvent::make();
  rt->block_on(AsyncEvent::wait_any(Events{d, b}));
  EXPECT_EQ(d->waiter_count(), 0u);
  rt->block_on(AsyncEvent::wait_any(Events{}));
}

TEST(AsyncEvent, CancelledWaitAnyEndsAbortedAndLeavesNoWaiterBehind) {
  auto rt = TestRuntime::make();
  auto a = AsyncEvent::make(), b = AsyncEvent::make();
  auto outcome = std::make_shared<int>(0);
  auto waiter = rt->spawn("test_wait_any", wait_then_mark(Events{a, b}, outcome));
  rt->block_on(rt->wait(milliseconds(1)));
  waiter->shutdown();
  EXPECT_THROW(rt->block_on(waiter->join()), errors::Error);
  EXPECT_EQ(*outcome, 2);
  EXPECT_EQ(a->waiter_count() + b->waiter_count(), 0u);
}

// Events set on other threads while the wait registers itself: every wait ends once, and none
// stays registered on the events that were not set.
TEST(AsyncEvent, WaitAnyRacingSettersEndsOnce) {
  auto rt = TestRuntime::make();
  for (int round = 0; round < 300; ++round) {
    Events events;
    for (int i = 0; i < 4; ++i) events.push_back(AsyncEvent::make());
    std::thread setter([e = events[static_cast<size_t>(round % 4)]] { e->set(); });
    rt->block_on(AsyncEvent::wait_any(events));
    setter.join();
    for (const auto& e : events) EXPECT_EQ(e->waiter_count(), 0u);
  }
}

TEST(SplitRwLock, WriterChangesWhatReadersSee) {
  auto [reader, writer] = new_split_rw_lock<std::string>("a");
  EXPECT_EQ(*reader.lock(), "a");
  *writer.write() = "b";
  EXPECT_EQ(*reader.lock(), "b");
  EXPECT_EQ(*writer.read(), "b");
  // Shared access is shared: two readers at once.
  auto r1 = reader.lock();
  auto r2 = writer.reader().lock();
  EXPECT_EQ(*r1, *r2);
}

}  // namespace sync_test
}  // namespace
}  // namespace quorva::runtime
