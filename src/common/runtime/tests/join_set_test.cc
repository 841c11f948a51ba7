#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/log/log.h"
#include "common/errors/report.h"
#include "common/runtime/join_set.h"
#include "common/runtime/tests/timed_futures.h"
#include "errors/error_metadata.h"
#include "runtime/prod.h"
#include "runtime/testing.h"

namespace quorva::runtime {
namespace {
namespace join_set_test {

using std::chrono::milliseconds;
using testing::fail_after;
using testing::ticker;
using testing::value_after;

TEST(JoinSet, OutcomesComeInCompletionOrder) {
  auto rt = TestRuntime::make();
  auto got = rt->block_on([](TestRuntime& rt) -> Future<std::vector<int>> {
    JoinSet<int> set;
    std::vector<int> out;
    EXPECT_FALSE((co_await set.join_next()).has_value());  // empty: none at once
    set.spawn("test_join_order", value_after(rt, milliseconds(20), 1));
    set.spawn("test_join_order", value_after(rt, milliseconds(30), 2));
    set.spawn("test_join_order", value_after(rt, milliseconds(10), 3));
    while (auto o = co_await set.join_next()) out.push_back(std::move(*o).get());
    co_return out;
  }(*rt));
  EXPECT_EQ(got, (std::vector<int>{3, 1, 2}));
}

TEST(JoinSet, FailuresAndAbortsAreOutcomes) {
  auto rt = TestRuntime::make();
  rt->block_on([](TestRuntime& rt) -> Future<void> {
    JoinSet<int> set;
    set.spawn("test_join_failures", fail_after(rt, milliseconds(5), errors::Error("disk on fire")));
    int ticks = 0;
    auto abort = set.spawn("test_join_failures", ticker(rt, &ticks));
    auto failed = co_await set.join_next();
    EXPECT_TRUE(failed && failed->is_error());
    if (!failed) co_return;
    try {
      std::move(*failed).get();
      ADD_FAILURE() << "expected the task's error";
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.chain(), "disk on fire");
    }
    abort.abort();
    auto aborted = co_await set.join_next();
    EXPECT_TRUE(aborted && aborted->is_canceled());
    if (!aborted) co_return;
    try {
      std::move(*aborted).get();
      ADD_FAILURE() << "expected a join error";
    } catch (const errors::Error& e) {
      EXPECT_TRUE(e.find<JoinError>()->is_canceled());
    }
    EXPECT_TRUE(set.empty());
  }(*rt));
}

TEST(JoinSet, DroppingTheSetStopsItsTasks) {
  auto rt = TestRuntime::make();
  int ticks = 0;
  rt->block_on([](TestRuntime& rt, int* ticks) -> Future<void> {
    {
      JoinSet<int> set;
      set.spawn("test_join_drop", ticker(rt, ticks));
      co_await rt.wait(milliseconds(35));
    }
    EXPECT_EQ(*ticks, 3);
  }(*rt, &ticks));
  rt->advance(milliseconds(100));
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(rt->pending_timers(), 0u);
}

TEST(JoinMap, NewTaskUnderAKeyReplacesTheOld) {
  auto rt = TestRuntime::make();
  auto got = rt->block_on([](TestRuntime& rt) -> Future<std::vector<std::pair<std::string, int>>> {
    JoinMap<std::string, int> map;
    EXPECT_FALSE((co_await map.join_next()).has_value());
    map.spawn("a", "test_join_map", value_after(rt, milliseconds(5), 1));
    map.spawn("a", "test_join_map", value_after(rt, milliseconds(20), 2));
    map.spawn("b", "test_join_map", value_after(rt, milliseconds(10), 3));
    std::vector<std::pair<std::string, int>> out;
    while (auto next = co_await map.join_next()) out.emplace_back(next->first, std::move(next->second).get());
    co_return out;
  }(*rt));
  // The first "a" would have finished first; it was aborted and is never returned.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{{"b", 3}, {"a", 2}}));
}

TEST(TryJoin, ValuesPassAndFailuresAreReportedOnce) {
  auto rt = TestRuntime::make();
  log::CapturedLogs logs;
  rt->block_on([](TestRuntime& rt) -> Future<void> {
    EXPECT_EQ(co_await try_join<int>("test_try_join", value_after(rt, milliseconds(1), 9)), 9);

    // With metadata: the same error comes back.
    auto tagged = errors::Error("no such table").context(errors::ErrorMetadata::bad_request("TableNotFound", "No table"));
    try {
      co_await try_join<int>("test_try_join", fail_after(rt, milliseconds(1), tagged));
      ADD_FAILURE();
    } catch (const errors::Error& e) {
      EXPECT_NE(e.find<errors::ErrorMetadata>(), nullptr);
      EXPECT_EQ(e.find<errors::AlreadyReported>(), nullptr);
      EXPECT_EQ(e.chain(), tagged.chain());
    }

    // Without: an AlreadyReported carrying the whole chain.
    try {
      co_await try_join<int>("test_try_join", fail_after(rt, milliseconds(1), errors::Error("root").context("outer")));
      ADD_FAILURE();
    } catch (const errors::Error& e) {
      const auto* reported = e.find<errors::AlreadyReported>();
      EXPECT_TRUE(reported != nullptr && reported->chain() == "outer: root") << e.chain();
    }
  }(*rt));
  EXPECT_TRUE(logs.contains("outer"));
}

TEST(TryJoin, CancellingTheWaitAbortsTheTask) {
  auto rt = TestRuntime::make();
  int ticks = 0;
  rt->block_on([](TestRuntime& rt, int* ticks) -> Future<void> {
    try {
      co_await with_timeout(rt, "try_join wait", milliseconds(25), try_join<int>("test_try_join_cancel", ticker(rt, ticks)));
      ADD_FAILURE();
    } catch (const errors::Error& e) {
      EXPECT_NE(e.find<TimeoutError>(), nullptr);
    }
  }(*rt, &ticks));
  EXPECT_EQ(ticks, 2);
  rt->advance(milliseconds(100));
  EXPECT_EQ(ticks, 2);
}

struct ReadyItems {
  int n = 0;
  int limit = 0;
  Future<std::optional<int>> next() {
    if (n == limit) co_return std::nullopt;
    co_return n++;
  }
};

// A stream whose items are always ready still lets other tasks run.
TEST(CoopStream, ReadyItemsYieldToOtherTasks) {
  auto rt = TestRuntime::make();
  int other_runs = 0;
  auto other = rt->spawn("test_coop_other", [&other_runs]() -> Future<void> {
    for (;;) {
      ++other_runs;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  });
  auto [items, runs_seen] = rt->block_on([](int* other_runs) -> Future<std::pair<std::vector<int>, int>> {
    CoopStream<ReadyItems> stream(ReadyItems{0, 1000});
    std::vector<int> items;
    int start = *other_runs;
    while (auto item = co_await stream.next()) items.push_back(*item);
    co_return std::make_pair(items, *other_runs - start);
  }(&other_runs));
  ASSERT_EQ(items.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(items[i], i);
  EXPECT_GE(runs_seen, 1000 / kCoopBudget - 1);
}

struct AfterYield {
  bool same_task = false;
  bool same_thread = false;
  int budget_left = -1;
};

// Spends the task's budget, takes one more unit (which yields first) and reports where it went on.
Future<AfterYield> spend_budget_then_yield() {
  for (int i = 0; i < kCoopBudget; ++i) co_await consume_budget();
  TaskContext* before = current_task();
  auto thread = std::this_thread::get_id();
  EXPECT_TRUE(before != nullptr && before->budget == 0);
  co_await consume_budget();
  TaskContext* after = current_task();
  AfterYield out;
  out.same_task = after != nullptr && after == before;
  out.same_thread = std::this_thread::get_id() == thread;
  if (after != nullptr) out.budget_left = after->budget;
  co_return out;
}

// The yield of a spent budget resumes the task inside its own context with a fresh budget: on the
// multi-threaded executor, and on a dedicated thread, whose tasks stay on that thread.
TEST(CoopBudget, SpentBudgetYieldsAndResumesInTheSameTask) {
  auto rt = ProdRuntime::make(init_executor());
  AfterYield on_executor = rt->block_on("test", spend_budget_then_yield());
  EXPECT_TRUE(on_executor.same_task);
  EXPECT_EQ(on_executor.budget_left, kCoopBudget - 1);

  auto result = std::make_shared<AfterYield>();
  auto handle = rt->spawn_thread("test_coop_thread", [result]() -> Future<void> {
    *result = co_await spend_budget_then_yield();
  });
  rt->block_on("test", handle->join());
  EXPECT_TRUE(result->same_task);
  EXPECT_TRUE(result->same_thread);
  EXPECT_EQ(result->budget_left, kCoopBudget - 1);
}

}  // namespace join_set_test
}  // namespace
}  // namespace quorva::runtime
