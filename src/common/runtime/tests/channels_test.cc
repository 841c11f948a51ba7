#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/runtime/bounded_channel.h"
#include "common/runtime/watch.h"
#include "runtime/testing.h"

namespace quorva::runtime {
namespace {
namespace channels_test {

using std::chrono::milliseconds;

TEST(Watch, ReceiversSeeOnlyTheNewestValue) {
  auto rt = TestRuntime::make();
  auto [tx, rx] = watch<int>(1);
  auto late = tx.subscribe();
  EXPECT_TRUE(tx.send(2));
  EXPECT_TRUE(tx.send(3));
  // One wait covers both sends; the value is the newest.
  EXPECT_TRUE(rt->block_on(rx.changed()));
  EXPECT_EQ(rx.borrow_and_update(), 3);
  EXPECT_EQ(late.borrow(), 3);
  // A wait with nothing new blocks until the sender goes.
  std::vector<int> seen;
  auto waiter = rt->spawn("test_watch", [](WatchReceiver<int>& r, std::vector<int>& seen) -> Future<void> {
    while (co_await r.changed()) seen.push_back(r.borrow_and_update());
  }(rx, seen));
  rt->run_until_idle();
  EXPECT_FALSE(waiter->is_finished());
  tx.close();
  rt->run_until_idle();
  EXPECT_TRUE(waiter->is_finished());
  EXPECT_TRUE(seen.empty());
}

TEST(Watch, WaitForTestsTheCurrentValueFirst) {
  auto rt = TestRuntime::make();
  auto [tx, rx] = watch<int>(10);
  EXPECT_EQ(rt->block_on(rx.wait_for([](int v) { return v > 5; })), 10);
  auto handle = rt->spawn("test_watch", [](WatchSender<int>& s, Runtime& rt) -> Future<void> {
    for (int v = 11; v <= 20; ++v) {
      co_await rt.wait(milliseconds(1));
      s.send(v);
    }
  }(tx, *rt));
  EXPECT_EQ(rt->block_on(rx.wait_for([](int v) { return v >= 15; })), 15);
  rt->advance(milliseconds(10));
  tx.close();
  EXPECT_EQ(rt->block_on(rx.wait_for([](int v) { return v > 100; })), std::nullopt);
}

TEST(Watch, SendFailsWithoutReceiversButSendModifyAlwaysBumps) {
  auto rt = TestRuntime::make();
  auto [tx, rx] = watch<int>(0);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_FALSE(tx.send(5));
  EXPECT_EQ(tx.borrow(), 0);
  tx.send_modify([](int& v) { v += 7; });
  EXPECT_EQ(tx.borrow(), 7);
  auto sub = tx.subscribe();
  sub.mark_changed();
  EXPECT_TRUE(rt->block_on(sub.changed()));
}

TEST(BoundedChannel, SendWaitsForRoomAndTheEndFollowsTheLastSender) {
  auto rt = TestRuntime::make();
  auto [tx, rx] = bounded_channel<int>(2);
  auto sent = std::make_shared<int>(0);
  auto producer = rt->spawn("test_channel", [](BoundedSender<int> s, std::shared_ptr<int> n) -> Future<void> {
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(co_await s.send(i), std::nullopt);
      ++*n;
    }
  }(tx, sent));
  rt->run_until_idle();
  EXPECT_EQ(*sent, 2);  // full
  int item = 9;
  EXPECT_EQ(tx.try_send(item), TrySendStatus::Full);
  { auto drop = std::move(tx); }
  std::vector<int> got;
  rt->block_on([](BoundedReceiver<int>& r, std::vector<int>& out) -> Future<void> {
    while (auto v = co_await r.recv()) out.push_back(*v);
  }(rx, got));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(rx.is_finished());
}

// A batch goes in up to the room there is, in order, and wakes a waiting receiver; what found no
// room stays with the caller, and a closed channel takes nothing.
TEST(BoundedChannel, TrySendSomePlacesWhatFitsInOrder) {
  auto rt = TestRuntime::make();
  auto [tx, rx] = bounded_channel<std::string>(3);
  auto first = std::make_shared<std::optional<std::string>>();
  auto waiter = rt->spawn(
      "test_channel",
      [](BoundedReceiver<std::string>& r, std::shared_ptr<std::optional<std::string>> out)
          -> Future<void> { *out = co_await r.recv(); }(rx, first));
  rt->run_until_idle();
  std::vector<std::string> batch{"a", "b", "c", "d", "e"};
  EXPECT_EQ(tx.try_send_some(batch.begin(), batch.end()), 3u);
  EXPECT_EQ(batch[3], "d");
  EXPECT_EQ(batch[4], "e");
  rt->run_until_idle();
  EXPECT_EQ(*first, "a");
  // The receiver took one: room for one more.
  EXPECT_EQ(tx.try_send_some(batch.begin() + 3, batch.end()), 1u);
  EXPECT_EQ(batch[4], "e");
  std::vector<std::string> none;
  EXPECT_EQ(tx.try_send_some(none.begin(), none.end()), 0u);
  EXPECT_EQ(rt->block_on(rx.recv()), "b");
  EXPECT_EQ(rt->block_on(rx.recv()), "c");
  EXPECT_EQ(rt->block_on(rx.recv()), "d");
  rx.close();
  EXPECT_EQ(tx.try_send_some(batch.begin() + 4, batch.end()), 0u);
  EXPECT_EQ(batch[4], "e");
}

// A wait that outlives its receiver (the owner dropped it while the wait was pending) touches
// nothing freed when a sender wakes it, and ends with the senders.
TEST(BoundedChannel, AWaitOutlivingItsReceiverEndsWithTheSenders) {
  auto rt = TestRuntime::make();
  auto [tx, rx] = bounded_channel<int>(2);
  auto receiver = std::make_unique<BoundedReceiver<int>>(std::move(rx));
  auto done = std::make_shared<std::optional<std::optional<int>>>();
  auto waiter = rt->spawn("test_channel", [](BoundedReceiver<int>* r,
                                             std::shared_ptr<std::optional<std::optional<int>>> out)
                                              -> Future<void> { out->emplace(co_await r->recv()); }(
                                             receiver.get(), done));
  rt->run_until_idle();
  EXPECT_FALSE(done->has_value());
  receiver.reset();
  int item = 1;
  (void)tx.try_send(item);
  rt->run_until_idle();
  { auto drop = std::move(tx); }
  rt->run_until_idle();
  ASSERT_TRUE(done->has_value());
  EXPECT_EQ(**done, std::nullopt);
}

TEST(BoundedChannel, SendersSeeTheReceiverLeave) {
  auto rt = TestRuntime::make();
  auto [tx, rx] = bounded_channel<int>(1);
  EXPECT_EQ(rt->block_on(tx.send(1)), std::nullopt);
  // A sender waiting for room gets its item back when the receiver goes.
  auto result = std::make_shared<std::optional<int>>();
  auto waiting = rt->spawn("test_channel", [](BoundedSender<int> s, std::shared_ptr<std::optional<int>> r) -> Future<void> {
    *r = co_await s.send(2);
  }(tx, result));
  rt->run_until_idle();
  EXPECT_FALSE(waiting->is_finished());
  rx.close();
  rt->run_until_idle();
  EXPECT_EQ(*result, 2);
  EXPECT_TRUE(tx.is_closed());
  int item = 3;
  EXPECT_EQ(tx.try_send(item), TrySendStatus::Closed);
  EXPECT_THROW(bounded_channel<int>(0), errors::Error);
}

TEST(BoundedChannel, AReceiverThatRefusesSendsStillHandsOutWhatIsQueued) {
  auto rt = TestRuntime::make();
  auto [tx, rx] = unbounded_channel<int>();
  std::shared_ptr<AsyncEvent> left = tx.receiver_gone_event();
  EXPECT_FALSE(left->is_set());
  int one = 1;
  EXPECT_EQ(tx.try_send(one), TrySendStatus::Sent);
  rx.refuse_sends();
  EXPECT_TRUE(left->is_set());
  EXPECT_TRUE(tx.is_closed());
  int two = 2;
  EXPECT_EQ(tx.try_send(two), TrySendStatus::Closed);
  // The queued item still comes out; the end only once the last sender has gone.
  EXPECT_EQ(rt->block_on(rx.recv()), 1);
  EXPECT_FALSE(rx.is_finished());
  tx.close();
  EXPECT_EQ(rt->block_on(rx.recv()), std::nullopt);
  // Asked after the receiver left, the event is set already.
  auto [tx2, rx2] = unbounded_channel<int>();
  rx2.close();
  EXPECT_TRUE(tx2.receiver_gone_event()->is_set());
}

TEST(BoundedChannel, BlockingThreadsMeetCoroutinesAcrossTheChannel) {
  auto rt = TestRuntime::make();
  // A thread blocks for room while a coroutine receives.
  auto [tx, rx] = bounded_channel<int>(1);
  std::thread producer([s = std::move(tx)]() mutable {
    for (int i = 0; i < 50; ++i) EXPECT_EQ(s.send_blocking(i), std::nullopt);
    s.close();
    EXPECT_TRUE(s.is_closed());
  });
  std::vector<int> got;
  rt->block_on([](BoundedReceiver<int>& r, std::vector<int>& out) -> Future<void> {
    while (auto v = co_await r.recv()) out.push_back(*v);
  }(rx, got));
  producer.join();
  ASSERT_EQ(got.size(), 50u);
  EXPECT_EQ(got.back(), 49);

  // A thread blocks for items while a coroutine sends; it sees the end, then a sender sees it go.
  auto [tx2, rx2] = bounded_channel<int>(2);
  std::vector<int> taken;
  std::thread consumer([r = std::move(rx2), &taken]() mutable {
    while (auto v = r.recv_blocking()) {
      taken.push_back(*v);
      if (taken.size() == 3) break;
    }
    r.close();
  });
  auto refused = rt->block_on([](BoundedSender<int> s) -> Future<std::optional<int>> {
    for (int i = 0; i < 100; ++i) {
      if (auto back = co_await s.send(i)) co_return back;
    }
    co_return std::nullopt;
  }(std::move(tx2)));
  consumer.join();
  EXPECT_EQ(taken, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(refused.has_value());
}

}  // namespace channels_test
}  // namespace
}  // namespace quorva::runtime
