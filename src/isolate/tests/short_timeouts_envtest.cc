// A pool with an idle timeout of one second (ISOLATE_IDLE_TIMEOUT_SECONDS=1) and a system budget
// of one second (DATABASE_UDF_SYSTEM_TIMEOUT_SECONDS=1).
#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <optional>
#include <thread>

#include "base/log/log.h"
#include "isolate/tests/metrics_util.h"
#include "isolate/tests/pool_util.h"

namespace quorva::isolate {
namespace {

using namespace std::chrono_literals;
using namespace testing;

TEST(PoolTimeouts, AnIdleIsolateIsReplacedOnlyOnceItServedAClient) {
  auto rt = prod_runtime();
  log::CapturedLogs logs;
  double before = metric_value("recreate_isolate_total", "reason=\"idle_timeout\"");
  std::optional<IsolateClient> pool = make_test_pool(rt, 2);
  TestOutcome first = outcome_of(run_request(*pool, "a", script("1")));
  std::this_thread::sleep_for(1500ms);
  TestOutcome second = outcome_of(run_request(*pool, "a", script("2")));
  EXPECT_NE(second.isolate_id, first.isolate_id);
  // One worker served "a" and timed out once; the isolate made after the timeout is bound to no
  // client, so it never times out.
  EXPECT_EQ(metric_value("recreate_isolate_total", "reason=\"idle_timeout\"") - before, 1);
  size_t restarts = 0;
  for (const auto& r : logs.records()) {
    if (r.message.find("due to idle timeout") != std::string::npos) ++restarts;
  }
  EXPECT_EQ(restarts, 1u);
  EXPECT_TRUE(logs.contains(log::Level::debug, "Restarting isolate for \"a\" due to idle timeout"));
  shut_down(pool);
}

TEST(PoolTimeouts, APauseBeyondTheSystemBudget) {
  auto rt = prod_runtime();
  log::CapturedLogs logs;
  std::optional<IsolateClient> pool = make_test_pool(rt, 1);
  TestOutcome warm = outcome_of(run_request(*pool, "s", script("1")));
  TestScript long_pause = script("'never'");
  long_pause.pause = 3s;
  Result<UdfRunOutcome> r = run_request(*pool, "s", long_pause);
  ASSERT_TRUE(std::holds_alternative<errors::Error>(r));
  const errors::Error& e = std::get<errors::Error>(r);
  EXPECT_EQ(error_tag(r), "SystemTimeoutError");
  EXPECT_EQ(e.display(), "Your request timed out performing too many system operations.");
  EXPECT_NE(e.chain().find("Hit maximum total syscall duration (maximum duration: 1s)"), std::string::npos);
  // No completed pauses; about one second of system time, all of it in the final pause.
  EXPECT_TRUE(logs.contains(log::Level::warn, "SystemTimeout: pause breakdown:  (1"));
  EXPECT_TRUE(logs.contains(log::Level::warn, "s). Final pause database_syscall(test) (1"));
  // The isolate, whose run did not end cleanly, is replaced.
  EXPECT_NE(outcome_of(run_request(*pool, "s", script("2"))).isolate_id, warm.isolate_id);
  shut_down(pool);
}

}  // namespace
}  // namespace quorva::isolate
