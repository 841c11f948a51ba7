// The pool with real V8 isolates on real worker threads under the production runtime: isolate
// reuse and replacement, per-client limits, time and memory limits, callers that stop waiting,
// nested calls, a dead scheduler.
#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log.h"
#include "errors/error_chain.h"
#include "errors/testing.h"
#include "isolate/tests/metrics_util.h"
#include "isolate/tests/pool_util.h"

namespace quorva::isolate {
namespace {
namespace pool_test {

using namespace std::chrono_literals;
using namespace testing;

TEST(Pool, RunsAScriptAndKeepsTheIsolateForTheSameClient) {
  std::optional<IsolateClient> pool = make_test_pool(prod_runtime(), 1);
  log::CapturedLogs logs;
  TestOutcome first = outcome_of(run_request(*pool, "a", script("[1, 2, 3].map(x => x * 7).join()")));
  EXPECT_EQ(first.value, "7,14,21");
  TestOutcome second = outcome_of(run_request(*pool, "a", script("6 * 7")));
  EXPECT_EQ(second.value, "42");
  EXPECT_EQ(second.isolate_id, first.isolate_id);
  EXPECT_TRUE(logs.contains(log::Level::debug, "Reusing isolate for client a"));
  // A thrown error is the function's own outcome, not a failed request.
  Result<UdfRunOutcome> thrown = run_request(*pool, "a", script("throw new TypeError('nope')"));
  ASSERT_TRUE(std::holds_alternative<UdfRunOutcome>(thrown));
  EXPECT_TRUE(std::get<UdfRunOutcome>(thrown).developer_error);
  EXPECT_EQ(outcome_of(std::move(thrown)).js_error->message, "TypeError: nope");
  shut_down(pool);
}

TEST(Pool, TheWorkerThatFinishedLastIsChosen) {
  auto rt = prod_runtime();
  std::optional<IsolateClient> pool = make_test_pool(rt, 2);
  TestScript quick = script("'quick'");
  quick.pause = 50ms;
  TestScript slow = script("'slow'");
  slow.pause = 300ms;
  Pending a(*rt, *pool, "a", quick);
  Pending b(*rt, *pool, "a", slow);
  TestOutcome first = outcome_of(a.get(*rt));
  TestOutcome last = outcome_of(b.get(*rt));
  EXPECT_NE(first.isolate_id, last.isolate_id);
  std::this_thread::sleep_for(50ms);  // both idle again
  EXPECT_EQ(outcome_of(run_request(*pool, "a", script("1"))).isolate_id, last.isolate_id);
  shut_down(pool);
}

// Requests one after the other and back to back, on one worker and on several: every request
// starts in a context no earlier request touched.
TEST(Pool, EveryRequestGetsAContextNoEarlierRequestTouched) {
  auto rt = prod_runtime();
  const std::string probe =
      "const seen = typeof globalThis.leftBehind + ',' + typeof ({}).leftBehindToo; "
      "globalThis.leftBehind = 1; Object.prototype.leftBehindToo = 1; seen";
  for (size_t workers : {size_t{1}, size_t{3}}) {
    std::optional<IsolateClient> pool = make_test_pool(rt, workers);
    // One after the other (the context made while the worker waited) ...
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(outcome_of(run_request(*pool, "a", script(probe))).value, "undefined,undefined")
          << workers << " workers, request " << i;
    }
    // ... and back to back from several callers (the next request already waiting).
    std::vector<std::unique_ptr<Pending>> burst;
    for (int i = 0; i < 12; ++i) burst.push_back(std::make_unique<Pending>(*rt, *pool, "a", script(probe)));
    for (auto& p : burst) EXPECT_EQ(outcome_of(p->get(*rt)).value, "undefined,undefined") << workers << " workers";
    shut_down(pool);
  }
}

// Callers hand requests to idle workers themselves while the scheduler also hands them out: many
// callers at once on a small pool are all served, by no more workers than the pool holds, and the
// pool counts every worker idle again afterwards (a fourth client still finds room).
TEST(Pool, CallersAndTheSchedulerShareTheIdleWorkers) {
  auto rt = prod_runtime();
  std::optional<IsolateClient> pool = make_test_pool(rt, 3);
  std::vector<uint64_t> ids;
  for (int round = 0; round < 4; ++round) {
    std::vector<std::unique_ptr<Pending>> burst;
    for (int i = 0; i < 16; ++i) {
      burst.push_back(std::make_unique<Pending>(*rt, *pool, "a", script(std::to_string(i))));
    }
    for (int i = 0; i < 16; ++i) {
      TestOutcome got = outcome_of(burst[i]->get(*rt));
      EXPECT_EQ(got.value, std::to_string(i));
      if (std::find(ids.begin(), ids.end(), got.isolate_id) == ids.end()) ids.push_back(got.isolate_id);
    }
    // One after the other as well, each caller finding a worker idle.
    for (int i = 0; i < 8; ++i) {
      TestOutcome got = outcome_of(run_request(*pool, "a", script("'next'")));
      EXPECT_EQ(got.value, "next");
      if (std::find(ids.begin(), ids.end(), got.isolate_id) == ids.end()) ids.push_back(got.isolate_id);
    }
  }
  EXPECT_LE(ids.size(), 3u);
  EXPECT_EQ(outcome_of(run_request(*pool, "b", script("'b'"))).value, "b");
  shut_down(pool);
}

TEST(Pool, AClientChangeReplacesTheIsolate) {
  std::optional<IsolateClient> pool = make_test_pool(prod_runtime(), 1);
  double before = metric_value("recreate_isolate_total", "reason=\"client_id_changed\"");
  TestOutcome a = outcome_of(run_request(*pool, "a", script("1")));
  TestOutcome b = outcome_of(run_request(*pool, "b", script("2")));
  EXPECT_NE(a.isolate_id, b.isolate_id);
  EXPECT_EQ(metric_value("recreate_isolate_total", "reason=\"client_id_changed\"") - before, 1);
  shut_down(pool);
}

TEST(Pool, PerClientLimits) {
  EXPECT_EQ(SharedIsolateScheduler::per_client_limit(300, 100), 300u);
  EXPECT_EQ(SharedIsolateScheduler::per_client_limit(300, 1), 3u);
  EXPECT_EQ(SharedIsolateScheduler::per_client_limit(10, 15), 2u);  // ceil(1.5)
  EXPECT_EQ(SharedIsolateScheduler::per_client_limit(10, 0), 1u);   // never 0
  EXPECT_THROW(SharedIsolateScheduler::per_client_limit(SIZE_MAX, 2), errors::Error);

  auto rt = prod_runtime();
  std::optional<IsolateClient> pool = make_test_pool(rt, 10, 15);
  TestScript slow = script("'slow'");
  slow.pause = 600ms;
  Pending one(*rt, *pool, "a", slow);
  Pending two(*rt, *pool, "a", slow);
  std::this_thread::sleep_for(200ms);
  // The client holds its two workers: its third request is refused at once ...
  Result<UdfRunOutcome> third = run_request(*pool, "a", script("3"));
  EXPECT_EQ(error_tag(third), "WorkerOverloaded");
  EXPECT_FALSE(one.done());
  // ... while another client is served.
  EXPECT_EQ(outcome_of(run_request(*pool, "b", script("'b'"))).value, "b");
  EXPECT_EQ(outcome_of(one.get(*rt)).value, "slow");
  EXPECT_EQ(outcome_of(two.get(*rt)).value, "slow");
  shut_down(pool);
}

TEST(Pool, ARunawayLoopEndsAfterTheUserBudgetAndItsIsolateIsReplaced) {
  auto rt = prod_runtime();
  std::optional<IsolateClient> pool = make_test_pool(rt, 2);
  double before = metric_value("recreate_isolate_total", "reason=\"user_timeout\"");
  TestOutcome warm = outcome_of(run_request(*pool, "a", script("0")));
  // The worker counts as ready once it has made its next context: until then, with room in the
  // pool, a request would start the second worker instead.
  std::this_thread::sleep_for(200ms);
  auto start = std::chrono::steady_clock::now();
  Pending loop(*rt, *pool, "a", script("for (;;) {}"));
  std::this_thread::sleep_for(100ms);
  // Other clients are served meanwhile.
  EXPECT_EQ(outcome_of(run_request(*pool, "b", script("'served'"))).value, "served");
  EXPECT_FALSE(loop.done());
  TestOutcome ended = outcome_of(loop.get(*rt));
  auto took = loop.finished_at() - start;
  ASSERT_TRUE(ended.js_error);
  EXPECT_EQ(ended.js_error->message, "Function execution timed out (maximum duration: 1s)");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(ended.isolate_id, warm.isolate_id);
  TestOutcome after = outcome_of(run_request(*pool, "a", script("1")));
  EXPECT_NE(after.isolate_id, warm.isolate_id);
  EXPECT_EQ(metric_value("recreate_isolate_total", "reason=\"user_timeout\"") - before, 1);
  shut_down(pool);
}

TEST(Pool, HeapAndArrayBufferLimits) {
  std::optional<IsolateClient> pool = make_test_pool(prod_runtime(), 1);
  double oom_before = metric_value("recreate_isolate_total", "reason=\"out_of_memory\"");
  double ab_before = metric_value("array_buffer_oom_total");
  // Two 40 MiB buffers against the 64 MiB budget: the second fails inside the script only.
  TestOutcome buffers = outcome_of(run_request(
      *pool, "a",
      script("const a = new ArrayBuffer(40 * 1024 * 1024);"
             "try { new ArrayBuffer(40 * 1024 * 1024); 'allocated' } catch (e) { e.name }")));
  EXPECT_EQ(buffers.value, "RangeError");
  // (V8 asks again after collecting garbage: each refused request counts.)
  EXPECT_GE(metric_value("array_buffer_oom_total") - ab_before, 1);

  // An allocation loop ends after one raise of the heap limit; its isolate is retired.
  TestOutcome first = outcome_of(run_request(*pool, "a", script("1")));
  TestOutcome oom = outcome_of(
      run_request(*pool, "a", script("const keep = []; for (;;) keep.push(new Array(10000).fill(0));")));
  ASSERT_TRUE(oom.js_error);
  EXPECT_EQ(oom.js_error->message, "JavaScript execution ran out of memory (maximum memory usage: 64 MB)");
  EXPECT_EQ(metric_value("recreate_isolate_total", "reason=\"out_of_memory\"") - oom_before, 1);
  EXPECT_NE(outcome_of(run_request(*pool, "a", script("2"))).isolate_id, first.isolate_id);

  // Unbounded recursion is the script's RangeError, not a crash.
  TestOutcome deep = outcome_of(run_request(*pool, "a", script("function f() { f(); } f();")));
  ASSERT_TRUE(deep.js_error);
  EXPECT_EQ(deep.js_error->message, "RangeError: Maximum call stack size exceeded");
  shut_down(pool);
}

TEST(Pool, RequestsExpireInTheQueueAndACongestedQueueGivesShortDeadlines) {
  auto rt = prod_runtime();
  std::optional<IsolateClient> pool = make_test_pool(rt, 1);
  double expired_before = metric_value("udf_rejected_before_execution_total", "reason=\"expired_in_queue\"");
  TestScript blocker = script("'blocker'");
  blocker.pause = 3500ms;
  Pending busy(*rt, *pool, "x", blocker);
  std::this_thread::sleep_for(50ms);
  // Into the empty queue: the idle expiration (2 s) counts from now.
  auto t0 = std::chrono::steady_clock::now();
  Pending first(*rt, *pool, "x", script("1"));
  // The queue stays non-empty from here on.
  std::vector<std::unique_ptr<Pending>> fillers;
  while (std::chrono::steady_clock::now() - t0 < 2400ms) {
    fillers.push_back(std::make_unique<Pending>(*rt, *pool, "x", script("0")));
    std::this_thread::sleep_for(100ms);
  }
  // Not empty for longer than the idle expiration: only the congested expiration (200 ms).
  auto t1 = std::chrono::steady_clock::now();
  Pending late(*rt, *pool, "x", script("2"));
  EXPECT_EQ(error_tag(first.get(*rt)), "ExpiredInQueue");
  EXPECT_GE(first.finished_at() - t0, 1900ms);
  EXPECT_EQ(error_tag(late.get(*rt)), "ExpiredInQueue");
  EXPECT_GE(late.finished_at() - t1, 150ms);
  EXPECT_LT(late.finished_at() - t1, 1000ms);
  EXPECT_GE(metric_value("udf_rejected_before_execution_total", "reason=\"expired_in_queue\"") - expired_before, 2);
  EXPECT_EQ(outcome_of(busy.get(*rt)).value, "blocker");
  for (auto& f : fillers) (void)f->get(*rt);
  shut_down(pool);
}

TEST(Pool, ACallerThatStoppedWaitingIsNeverRun) {
  auto rt = prod_runtime();
  std::optional<IsolateClient> pool = make_test_pool(rt, 1);
  TestScript slow = script("'slow'");
  slow.pause = 400ms;
  Pending busy(*rt, *pool, "a", slow);
  std::this_thread::sleep_for(100ms);
  TestScript never = script("'never'");
  never.runs = std::make_shared<std::atomic<int>>(0);
  Pending gone(*rt, *pool, "a", never);
  std::this_thread::sleep_for(50ms);
  gone.abandon();
  EXPECT_EQ(outcome_of(busy.get(*rt)).value, "slow");
  EXPECT_EQ(outcome_of(run_request(*pool, "a", script("'next'"))).value, "next");
  EXPECT_EQ(never.runs->load(), 0);
  shut_down(pool);
}

TEST(Pool, NestedCallsThroughThePoolAndInTheSameIsolate) {
  std::optional<IsolateClient> pool = make_test_pool(prod_runtime(), 2);
  // Through the pool: another worker, its own budget; the caller's time is system time.
  TestScript through = script("'outer'");
  through.nested = std::make_shared<TestScript>(script("'inner'"));
  TestOutcome a = outcome_of(run_request(*pool, "a", through));
  EXPECT_EQ(a.value, "outer");
  ASSERT_TRUE(a.nested);
  EXPECT_EQ(a.nested->value, "inner");
  EXPECT_NE(a.nested->isolate_id, a.isolate_id);

  // In the same isolate: a second context on the caller's handle, its time the caller's user time.
  TestScript same = script("'outer'");
  same.nested = std::make_shared<TestScript>(script("const end = hostNow() + 200; while (hostNow() < end) {} 'inner'"));
  same.nested_in_same_isolate = true;
  TestOutcome b = outcome_of(run_request(*pool, "b", same));
  ASSERT_TRUE(b.nested);
  EXPECT_EQ(b.nested->value, "inner");
  EXPECT_EQ(b.nested->isolate_id, b.isolate_id);
  EXPECT_EQ(b.nested->context_stack.size(), 2u);
  EXPECT_EQ(b.context_stack.size(), 1u);
  EXPECT_GE(b.user_time, 200ms);
  shut_down(pool);
}

TEST(Pool, ADeadSchedulerMakesCallersFailAtOnce) {
  auto rt = prod_runtime();
  std::optional<IsolateClient> pool = make_test_pool(rt, 1);
  EXPECT_EQ(outcome_of(run_request(*pool, "a", script("1"))).value, "1");
  log::CapturedLogs logs;
  // The one worker thread goes away; the scheduler finds its channel closed and ends.
  pool->worker_handles()->stop_all();
  std::this_thread::sleep_for(100ms);
  Result<UdfRunOutcome> lost = run_request(*pool, "a", script("2"));
  ASSERT_TRUE(std::holds_alternative<errors::Error>(lost));
  EXPECT_EQ(std::get<errors::Error>(lost).display(), "Your request couldn't be completed. Try again later.");
  for (int i = 0; i < 200 && !pool->scheduler_ended(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(pool->scheduler_ended());
  // Logged as the scheduler ends, which on a loaded machine may come after the refusal.
  EXPECT_TRUE(logs.contains(log::Level::warn, "Worker died or dropped channel. Shutting down ostrel scheduler."));
  // Later requests fail at once, without waiting.
  auto start = std::chrono::steady_clock::now();
  Result<UdfRunOutcome> later = run_request(*pool, "a", script("3"));
  ASSERT_TRUE(std::holds_alternative<errors::Error>(later));
  EXPECT_NE(std::get<errors::Error>(later).chain().find("Database Shutting Down"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  auto nested = errors::testing::catch_error([&] {
    rt->block_on("nested", pool->execute_nested_udf("a", make_request(script("4")), Payload()));
  });
  EXPECT_EQ(nested.message, "scheduler shut down");
  shut_down(pool);
}

// The process-wide count of worker threads that an exit waits on: it holds while a client is
// alive and drops to none once the last client is gone and the workers disposed their isolates.
TEST(Pool, AnExitWaitsForTheWorkerThreadsToEnd) {
  auto rt = prod_runtime();
  ASSERT_EQ(live_worker_threads(), 0u);
  std::optional<IsolateClient> pool = make_test_pool(rt, 2);
  EXPECT_EQ(outcome_of(run_request(*pool, "a", script("1"))).value, "1");
  EXPECT_GE(live_worker_threads(), 1u);
  // A client still alive keeps its workers: the wait gives up at its limit.
  EXPECT_FALSE(rt->block_on("wait_workers", wait_for_worker_threads(rt, 50ms)));
  pool.reset();
  EXPECT_TRUE(rt->block_on("wait_workers", wait_for_worker_threads(rt, 10s)));
  EXPECT_EQ(live_worker_threads(), 0u);
}

}  // namespace pool_test
}  // namespace
}  // namespace quorva::isolate
