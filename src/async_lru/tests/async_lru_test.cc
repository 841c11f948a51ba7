#include "async_lru/async_lru.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "async_lru/tests/test_support.h"
#include "base/log/log.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "runtime/prod.h"
#include "runtime/testing.h"

namespace quorva::async_lru {
namespace {
namespace async_lru_test {

using namespace testing;  // NOLINT
using runtime::Runtime;
using runtime::SpawnHandle;
using runtime::TestRuntime;
using std::chrono::milliseconds;
using std::chrono::seconds;

using Cache = AsyncLru<int, Val>;

class AsyncLruTest : public ::testing::Test {
 protected:
  ~AsyncLruTest() override {
    // Caches were dropped with the test body: let their workers unwind before the runtime goes.
    tasks_.clear();
    rt->run_until_idle();
  }

  template <typename F>
  Outcome& start_get(Cache& cache, int key, F generator) {
    Outcome& out = outcomes_.emplace_back();
    tasks_.push_back(rt->spawn("test_get", get_into(&cache, key, std::move(generator), &out)));
    rt->run_until_idle();
    return out;
  }
  std::shared_ptr<const Val> get_now(Cache& cache, int key, Val v) {
    Gate gate;
    gate.open();
    Outcome& out = start_get(cache, key, Generator{gate, std::move(v)});
    EXPECT_TRUE(out.done);
    EXPECT_FALSE(out.error) << *out.error;
    return out.value;
  }

  std::shared_ptr<TestRuntime> rt = TestRuntime::make();

 private:
  std::deque<Outcome> outcomes_;
  std::vector<std::unique_ptr<SpawnHandle>> tasks_;
};

TEST_F(AsyncLruTest, ConcurrentMissesShareOneComputationAndLaterGetsHit) {
  constexpr std::string_view kLabel = "t_single_flight";
  Cache cache(rt, 100, 0, 10, kLabel);
  Gate gate;
  Generator first{gate, val(7)}, second{gate, val(8)}, third{gate, val(9)};

  Outcome& a = start_get(cache, 1, first);
  Outcome& b = start_get(cache, 1, second);
  EXPECT_FALSE(a.done || b.done);
  // Both missed and built a computation; only the first one's runs.
  EXPECT_EQ(*first.calls, 1);
  EXPECT_EQ(*second.calls, 1);
  EXPECT_EQ(*gate.started, 1);
  EXPECT_EQ(cache.num_in_flight(), 1u);
  EXPECT_EQ(counts(kLabel), (Counts{0, 1, 1}));

  gate.open();
  rt->run_until_idle();
  ASSERT_TRUE(a.done && b.done);
  ASSERT_TRUE(a.value);
  EXPECT_EQ(a.value->id, 7);
  EXPECT_EQ(a.value, b.value);  // the same shared value, not a copy
  EXPECT_EQ(cache.num_in_flight(), 0u);

  Outcome& c = start_get(cache, 1, third);
  EXPECT_EQ(c.value, a.value);
  EXPECT_EQ(*third.calls, 0);  // a hit never calls its generator
  EXPECT_EQ(counts(kLabel), (Counts{1, 1, 1}));
  EXPECT_EQ(samples(ASYNC_LRU_GET_SECONDS, "success", kLabel), 3u);
  EXPECT_EQ(samples(ASYNC_LRU_COMPUTE_SECONDS, "success", kLabel), 1u);
  EXPECT_EQ(samples(ASYNC_LRU_COMPUTE_SECONDS, "error", kLabel), 0u);
  EXPECT_EQ(gauge(ASYNC_LRU_SIZE_TOTAL, kLabel), 1.0);
  EXPECT_EQ(gauge(ASYNC_LRU_NUM_ENTRIES_TOTAL, kLabel), 1.0);
}

TEST_F(AsyncLruTest, FullQueueFailsAtOnceAndLeavesNothingInFlight) {
  constexpr std::string_view kLabel = "t_queue_full";
  Cache cache(rt, 100, /*concurrency=*/1, /*queue_capacity=*/1, kLabel);
  Gate gate;
  Generator g1{gate, val(1)}, g2{gate, val(2)}, g3{gate, val(3)};
  Outcome& running = start_get(cache, 1, g1);  // taken by the worker
  Outcome& queued = start_get(cache, 2, g2);   // waits in the queue
  Outcome& refused = start_get(cache, 3, g3);
  ASSERT_TRUE(refused.done);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(*refused.error, "Queue full");
  EXPECT_TRUE(refused.error_value->is<runtime::QueueFull>());
  EXPECT_EQ(cache.num_in_flight(), 2u);
  EXPECT_EQ(counts(kLabel), (Counts{0, 3, 0}));
  EXPECT_EQ(samples(ASYNC_LRU_GET_SECONDS, "error", kLabel), 1u);
  EXPECT_EQ(samples(ASYNC_LRU_COMPUTE_SECONDS, "error", kLabel), 0u);

  gate.open();
  rt->run_until_idle();
  EXPECT_EQ(running.value->id, 1);
  EXPECT_EQ(queued.value->id, 2);
  // Once the queue drained, the refused key computes afresh.
  EXPECT_EQ(get_now(cache, 3, val(33))->id, 33);
  EXPECT_EQ(*g3.gate.started, 2);
}

TEST_F(AsyncLruTest, RequestExpiredInQueueFailsWithoutRunning) {
  constexpr std::string_view kLabel = "t_expired";
  Cache cache(rt, 100, /*concurrency=*/1, 10, kLabel);
  Gate slow, never;
  Outcome& running = start_get(cache, 1, Generator{slow, val(1)});
  Generator expiring{never, val(2)};
  Outcome& a = start_get(cache, 2, expiring);
  Outcome& b = start_get(cache, 2, expiring);
  // Past the idle expiration (5 s) while the worker is busy.
  rt->advance(seconds(6));
  EXPECT_FALSE(a.done);
  slow.open();
  rt->run_until_idle();
  ASSERT_TRUE(running.value);
  for (Outcome* o : {&a, &b}) {
    ASSERT_TRUE(o->done && o->error);
    EXPECT_EQ(*o->error, "Item expired in queue");
    EXPECT_TRUE(o->error_value->is<runtime::ExpiredInQueue>());
  }
  EXPECT_EQ(*never.started, 0);
  EXPECT_EQ(cache.num_in_flight(), 0u);
  EXPECT_FALSE(cache.contains(2));
  // Only the computation that ran logged the size.
  EXPECT_EQ(gauge(ASYNC_LRU_SIZE_TOTAL, kLabel), 1.0);
  EXPECT_EQ(get_now(cache, 2, val(22))->id, 22);
}

TEST_F(AsyncLruTest, FailureReachesEveryWaiterAndIsNotCached) {
  constexpr std::string_view kLabel = "t_failure";
  Cache cache(rt, 100, 0, 10, kLabel);
  Gate gate;
  Generator failing{gate, val(1),
                    errors::into_error(errors::ErrorMetadata::bad_request("NoSuchThing", "boom"))};
  Outcome& kicker = start_get(cache, 1, failing);
  Outcome& waiter = start_get(cache, 1, failing);
  gate.open();
  rt->run_until_idle();
  for (Outcome* o : {&kicker, &waiter}) {
    ASSERT_TRUE(o->done && o->error);
    EXPECT_EQ(*o->error, "boom");
    EXPECT_TRUE(errors::is_bad_request(*o->error_value));
    EXPECT_EQ(errors::short_msg(*o->error_value), "NoSuchThing");
  }
  EXPECT_EQ(counts(kLabel), (Counts{0, 1, 1}));
  EXPECT_EQ(samples(ASYNC_LRU_GET_SECONDS, "error", kLabel), 2u);
  // Only the kicker timed the computation.
  EXPECT_EQ(samples(ASYNC_LRU_COMPUTE_SECONDS, "error", kLabel), 1u);
  EXPECT_FALSE(cache.contains(1));
  EXPECT_EQ(cache.num_in_flight(), 0u);
  EXPECT_EQ(get_now(cache, 1, val(5))->id, 5);
}

Future<void> get_with_timeout(Runtime& rt, Cache* cache, int key, Generator g, Outcome* out) {
  try {
    auto pending = runtime::with_timeout(rt, "get", seconds(1), cache->get(key, g));
    out->value = co_await std::move(pending);
  } catch (const errors::Error& e) {
    out->error = e.display();
  }
  out->done = true;
}

TEST_F(AsyncLruTest, AbandonedGetLeavesTheComputationRunning) {
  constexpr std::string_view kLabel = "t_abandoned";
  Cache cache(rt, 100, 0, 10, kLabel);
  Gate gate;
  Outcome out;
  auto task =
      rt->spawn("test_get", get_with_timeout(*rt, &cache, 1, Generator{gate, val(4)}, &out));
  rt->advance(seconds(1));
  ASSERT_TRUE(out.done);
  EXPECT_EQ(out.error, "'get' timeout after 1s");
  EXPECT_EQ(samples(ASYNC_LRU_GET_SECONDS, "canceled", kLabel), 1u);
  EXPECT_EQ(samples(ASYNC_LRU_COMPUTE_SECONDS, "error", kLabel), 1u);
  EXPECT_EQ(counts(kLabel), (Counts{0, 1, 0}));

  gate.open();
  rt->run_until_idle();
  EXPECT_EQ(*gate.finished, 1);
  Generator unused{gate, val(0)};
  Outcome& later = start_get(cache, 1, unused);
  EXPECT_EQ(later.value->id, 4);
  EXPECT_EQ(*unused.calls, 0);
  EXPECT_EQ(counts(kLabel), (Counts{1, 1, 0}));
}

TEST_F(AsyncLruTest, EvictsLeastRecentlyUsedAndRecordsTheAge) {
  constexpr std::string_view kLabel = "t_evict";
  Cache cache(rt, /*max_size=*/3, 0, 10, kLabel);
  for (int k : {1, 2, 3}) get_now(cache, k, val(k));
  rt->advance(milliseconds(1500));
  get_now(cache, 1, val(0));  // a hit: 1 becomes the most recently used
  get_now(cache, 4, val(4));
  EXPECT_TRUE(cache.contains(1));
  EXPECT_FALSE(cache.contains(2));
  EXPECT_TRUE(cache.contains(3));
  EXPECT_TRUE(cache.contains(4));
  EXPECT_EQ(cache.current_size(), 3u);
  EXPECT_EQ(counter(ASYNC_LRU_EVICTED_TOTAL, kLabel), 1u);
  EXPECT_EQ(gauge(ASYNC_LRU_EVICTED_AGE_SECONDS, kLabel), 1.5);
  EXPECT_EQ(gauge(ASYNC_LRU_SIZE_TOTAL, kLabel), 3.0);
  EXPECT_EQ(gauge(ASYNC_LRU_NUM_ENTRIES_TOTAL, kLabel), 3.0);
}

// A ready value is answered at once and counts as a hit that keeps the entry recently used; a
// key not ready (absent, or still being computed) gets nothing, and nothing is queued or counted.
TEST_F(AsyncLruTest, GetIfReadyAnswersOnlyReadyValues) {
  constexpr std::string_view kLabel = "t_if_ready";
  Cache cache(rt, /*max_size=*/2, 0, 10, kLabel);
  EXPECT_EQ(cache.get_if_ready(1), nullptr);
  EXPECT_EQ(cache.num_in_flight(), 0u);
  get_now(cache, 1, val(1));
  get_now(cache, 2, val(2));
  std::shared_ptr<const Val> ready = cache.get_if_ready(1);
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->id, 1);
  EXPECT_EQ(counts(kLabel), (Counts{1, 2, 0}));
  get_now(cache, 3, val(3));
  EXPECT_TRUE(cache.contains(1)) << "the answered entry was the most recently used";
  EXPECT_FALSE(cache.contains(2));

  Gate gate;
  Outcome& pending = start_get(cache, 4, Generator{gate, val(4)});
  EXPECT_EQ(cache.get_if_ready(4), nullptr);
  EXPECT_EQ(cache.num_in_flight(), 1u);
  gate.open();
  rt->run_until_idle();
  EXPECT_TRUE(pending.done);
  EXPECT_NE(cache.get_if_ready(4), nullptr);
  EXPECT_EQ(counts(kLabel), (Counts{2, 4, 0}));
}

// A value over the bound on its own stays cached (else every get would compute it again): the
// older entries leave first, one warning names the key and the size, and the next insertion
// evicts it like any older entry.
TEST_F(AsyncLruTest, ValueBiggerThanTheCacheStaysUntilTheNextInsertion) {
  constexpr std::string_view kLabel = "t_oversize";
  log::CapturedLogs logs;
  Cache cache(rt, /*max_size=*/10, 0, 10, kLabel);
  get_now(cache, 1, val(1, 4));
  get_now(cache, 2, val(2, 100));
  EXPECT_FALSE(cache.contains(1));
  EXPECT_TRUE(cache.contains(2));
  EXPECT_EQ(cache.current_size(), 100u);
  EXPECT_EQ(counter(ASYNC_LRU_EVICTED_TOTAL, kLabel), 1u);
  EXPECT_TRUE(
      logs.contains(log::Level::warn,
                    "Value of key 2 (100 bytes) is larger than the t_oversize cache's "
                    "bound of 10 bytes; it stays cached, older entries were evicted first"));
  // Served again without computing.
  Generator again(Gate{}, val(0));
  EXPECT_EQ(start_get(cache, 2, again).value->id, 2);
  EXPECT_EQ(*again.calls, 0);
  // Exactly at max_size nothing more goes; the oversized entry is the older one now.
  get_now(cache, 3, val(3, 10));
  EXPECT_TRUE(cache.contains(3));
  EXPECT_FALSE(cache.contains(2));
  EXPECT_EQ(cache.current_size(), 10u);
  EXPECT_EQ(counter(ASYNC_LRU_EVICTED_TOTAL, kLabel), 2u);
}

TEST_F(AsyncLruTest, ValueThatChangedSizeIsAccountedByItsRecordedSize) {
  constexpr std::string_view kLabel = "t_size_change";
  log::CapturedLogs logs;
  Cache cache(rt, /*max_size=*/2, 0, 10, kLabel);
  auto first = get_now(cache, 1, val(1, 1));
  get_now(cache, 2, val(2, 1));
  first->weight->store(5);
  get_now(cache, 3, val(3, 1));
  EXPECT_FALSE(cache.contains(1));
  EXPECT_EQ(cache.current_size(), 2u);
  EXPECT_TRUE(logs.contains(log::Level::warn,
                            "Value changed size from 1 to 5 while in the t_size_change cache!"));
}

TEST_F(AsyncLruTest, ComputationsBeyondTheConcurrencyLimitWaitInTheQueue) {
  struct Case {
    size_t concurrency;
    int started_at_once;
  } cases[] = {{2, 2}, {0, 3}};
  for (const auto& c : cases) {
    Cache cache(rt, 100, c.concurrency, 10, "t_concurrency");
    Gate gates[3];
    Outcome* outs[3];
    for (int i = 0; i < 3; i++) outs[i] = &start_get(cache, i, Generator{gates[i], val(i)});
    EXPECT_EQ(*gates[0].started + *gates[1].started + *gates[2].started, c.started_at_once)
        << c.concurrency;
    gates[0].open();
    rt->run_until_idle();
    EXPECT_TRUE(outs[0]->done);
    EXPECT_EQ(*gates[2].started, 1) << c.concurrency;
    gates[1].open();
    gates[2].open();
    rt->run_until_idle();
    EXPECT_TRUE(outs[1]->done && outs[2]->done);
  }
}

TEST_F(AsyncLruTest, DroppingTheLastHandleAbortsTheWorker) {
  auto cache = std::make_unique<Cache>(rt, 100, /*concurrency=*/1, 10, "t_drop");
  Gate running_gate, queued_gate;
  Outcome& running = start_get(*cache, 1, Generator{running_gate, val(1)});
  Outcome& queued = start_get(*cache, 2, Generator{queued_gate, val(2)});
  auto copy = std::make_unique<Cache>(*cache);
  cache.reset();
  rt->run_until_idle();
  EXPECT_FALSE(running.done);  // a copy still holds the worker
  copy.reset();
  rt->run_until_idle();
  for (Outcome* o : {&running, &queued}) {
    ASSERT_TRUE(o->done && o->error);
    EXPECT_EQ(*o->error, "channel closed");
  }
  // The running computation was stopped, the queued one never started.
  EXPECT_EQ(*running_gate.exited, 1);
  EXPECT_EQ(*running_gate.finished, 0);
  EXPECT_EQ(*queued_gate.started, 0);
}

using StrCache = AsyncLru<std::string, Val>;

Future<StrCache::ValueMap> batch(Gate gate) {
  ++*gate.started;
  co_await gate.open_event->wait();
  StrCache::ValueMap map;
  map.emplace("a", std::make_shared<const Val>(val(1)));
  map.emplace("b", std::make_shared<const Val>(val(2, 3)));
  co_return map;
}

Future<void> prepopulate_into(StrCache* cache, std::string key, Gate gate, Outcome* out) {
  try {
    // Built apart from the co_await (g++ 12 and capturing lambdas inside co_await expressions).
    auto pending = cache->get_and_prepopulate(key, "batch", [gate] { return batch(gate); });
    out->value = co_await std::move(pending);
  } catch (const errors::Error& e) {
    out->error = e.display();
  }
  out->done = true;
}

TEST_F(AsyncLruTest, PrepopulatingComputationServesEveryKeyOfItsInFlightKey) {
  constexpr std::string_view kLabel = "t_prepopulate";
  log::CapturedLogs logs;
  StrCache cache(rt, 100, 0, 10, kLabel);
  Gate gate;
  std::deque<Outcome> outs(3);
  std::vector<std::unique_ptr<SpawnHandle>> tasks;
  const char* keys[] = {"a", "b", "c"};
  for (int i = 0; i < 3; i++) {
    tasks.push_back(rt->spawn("test_get", prepopulate_into(&cache, keys[i], gate, &outs[i])));
  }
  rt->run_until_idle();
  gate.open();
  rt->run_until_idle();
  EXPECT_EQ(*gate.started, 1);
  EXPECT_EQ(outs[0].value->id, 1);
  EXPECT_EQ(outs[1].value->id, 2);
  EXPECT_EQ(outs[2].error, "Value generator did not produce requested key");
  EXPECT_TRUE(cache.contains("a"));
  EXPECT_TRUE(cache.contains("b"));
  EXPECT_EQ(cache.current_size(), 4u);
  EXPECT_EQ(counts(kLabel), (Counts{0, 1, 2}));
  EXPECT_TRUE(logs.contains(log::Level::debug, "Getting key \"a\" with status Kickoff"));
  EXPECT_TRUE(logs.contains(log::Level::debug, "Getting key \"c\" with status Waiting"));
  EXPECT_TRUE(
      logs.contains(log::Level::debug, "Finished waiting on another task to fetch key \"b\""));

  // A later computation producing a ready key replaces it: no eviction, the size follows.
  Gate again;
  again.open();
  Outcome replaced;
  tasks.push_back(
      rt->spawn("test_get", [](StrCache* cache, Gate gate, Outcome* out) -> Future<void> {
        auto pending =
            cache->get_and_prepopulate("c", "again", [gate]() -> Future<StrCache::ValueMap> {
              return [](Gate) -> Future<StrCache::ValueMap> {
                StrCache::ValueMap map;
                map.emplace("b", std::make_shared<const Val>(val(20, 10)));
                map.emplace("c", std::make_shared<const Val>(val(30, 1)));
                co_return map;
              }(gate);
            });
        out->value = co_await std::move(pending);
        out->done = true;
      }(&cache, again, &replaced)));
  rt->run_until_idle();
  ASSERT_TRUE(replaced.done);
  EXPECT_EQ(replaced.value->id, 30);
  EXPECT_EQ(cache.current_size(), 1u + 10u + 1u);
  EXPECT_EQ(counter(ASYNC_LRU_EVICTED_TOTAL, kLabel), 0u);
}

// The values of one computation together over the bound: none of them evicts another.
TEST_F(AsyncLruTest, OversizedBatchKeepsAllItsValues) {
  constexpr std::string_view kLabel = "t_oversize_batch";
  log::CapturedLogs logs;
  StrCache cache(rt, /*max_size=*/2, 0, 10, kLabel);
  Gate gate;
  gate.open();
  Outcome out;
  auto task = rt->spawn("test_get", prepopulate_into(&cache, "a", gate, &out));
  rt->run_until_idle();
  ASSERT_TRUE(out.done);
  EXPECT_EQ(out.value->id, 1);
  EXPECT_TRUE(cache.contains("a"));
  EXPECT_TRUE(cache.contains("b"));
  EXPECT_EQ(cache.current_size(), 4u);
  EXPECT_EQ(counter(ASYNC_LRU_EVICTED_TOTAL, kLabel), 0u);
  EXPECT_TRUE(logs.contains(log::Level::warn,
                            "(4 bytes with 1 more computed with it) is larger than "
                            "the t_oversize_batch cache's bound of 2 bytes"));
}

// Many threads hammer a few keys: each key is computed once, every get sees its own key's value,
// and the size accounting stays exact while entries are evicted under the readers.
Future<void> hammer(StrCache* cache, Runtime* rt, int worker, std::atomic<int>* computations,
                    std::atomic<int>* wrong) {
  for (int i = 0; i < 400; i++) {
    int k = (i * 7 + worker * 13) % 40;
    auto pending = cache->get(std::to_string(k), [k, rt, computations]() -> Future<Val> {
      return [](int k, Runtime* rt, std::atomic<int>* computations) -> Future<Val> {
        computations->fetch_add(1);
        co_await rt->wait(std::chrono::microseconds(50));
        co_return val(k);
      }(k, rt, computations);
    });
    auto v = co_await std::move(pending);
    if (v->id != k) wrong->fetch_add(1);
  }
}

TEST(AsyncLruThreads, ManyThreadsGetConsistentValues) {
  static auto rt = runtime::ProdRuntime::make(runtime::init_executor());
  struct Case {
    uint64_t max_size;
    bool each_key_once;
  } cases[] = {{1000, true}, {8, false}};
  for (const auto& c : cases) {
    std::atomic<int> computations{0}, wrong{0};
    StrCache cache(rt, c.max_size, 4, 1000, "t_threads");
    rt->block_on(
        "test_main",
        [](StrCache* cache, Runtime* rt, std::atomic<int>* computations,
           std::atomic<int>* wrong) -> Future<void> {
          std::vector<std::unique_ptr<SpawnHandle>> tasks;
          for (int w = 0; w < 16; w++) {
            tasks.push_back(rt->spawn("test_hammer", hammer(cache, rt, w, computations, wrong)));
          }
          for (auto& t : tasks) co_await t->join();
        }(&cache, rt.get(), &computations, &wrong));
    EXPECT_EQ(wrong.load(), 0);
    if (c.each_key_once) {
      EXPECT_EQ(computations.load(), 40);
    }
    EXPECT_LE(cache.current_size(), c.max_size);
    EXPECT_EQ(cache.current_size(), cache.num_entries());
    EXPECT_EQ(cache.num_in_flight(), 0u);
  }
}

}  // namespace async_lru_test
}  // namespace
}  // namespace quorva::async_lru
