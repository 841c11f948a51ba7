// The concurrency limiter: high-priority acquirers are served before normal ones and freed slots
// are held back for them, abandoned waits pass their wake-up on, and hold times are reported per
// client in whole milliseconds.
#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "isolate/concurrency_limiter.h"
#include "isolate/tests/metrics_util.h"
#include "runtime/testing.h"

namespace quorva::isolate {
namespace {
namespace concurrency_limiter_test {

using namespace std::chrono_literals;
using runtime::Future;
using runtime::TestRuntime;
using testing::metric_value;

// An acquisition running as a task, with its permit once it has one.
struct Acquirer {
  std::optional<ConcurrencyPermit> permit;
  std::unique_ptr<runtime::SpawnHandle> task;
  bool has() const { return permit.has_value(); }
};

Future<void> acquire_into(ConcurrencyLimiter limiter, std::string client, bool high, Acquirer* out) {
  out->permit.emplace(co_await limiter.acquire(make_client_id(std::move(client)), high));
}

std::unique_ptr<Acquirer> start(TestRuntime& rt, ConcurrencyLimiter& limiter, std::string client, bool high) {
  auto a = std::make_unique<Acquirer>();
  a->task = rt.spawn("acquire", acquire_into(limiter, std::move(client), high, a.get()));
  rt.run_until_idle();
  return a;
}

TEST(ConcurrencyLimiter, PriorityCases) {
  struct Case {
    const char* name;
    // Steps: "N"/"H" start a normal/high-priority acquirer, "r<i>" releases acquirer i's permit
    // (0 is the permit held at the start), "?<i>" / "!<i>" expects acquirer i to hold / not hold
    // a permit, "t" expects a new normal try_acquire to fail, "T" to succeed (and drops it).
    std::vector<std::string> steps;
  };
  std::vector<Case> cases = {
      // The release wakes H (0 active + 1 waiting high priority is not below 1); N waits for H.
      {"normal then high", {"N", "H", "r0", "!1", "?2", "r2", "?1"}},
      // The freed slot is held back for H: a new normal acquirer must wait.
      {"slot held back", {"H", "r0", "?1", "t"}},
      // With nobody high-priority waiting, the first normal waiter is woken, in order.
      {"normal fifo", {"N", "N", "r0", "?1", "!2", "r1", "?2", "r2", "T"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rt = TestRuntime::make();
    ConcurrencyLimiter limiter = ConcurrencyLimiter::create(rt, 1);
    std::vector<std::unique_ptr<Acquirer>> acquirers;
    acquirers.push_back(std::make_unique<Acquirer>());
    acquirers[0]->permit = limiter.try_acquire(make_client_id("held"), false);
    ASSERT_TRUE(acquirers[0]->has());
    for (const std::string& step : c.steps) {
      SCOPED_TRACE(step);
      if (step == "N" || step == "H") {
        acquirers.push_back(start(*rt, limiter, "c" + std::to_string(acquirers.size()), step == "H"));
      } else if (step[0] == 'r') {
        acquirers[std::stoul(step.substr(1))]->permit.reset();
        rt->run_until_idle();
      } else if (step[0] == '?') {
        EXPECT_TRUE(acquirers[std::stoul(step.substr(1))]->has());
      } else if (step[0] == '!') {
        EXPECT_FALSE(acquirers[std::stoul(step.substr(1))]->has());
      } else if (step == "t") {
        EXPECT_FALSE(limiter.try_acquire(make_client_id("late"), false));
      } else if (step == "T") {
        EXPECT_TRUE(limiter.try_acquire(make_client_id("late"), false));
      }
    }
  }
}

TEST(ConcurrencyLimiter, HeldBackSlotGoesToTheHighPriorityWaiterBeforeANewcomer) {
  auto rt = TestRuntime::make();
  ConcurrencyLimiter limiter = ConcurrencyLimiter::create(rt, 1);
  auto held = limiter.try_acquire(make_client_id("a"), false);
  auto high = start(*rt, limiter, "h", true);
  EXPECT_EQ(limiter.waiting_high_priority(), 1u);
  held.reset();  // woken, not yet run
  EXPECT_FALSE(limiter.try_acquire(make_client_id("newcomer"), false));
  auto normal = start(*rt, limiter, "n", false);
  EXPECT_TRUE(high->has());
  EXPECT_FALSE(normal->has());
  high->permit.reset();
  rt->run_until_idle();
  EXPECT_TRUE(normal->has());
}

TEST(ConcurrencyLimiter, CancelledWaitersLeaveTheQueue) {
  auto rt = TestRuntime::make();
  ConcurrencyLimiter limiter = ConcurrencyLimiter::create(rt, 1);
  auto held = limiter.try_acquire(make_client_id("a"), false);
  auto high = start(*rt, limiter, "h", true);
  auto normal = start(*rt, limiter, "n", false);
  high->task->shutdown();
  rt->run_until_idle();
  EXPECT_EQ(limiter.waiting_high_priority(), 0u);
  held.reset();
  rt->run_until_idle();
  EXPECT_FALSE(high->has());
  EXPECT_TRUE(normal->has());
}

TEST(ConcurrencyLimiter, AWakeUpOfAnAcquirerThatNeverRunsAgainIsPassedOn) {
  auto rt = TestRuntime::make();
  ConcurrencyLimiter limiter = ConcurrencyLimiter::create(rt, 1);
  auto held = limiter.try_acquire(make_client_id("a"), false);
  auto normal = start(*rt, limiter, "n", false);
  {
    // A high-priority acquirer on an executor of its own that is destroyed after the acquirer
    // was woken but before it ran (as when a worker thread ends).
    boost::asio::io_context local;
    std::optional<ConcurrencyPermit> never;
    boost::asio::co_spawn(
        local,
        [](ConcurrencyLimiter l, std::optional<ConcurrencyPermit>* out) -> Future<void> {
          out->emplace(co_await l.acquire(make_client_id("h"), true));
        }(limiter, &never),
        boost::asio::detached);
    local.poll();
    EXPECT_EQ(limiter.waiting_high_priority(), 1u);
    held.reset();  // wakes the high-priority acquirer
    rt->run_until_idle();
    EXPECT_FALSE(normal->has());
  }
  // Its wake-up went on to the normal waiter.
  rt->run_until_idle();
  EXPECT_EQ(limiter.waiting_high_priority(), 0u);
  EXPECT_TRUE(normal->has());
}

TEST(ConcurrencyLimiter, UnlimitedNeverWaitsAndSuspendFreesTheSlot) {
  auto rt = TestRuntime::make();
  ConcurrencyLimiter unlimited = ConcurrencyLimiter::unlimited(rt);
  std::vector<ConcurrencyPermit> permits;
  for (int i = 0; i < 100; ++i) {
    auto p = unlimited.try_acquire(make_client_id("a"), i % 2 == 0);
    ASSERT_TRUE(p);
    permits.push_back(std::move(*p));
  }
  EXPECT_EQ(unlimited.active_permits(), 100u);
  permits.clear();
  EXPECT_EQ(unlimited.active_permits(), 0u);

  ConcurrencyLimiter one = ConcurrencyLimiter::create(rt, 1);
  auto p = one.try_acquire(make_client_id("a"), false);
  SuspendedPermit suspended = std::move(*p).suspend();
  p.reset();
  EXPECT_EQ(one.active_permits(), 0u);
  // Another acquirer runs in between; the reacquisition waits for it.
  auto other = one.try_acquire(make_client_id("b"), false);
  ASSERT_TRUE(other);
  std::optional<ConcurrencyPermit> back;
  auto task = rt->spawn("reacquire", [](SuspendedPermit s, std::optional<ConcurrencyPermit>* out) -> Future<void> {
    out->emplace(co_await std::move(s).acquire());
  }(std::move(suspended), &back));
  rt->run_until_idle();
  EXPECT_FALSE(back);
  other.reset();
  rt->run_until_idle();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back->client_id(), "a");
}

TEST(ConcurrencyLimiter, HoldTimesAndLongHoldWarnings) {
  auto rt = TestRuntime::make();
  ConcurrencyLimiter limiter = ConcurrencyLimiter::unlimited(rt);
  auto reporter = rt->spawn("concurrency_logger", limiter.go_log(10s));
  log::CapturedLogs logs;
  const double before = metric_value("concurrency_permit_total_hold_time_seconds", "client_id=\"long\"");

  // Held across three sweeps: four slices, the first three of them warned about from the second.
  auto long_held = limiter.try_acquire(make_client_id("long"), false);
  rt->advance(4s);
  auto short_held = limiter.try_acquire(make_client_id("short"), false);
  rt->advance(6s);  // sweep 1 at 10 s: long 10 s (warned), short 6 s
  short_held.reset();
  rt->advance(10s);  // sweep 2 at 20 s
  rt->advance(10s);  // sweep 3 at 30 s
  rt->advance(2500ms);
  long_held.reset();  // last slice: 2.5 s
  EXPECT_EQ(metric_value("concurrency_permit_total_hold_time_seconds", "client_id=\"long\"") - before,
            32500);
  size_t warnings = 0;
  for (const auto& r : logs.records()) {
    if (r.message == "long held concurrency semaphore for more than 10s") ++warnings;
    EXPECT_EQ(r.message.find("short held"), std::string::npos);
  }
  EXPECT_EQ(warnings, 3u);

  // Below one millisecond nothing is recorded, and no series is made.
  auto tiny = limiter.try_acquire(make_client_id("tiny"), false);
  rt->advance(900us);
  tiny.reset();
  EXPECT_EQ(::quorva::metrics::QUORVA_METRICS_REGISTRY->gather_text().find("client_id=\"tiny\""),
            std::string::npos);
  reporter->shutdown();
  rt->run_until_idle();
}

}  // namespace concurrency_limiter_test
}  // namespace
}  // namespace quorva::isolate
