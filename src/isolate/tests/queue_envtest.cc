// A pool whose request queue holds two requests (ISOLATE_QUEUE_SIZE=2): a full queue refuses at
// once, and nested calls, which do not pass through it, are served before what it holds.
#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "isolate/tests/metrics_util.h"
#include "isolate/tests/pool_util.h"

namespace quorva::isolate {
namespace {

using namespace std::chrono_literals;
using namespace testing;

TEST(PoolQueue, AFullQueueRefusesAtOnce) {
  auto rt = prod_runtime();
  std::optional<IsolateClient> pool = make_test_pool(rt, 1);
  double full_before = metric_value("udf_execute_full_total");
  double rejected_before =
      metric_value("udf_rejected_before_execution_total", "reason=\"execute_queue_full\"");
  TestScript slow = script("'slow'");
  slow.pause = 500ms;
  Pending busy(*rt, *pool, "a", slow);
  std::this_thread::sleep_for(100ms);  // taken by the worker: the queue is empty again
  Pending queued1(*rt, *pool, "a", script("1"));
  Pending queued2(*rt, *pool, "a", script("2"));
  std::this_thread::sleep_for(50ms);
  auto start = std::chrono::steady_clock::now();
  Result<UdfRunOutcome> refused = run_request(*pool, "a", script("3"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(error_tag(refused), "ExecuteFullError");
  EXPECT_EQ(metric_value("udf_execute_full_total") - full_before, 1);
  EXPECT_EQ(metric_value("udf_rejected_before_execution_total", "reason=\"execute_queue_full\"") -
                rejected_before,
            1);
  EXPECT_EQ(outcome_of(busy.get(*rt)).value, "slow");
  EXPECT_EQ(outcome_of(queued1.get(*rt)).value, "1");
  EXPECT_EQ(outcome_of(queued2.get(*rt)).value, "2");
  shut_down(pool);
}

TEST(PoolQueue, NestedCallsPassAFullQueue) {
  auto rt = prod_runtime();
  std::optional<IsolateClient> pool = make_test_pool(rt, 2);
  TestScript parent = script("'parent'");
  parent.pause = 300ms;
  // The nested call runs for 20 ms and gives the time it ended; the queued ones give the time they
  // started (both in ms of the same clock).
  parent.nested = std::make_shared<TestScript>(
      script("const end = hostNow() + 20; while (hostNow() < end) {} String(hostNow())"));
  TestScript blocker = script("'blocker'");
  blocker.pause = 400ms;
  Pending a(*rt, *pool, "a", parent);
  Pending b(*rt, *pool, "b", blocker);
  std::this_thread::sleep_for(100ms);  // both workers busy
  Pending c(*rt, *pool, "c", script("String(hostNow())"));
  Pending d(*rt, *pool, "c", script("String(hostNow())"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(error_tag(run_request(*pool, "c", script("'e'"))), "ExecuteFullError");
  // The nested call, made while the queue is full, is not refused and runs before the queued two.
  TestOutcome parent_done = outcome_of(a.get(*rt));
  ASSERT_TRUE(parent_done.nested);
  ASSERT_TRUE(parent_done.nested->value);
  int64_t nested_end = std::stoll(*parent_done.nested->value);
  for (Pending* queued : {&c, &d}) {
    std::optional<std::string> started = outcome_of(queued->get(*rt)).value;
    ASSERT_TRUE(started);
    EXPECT_GE(std::stoll(*started), nested_end);
  }
  EXPECT_EQ(outcome_of(b.get(*rt)).value, "blocker");
  shut_down(pool);
}

}  // namespace
}  // namespace quorva::isolate
