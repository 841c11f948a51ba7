#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log.h"
#include "common/runtime/task_manager.h"
#include "common/runtime/task_names.h"
#include "metrics/reporting.h"
#include "runtime/testing.h"

namespace quorva::runtime {
namespace {
namespace task_manager_test {

using std::chrono::milliseconds;

Future<void> sleep_then_count(Runtime& rt, Duration d, int* counter) {
  co_await rt.wait(d);
  ++*counter;
}

Future<void> tick_forever(Runtime& rt, int* counter) {
  for (;;) co_await sleep_then_count(rt, milliseconds(10), counter);
}

std::string join_failure(TestRuntime& rt, SpawnHandle& h) {
  return rt.block_on([](SpawnHandle& h) -> Future<std::string> {
    try {
      co_await h.join();
    } catch (const errors::Error& e) {
      co_return e.chain();
    }
    co_return "ok";
  }(h));
}

TEST(TaskMonitor, TasksOfOneNameShareOneMonitor) {
  auto rt = TestRuntime::make();
  // Seen first through `instrument`: the later spawns reuse the monitor (no duplicate label).
  rt->block_on(instrument<void>("test_shared_monitor", rt->wait(milliseconds(1))));
  int n = 0;
  auto a = rt->spawn("test_shared_monitor", sleep_then_count(*rt, milliseconds(5), &n));
  auto b = rt->spawn("test_shared_monitor", sleep_then_count(*rt, milliseconds(5), &n));
  rt->advance(milliseconds(10));
  EXPECT_EQ(n, 2);
  auto m = task_monitor("test_shared_monitor").cumulative();
  EXPECT_EQ(m.instrumented_count, 3u);
  EXPECT_EQ(m.dropped_count, 3u);
  EXPECT_EQ(m.first_poll_count, 3u);
  EXPECT_GE(m.total_poll_count, 6u);
  EXPECT_EQ(m.total_poll_count, m.total_fast_poll_count + m.total_slow_poll_count);
  EXPECT_GE(m.total_idled_count, 2u);

  // One set of series for the name in the registry.
  auto text = metrics::QUORVA_METRICS_REGISTRY->gather_text();
  auto needle = std::string("task_instrumented_count{task=\"test_shared_monitor\"} 3");
  auto pos = text.find(needle);
  ASSERT_NE(pos, std::string::npos) << text;
  EXPECT_EQ(text.find(needle, pos + 1), std::string::npos);
}

// A task that hands itself its own next step (a yield) is woken at the end of the step that did
// so: counted as scheduled, never as idle, with a delay of what waiting in the queue took.
TEST(TaskMonitor, ATaskYieldingToItselfIsScheduledNotIdle) {
  auto rt = TestRuntime::make();
  rt->block_on(instrument<void>("test_self_yield", []() -> Future<void> {
    for (int i = 0; i < 5; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }()));
  const TaskMetrics m = task_monitor("test_self_yield").cumulative();
  EXPECT_GE(m.total_poll_count, 6u);
  EXPECT_GE(m.total_scheduled_count, 6u);
  EXPECT_EQ(m.total_idled_count, 0u);
  EXPECT_GE(m.total_scheduled_duration, 0.0);
  EXPECT_LT(m.total_scheduled_duration, 1.0);
}

// Figures updated from many threads at once (tasks of one name on every worker) add up exactly,
// whichever threads made them.
TEST(TaskMonitor, FiguresFromManyThreadsAddUp) {
  TaskMonitor monitor;
  constexpr int kThreads = 24;
  constexpr int kEach = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&monitor, t] {
      for (int i = 0; i < kEach; ++i) {
        monitor.on_instrumented();
        // Every other thread's polls are slow.
        monitor.on_poll(t % 2 == 0 ? std::chrono::microseconds(1) : std::chrono::microseconds(100));
        monitor.on_scheduled(std::chrono::microseconds(2));
      }
    });
  }
  for (auto& th : threads) th.join();
  const TaskMetrics m = monitor.cumulative();
  const uint64_t total = uint64_t{kThreads} * kEach;
  EXPECT_EQ(m.instrumented_count, total);
  EXPECT_EQ(m.total_poll_count, total);
  EXPECT_EQ(m.total_slow_poll_count, total / 2);
  EXPECT_EQ(m.total_fast_poll_count, total / 2);
  EXPECT_NEAR(m.total_slow_poll_duration, static_cast<double>(total / 2) * 100e-6, 1e-9);
  EXPECT_EQ(m.total_short_delay_count, total);
  EXPECT_NEAR(m.total_scheduled_duration, static_cast<double>(total) * 2e-6, 1e-9);
  // A copy reads the same figures.
  const TaskMonitor copy = monitor;
  EXPECT_EQ(copy.cumulative().instrumented_count, total);
}

TEST(ExecutorSpawnHandle, ShutdownDropAndDetach) {
  auto rt = TestRuntime::make();
  int ticks = 0;
  // Shutdown of a waiting task: joining reports Canceled, and a second join succeeds at once.
  auto h = rt->spawn("test_handle", tick_forever(*rt, &ticks));
  rt->advance(milliseconds(25));
  h->shutdown();
  h->shutdown();
  EXPECT_EQ(join_failure(*rt, *h), "Future canceled");
  EXPECT_EQ(join_failure(*rt, *h), "ok");
  rt->advance(milliseconds(50));
  EXPECT_EQ(ticks, 2);

  // Shutdown after the task finished changes nothing.
  int done = 0;
  auto finished = rt->spawn("test_handle", sleep_then_count(*rt, milliseconds(1), &done));
  rt->advance(milliseconds(2));
  EXPECT_TRUE(finished->is_finished());
  finished->shutdown();
  EXPECT_EQ(join_failure(*rt, *finished), "ok");

  // Dropping the handle stops the task; detaching lets it finish; so does spawn_background.
  int dropped = 0, detached = 0, background = 0;
  rt->spawn("test_handle", sleep_then_count(*rt, milliseconds(5), &dropped));
  detach(rt->spawn("test_handle", sleep_then_count(*rt, milliseconds(5), &detached)));
  rt->spawn_background("test_handle", sleep_then_count(*rt, milliseconds(5), &background));
  rt->advance(milliseconds(10));
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(detached, 1);
  EXPECT_EQ(background, 1);
}

TEST(NamedTasks, CarryTheSpawnersLoggingSpan) {
  auto rt = TestRuntime::make();
  log::CapturedLogs logs;
  std::unique_ptr<SpawnHandle> h;
  {
    log::SpanGuard span(log::make_span("request", {{"request_id", "r-17"}}));
    h = rt->spawn("test_span", [](Runtime& rt) -> Future<void> {
      co_await rt.wait(milliseconds(5));  // resumed later, on a thread with no span of its own
      log::info("test", "inside the task");
    }(*rt));
  }
  EXPECT_EQ(log::current_span(), nullptr);
  rt->advance(milliseconds(5));
  bool found = false;
  for (const auto& r : logs.records()) {
    if (r.message != "inside the task") continue;
    found = true;
    EXPECT_EQ(r.fields, (std::vector<log::Field>{{"request_id", "r-17"}}));
  }
  EXPECT_TRUE(found);
}

TEST(NamedTasks, ExecutorSpawnFromATaskJoinsItsValue) {
  auto rt = TestRuntime::make();
  int v = rt->block_on([](Runtime& rt) -> Future<int> {
    auto handle = executor_spawn<int>("test_executor_spawn", [](Runtime& rt) -> Future<int> {
      co_await rt.wait(milliseconds(3));
      co_return 41;
    }(rt));
    co_return co_await handle.join() + 1;
  }(*rt));
  EXPECT_EQ(v, 42);
}

// The wrapped executor keeps the properties asked of it: a post never runs inline, a dispatch from
// inside the task does, and a tracked copy (or its copies) keeps the io_context running.
TEST(TaskExecutor, PropertiesAskedThroughAnyIoExecutor) {
  namespace ex = asio::execution;
  asio::io_context io;
  auto base = asio::any_io_executor(io.get_executor());
  asio::any_io_executor wrapped = TaskExecutor(make_task_strand(base), make_task_context("test_task_executor", base));

  // A new task started from it, or from its bare strand, gets a strand of its own over `base`.
  EXPECT_EQ(base_executor(wrapped), base);
  EXPECT_EQ(base_executor(asio::any_io_executor(wrapped.target<TaskExecutor>()->inner())), base);
  EXPECT_EQ(asio::query(wrapped, ex::blocking), ex::blocking.possibly);

  auto never = asio::require(wrapped, ex::blocking.never);
  ASSERT_NE(never.target<TaskExecutor>(), nullptr);
  EXPECT_EQ(asio::query(never, ex::blocking), ex::blocking.never);
  EXPECT_EQ(asio::query(asio::prefer(never, ex::blocking.possibly), ex::blocking), ex::blocking.possibly);
  EXPECT_EQ(asio::query(asio::prefer(wrapped, ex::relationship.continuation), ex::relationship),
            ex::relationship.continuation);
  EXPECT_EQ(&asio::query(never, ex::context), static_cast<asio::execution_context*>(&io));

  std::vector<std::string> order;
  asio::dispatch(wrapped, [&] {
    EXPECT_NE(current_task(), nullptr);
    asio::post(wrapped, [&] { order.push_back("posted"); });
    asio::dispatch(wrapped, [&] { order.push_back("dispatched"); });
    order.push_back("outer");
  });
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"dispatched", "outer", "posted"}));

  io.restart();
  std::optional<asio::any_io_executor> tracked = asio::prefer(wrapped, ex::outstanding_work.tracked);
  EXPECT_EQ(asio::query(*tracked, ex::outstanding_work), ex::outstanding_work.tracked);
  auto copy = std::make_optional(*tracked);
  tracked.reset();
  io.poll();
  EXPECT_FALSE(io.stopped());
  copy.reset();
  io.poll();
  EXPECT_TRUE(io.stopped());
}

TEST(TaskNames, VocabularyHasNoDuplicates) {
  std::set<std::string_view> seen;
  for (auto n : task_names::kAll) EXPECT_TRUE(seen.insert(n).second) << n;
  EXPECT_TRUE(seen.count("upload_vector_metadata"));
}

TEST(NamedTasksDeathTest, ATaskThatThrowsEndsTheProcess) {
  EXPECT_DEATH(
      {
        auto rt = TestRuntime::make();
        rt->spawn_background("test_failing", []() -> Future<void> {
          if (true) throw errors::Error("unexpected state");
          co_return;
        });
        rt->run_until_idle();
      },
      "task 'test_failing' failed: unexpected state");
}

}  // namespace task_manager_test
}  // namespace
}  // namespace quorva::runtime
