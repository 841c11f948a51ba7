#include "common/runtime/codel_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/metrics/shared_metrics.h"
#include "runtime/prod.h"
#include "runtime/testing.h"

namespace quorva::runtime {
namespace {
namespace codel_queue_test {

using namespace std::chrono_literals;

constexpr Duration kIdle = 5s;
constexpr Duration kCongested = 50ms;

struct Fixture {
  std::shared_ptr<TestRuntime> rt = TestRuntime::make();
  CoDelQueuePair<std::string> q;

  explicit Fixture(size_t capacity, Duration idle = kIdle, Duration congested = kCongested)
      : q(make_codel_queue_with_expiration<std::string>(rt, capacity, idle, congested)) {}

  void send(const std::string& item) { ASSERT_TRUE(q.sender.try_send(item)) << item; }

  // Receives what can be taken now, as "item" or "item!" for an expired one.
  std::string receive() {
    auto r = q.receiver.try_next();
    if (!r) return "<none>";
    return r->item + (r->expired ? "!" : "");
  }
};

std::vector<std::string> drain(Fixture& f) {
  std::vector<std::string> out;
  for (std::string s = f.receive(); s != "<none>"; s = f.receive()) out.push_back(s);
  return out;
}

TEST(CoDelQueueTest, CapacityBoundsTheQueue) {
  Fixture zero(0);
  EXPECT_FALSE(zero.q.sender.try_send("a"));
  EXPECT_EQ(zero.receive(), "<none>");

  Fixture two(2);
  two.send("a");
  two.send("b");
  EXPECT_FALSE(two.q.sender.try_send("c"));
  EXPECT_EQ(two.receive(), "a");
  EXPECT_TRUE(two.q.sender.try_send("c"));
  EXPECT_EQ(drain(two), (std::vector<std::string>{"b", "c"}));
}

TEST(CoDelQueueTest, DeadlineFollowsIdleAndCongestedExpiration) {
  struct Case {
    const char* name;
    Duration idle, congested;
    Duration wait_before_second;  // since the queue was last empty
    Duration first_deadline, second_deadline;  // from the start
  };
  const Case cases[] = {
      // Into an empty queue: now + the larger expiration.
      {"idle larger", 5s, 50ms, 3s, 5s, 5s},  // second: last_empty + idle, 2 s from now
      {"congested larger", 10ms, 50ms, 0s, 50ms, 50ms},
      // Not empty for 4.95 s: now + congested beats last_empty + idle.
      {"nearly overloaded", 5s, 50ms, 4950ms, 5s, 5s},
      {"overloaded", 5s, 50ms, 4980ms, 5s, 5030ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rt = TestRuntime::make();
    auto [sender, receiver] = make_codel_queue_with_expiration<std::string>(rt, 10, c.idle, c.congested);
    Instant t0 = rt->monotonic_now();
    ASSERT_TRUE(sender.try_send("first"));
    rt->advance(c.wait_before_second);
    ASSERT_TRUE(sender.try_send("second"));
    auto a = rt->block_on(receiver.next_with_expiration());
    auto b = rt->block_on(receiver.next_with_expiration());
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->item, "first");
    ASSERT_TRUE(a->deadline && b->deadline);
    EXPECT_EQ(*a->deadline - t0, c.first_deadline);
    EXPECT_EQ(*b->deadline - t0, c.second_deadline);
  }
}

TEST(CoDelQueueTest, DeadlineEqualToNowExpires) {
  Fixture f(10);
  f.send("a");
  f.rt->advance(kIdle - 1ns);
  f.send("b");
  EXPECT_EQ(f.receive(), "a");  // one nanosecond before its deadline

  Fixture g(10);
  g.send("a");
  g.rt->advance(kIdle);
  EXPECT_EQ(g.receive(), "a!");

  auto [sender, receiver] = make_codel_queue_with_expiration<std::string>(g.rt, 10, kIdle, kCongested);
  ASSERT_TRUE(sender.try_send("x"));
  g.rt->advance(kIdle);
  auto r = g.rt->block_on(receiver.next_with_expiration());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->deadline, std::nullopt);  // handed out expired: no deadline
}

TEST(CoDelQueueTest, ServiceOrderOldestFirstUnlessOverloaded) {
  // Not overloaded: the queue was empty a moment ago.
  Fixture calm(10);
  calm.send("A");
  calm.send("B");
  calm.send("C");
  EXPECT_EQ(drain(calm), (std::vector<std::string>{"A", "B", "C"}));

  // Overloaded: X has kept the queue non-empty for a whole idle expiration, so A, B and C get the
  // congested expiration and the newest is served first; X itself has expired.
  Fixture busy(10);
  busy.send("X");
  busy.rt->advance(kIdle);
  busy.send("A");
  busy.send("B");
  busy.send("C");
  EXPECT_EQ(busy.receive(), "X!");
  EXPECT_EQ(busy.receive(), "C");
  // The front item's deadline passes between two receives: it comes next, marked expired.
  busy.rt->advance(kCongested);
  EXPECT_EQ(drain(busy), (std::vector<std::string>{"A!", "B!"}));

  // Emptied by serving newest first, the queue counts as empty again: oldest first once more.
  Fixture recovers(10);
  recovers.send("X");
  recovers.rt->advance(kIdle - 1ms);
  recovers.send("A");
  recovers.rt->advance(1ms);
  EXPECT_EQ(recovers.receive(), "X!");
  EXPECT_EQ(recovers.receive(), "A");  // taken from the back under overload; now empty
  recovers.send("D");
  recovers.send("E");
  EXPECT_EQ(drain(recovers), (std::vector<std::string>{"D", "E"}));
}

TEST(CoDelQueueTest, MetricsFollowTheQueue) {
  auto& length = *common::metrics::COMMON_CODEL_QUEUE_LENGTH_TOTAL;
  auto& overloaded = *common::metrics::COMMON_CODEL_QUEUE_OVERLOADED_TOTAL;
  Fixture f(10);
  f.send("a");
  f.send("b");
  EXPECT_EQ(length.value().get(), 1.0);  // recorded before the push
  f.rt->advance(kIdle);
  EXPECT_EQ(f.receive(), "a!");
  EXPECT_EQ(length.value().get(), 1.0);
  EXPECT_EQ(overloaded.value().get(), 1.0);
  EXPECT_EQ(f.receive(), "b!");
  EXPECT_EQ(length.value().get(), 0.0);
  EXPECT_EQ(overloaded.value().get(), 0.0);  // emptied: last_empty is now
}

// A receive counts the item it takes before it drains the items handed in, so a producer may be
// accepted against that count while the queue is still full: its item must wait for the next
// holder rather than push the queue past its capacity, and the count must come out exact.
TEST(CoDelQueueTest, ItemAcceptedDuringAReceiveWaitsForRoom) {
  auto& length = *common::metrics::COMMON_CODEL_QUEUE_LENGTH_TOTAL;
  auto rt = TestRuntime::make();
  auto inner = std::make_shared<codel_detail::Inner<std::string>>(rt, 2, kIdle, kCongested);
  CoDelQueueSender<std::string> sender(inner);
  CoDelQueueReceiver<std::string> receiver(inner);
  ASSERT_TRUE(sender.try_send("a"));
  ASSERT_TRUE(sender.try_send("b"));
  // What a producer does when it sees the room counted early: reserve a place, hand the item in.
  inner->accepted.fetch_add(1);
  std::string c = "c";
  size_t pos = 0;
  ASSERT_TRUE(inner->intake.try_push(c, rt->monotonic_now(), &pos));

  auto first = receiver.try_next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->item, "a");
  EXPECT_EQ(length.value().get(), 1.0);  // "c" is not in the queue yet
  EXPECT_FALSE(inner->intake.drained(pos));
  EXPECT_FALSE(sender.try_send("x"));  // still full: "b" queued, "c" handed in

  auto second = receiver.try_next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->item, "b");
  EXPECT_TRUE(inner->intake.drained(pos));
  auto third = receiver.try_next();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->item, "c");
  EXPECT_FALSE(receiver.try_next());

  // Every place is free again, and no more than the capacity.
  EXPECT_TRUE(sender.try_send("d"));
  EXPECT_TRUE(sender.try_send("e"));
  EXPECT_FALSE(sender.try_send("f"));
}

TEST(CoDelQueueTest, StreamEndsAfterLastSender) {
  Fixture f(10);
  f.send("a");
  f.send("b");
  {
    auto copy = f.q.sender;
    f.q.sender = CoDelQueueSender<std::string>(nullptr);
    ASSERT_TRUE(copy.try_send("c"));
  }
  // Remaining items are still handed out, expired ones marked, then the stream ends.
  f.rt->advance(kIdle);
  std::vector<std::string> got;
  f.rt->block_on([](CoDelQueueReceiver<std::string>& r, std::vector<std::string>& out) -> Future<void> {
    while (auto item = co_await r.next()) out.push_back(item->item + (item->expired ? "!" : ""));
  }(f.q.receiver, got));
  EXPECT_EQ(got, (std::vector<std::string>{"a!", "b!", "c!"}));
  bool ended = false;
  EXPECT_FALSE(f.q.receiver.try_next(&ended));
  EXPECT_TRUE(ended);
}

Future<void> receive_all(CoDelQueueReceiver<std::string>& r, std::vector<std::string>& out, bool& ended) {
  while (auto item = co_await r.next()) out.push_back(item->item);
  ended = true;
}

TEST(CoDelQueueTest, WaitingReceiverIsWokenBySendAndByLastSenderLeaving) {
  Fixture f(10);
  std::vector<std::string> got;
  bool ended = false;
  auto task = f.rt->spawn("test", receive_all(f.q.receiver, got, ended));
  f.rt->run_until_idle();
  EXPECT_TRUE(got.empty());
  f.send("a");
  f.rt->run_until_idle();
  EXPECT_EQ(got, std::vector<std::string>{"a"});
  f.send("b");
  f.send("c");
  f.rt->run_until_idle();
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(ended);
  f.q.sender = CoDelQueueSender<std::string>(nullptr);
  f.rt->run_until_idle();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(task->is_finished());
}

TEST(CoDelQueueTest, DroppedReceiverLeavesItemsInPlace) {
  auto rt = TestRuntime::make();
  auto q = make_codel_queue_with_expiration<std::string>(rt, 2, kIdle, kCongested);
  auto expired = q.receiver.expired_receiver();
  { auto gone = std::move(q.receiver); }
  EXPECT_TRUE(q.sender.try_send("a"));
  EXPECT_TRUE(q.sender.try_send("b"));
  EXPECT_FALSE(q.sender.try_send("c"));
  // The items are still there: the expired receiver can take them once due.
  rt->advance(kIdle);
  EXPECT_EQ(rt->block_on(expired.next()), "a");
  EXPECT_EQ(rt->block_on(expired.next()), "b");
}

Future<void> receive_expired(CoDelQueueExpiredReceiver<std::string>& r, std::vector<std::string>& out, bool& ended) {
  while (auto item = co_await r.next()) out.push_back(*item);
  ended = true;
}

TEST(CoDelQueueTest, ExpiredReceiverSleepsUntilTheFrontDeadline) {
  Fixture f(10);
  auto expired = f.q.receiver.expired_receiver();
  std::vector<std::string> got;
  bool ended = false;
  auto task = f.rt->spawn("test", receive_expired(expired, got, ended));
  f.rt->run_until_idle();  // empty: waits for a send
  f.send("a");
  f.rt->advance(kIdle - 1ns);
  EXPECT_TRUE(got.empty());  // never takes an item that has not expired
  f.rt->advance(1ns);
  EXPECT_EQ(got, std::vector<std::string>{"a"});

  f.send("b");
  f.rt->run_until_idle();  // now asleep until the deadline of "b"
  f.q.sender = CoDelQueueSender<std::string>(nullptr);
  f.rt->advance(kIdle);  // "b" comes due while the receiver sleeps: it is handed out
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(ended);

  // Senders gone and a front item not yet due: the stream ends without taking it.
  Fixture g(10);
  auto early = g.q.receiver.expired_receiver();
  g.send("c");
  g.q.sender = CoDelQueueSender<std::string>(nullptr);
  EXPECT_EQ(g.rt->block_on(early.next()), std::nullopt);
  EXPECT_EQ(g.receive(), "c");  // left for the main receiver
}

TEST(CoDelQueueTest, HugeExpirationsSaturate) {
  auto rt = TestRuntime::make();
  auto q = make_codel_queue_with_expiration<int>(rt, 4, Duration::max(), Duration::max());
  ASSERT_TRUE(q.sender.try_send(1));
  rt->advance(24h * 365);
  auto r = q.receiver.try_next();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->expired);
  EXPECT_EQ(codel_detail::to_duration(std::chrono::milliseconds::max()), Duration::max());
  EXPECT_EQ(codel_detail::to_duration(std::chrono::milliseconds(50)), 50ms);
}

// Four producer threads against one consumer task on the production runtime: every item arrives
// exactly once, none is lost to a missed wake-up.
TEST(CoDelQueueTest, ConcurrentProducersLoseNothing) {
  auto rt = ProdRuntime::make(init_executor());
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 20000;
  auto q = make_codel_queue_with_expiration<int>(rt, 1 << 20, 1h, 1h);
  std::vector<std::thread> producers;
  std::vector<CoDelQueueSender<int>> senders(kProducers, q.sender);
  q.sender = CoDelQueueSender<int>(nullptr);
  std::atomic<bool> go{false};
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p, s = std::move(senders[p])]() mutable {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerProducer; ++i) {
        while (!s.try_send(p * kPerProducer + i)) std::this_thread::yield();
        if (i % 1000 == 0) std::this_thread::yield();
      }
    });
  }
  std::vector<int> seen(kProducers * kPerProducer, 0);
  go = true;
  rt->block_on("main", [](CoDelQueueReceiver<int>& r, std::vector<int>& seen) -> Future<void> {
    while (auto item = co_await r.next()) ++seen[item->item];
  }(q.receiver, seen));
  for (auto& t : producers) t.join();
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], 1) << i;
}

constexpr int kOrderedProducers = 4;
constexpr int kOrderedPerProducer = 5000;

// Receives everything, checking that each producer's items come in the order they were sent;
// pauses now and then so that the queue fills up, refuses and drains again.
Future<void> receive_in_order(ProdRuntime& rt, CoDelQueueReceiver<int>& r, std::vector<int>& next_index,
                              bool& in_order, bool& any_expired) {
  size_t count = 0;
  while (auto item = co_await r.next()) {
    int producer = item->item / kOrderedPerProducer;
    int index = item->item % kOrderedPerProducer;
    if (index != next_index[producer]) in_order = false;
    next_index[producer] = index + 1;
    any_expired = any_expired || item->expired;
    if (++count % 500 == 0) co_await rt.wait(100us);
  }
}

// Producers against small queues: every accepted item arrives exactly once, and since the queue
// is never overloaded, each producer's items arrive in the order they were sent.
TEST(CoDelQueueTest, ConcurrentProducersKeepTheirOrderAtCapacity) {
  auto rt = ProdRuntime::make(init_executor());
  for (size_t capacity : {size_t{1}, size_t{7}, size_t{256}}) {
    SCOPED_TRACE(capacity);
    auto q = make_codel_queue_with_expiration<int>(rt, capacity, 1h, 1h);
    std::vector<std::thread> producers;
    std::vector<CoDelQueueSender<int>> senders(kOrderedProducers, q.sender);
    q.sender = CoDelQueueSender<int>(nullptr);
    for (int p = 0; p < kOrderedProducers; ++p) {
      producers.emplace_back([p, s = std::move(senders[p])]() mutable {
        for (int i = 0; i < kOrderedPerProducer; ++i) {
          while (!s.try_send(p * kOrderedPerProducer + i)) std::this_thread::yield();
        }
      });
    }
    std::vector<int> next_index(kOrderedProducers, 0);
    bool in_order = true;
    bool any_expired = false;
    rt->block_on("main", receive_in_order(*rt, q.receiver, next_index, in_order, any_expired));
    for (auto& t : producers) t.join();
    EXPECT_TRUE(in_order);
    EXPECT_FALSE(any_expired);
    EXPECT_EQ(next_index, std::vector<int>(kOrderedProducers, kOrderedPerProducer));
  }
}

// Producers racing to fill a queue that nobody drains: exactly `capacity` items get in, and every
// accepted send and every receive records exactly one time-since-empty sample.
TEST(CoDelQueueTest, RacingProducersFillExactlyToCapacity) {
  auto rt = ProdRuntime::make(init_executor());
  constexpr size_t kCapacity = 100;
  constexpr int kThreads = 8;
  const auto& samples = common::metrics::COMMON_CODEL_QUEUE_TIME_SINCE_EMPTY_SECONDS->value();
  uint64_t samples_before = samples.count();
  auto q = make_codel_queue_with_expiration<int>(rt, kCapacity, 1h, 1h);
  std::atomic<size_t> accepted{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, s = q.sender]() mutable {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 1000; ++i) {
        if (s.try_send(i)) accepted.fetch_add(1);
      }
    });
  }
  go = true;
  for (auto& t : producers) t.join();
  EXPECT_EQ(accepted.load(), kCapacity);
  EXPECT_EQ(samples.count() - samples_before, kCapacity);

  size_t received = 0;
  while (q.receiver.try_next()) ++received;
  EXPECT_EQ(received, kCapacity);
  EXPECT_EQ(samples.count() - samples_before, 2 * kCapacity + 1);  // and the empty poll
  EXPECT_TRUE(q.sender.try_send(1));
}

}  // namespace codel_queue_test
}  // namespace
}  // namespace quorva::runtime
