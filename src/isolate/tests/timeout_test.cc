// Time budgets on the deterministic runtime: user time excludes pauses, the system budget bounds
// the pauses, the permit is given up during host work, and the breakdown warning names the pauses.
#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/log/log.h"
#include "errors/testing.h"
#include "isolate/tests/metrics_util.h"
#include "isolate/timeout.h"
#include "runtime/testing.h"

namespace quorva::isolate {
namespace {
namespace timeout_test {

using namespace std::chrono_literals;
using runtime::Future;
using runtime::TestRuntime;
using testing::metric_value;

struct CountingInterrupt final : Interrupt {
  int interrupts = 0;
  void interrupt() override { ++interrupts; }
  void cancel_interrupt() override {}
};

struct Fixture {
  std::shared_ptr<TestRuntime> rt = TestRuntime::make();
  std::shared_ptr<CountingInterrupt> interrupt = std::make_shared<CountingInterrupt>();
  ExecutionHandle handle{interrupt};
  ConcurrencyLimiter limiter = ConcurrencyLimiter::create(rt, 1);
  // Lets the timer tasks of the budgets dropped by the test end (they hold the runtime).
  ~Fixture() { rt->run_until_idle(); }

  std::unique_ptr<Timeout> make(runtime::Duration user, runtime::Duration system) {
    auto permit = limiter.try_acquire(make_client_id("a"), false);
    return Timeout::create(rt, handle, user, system, std::move(*permit));
  }
  std::string recorded() {
    try {
      handle.check_terminated();
    } catch (const errors::Error& e) {
      return e.display();
    }
    return "";
  }
};

TEST(Timeout, UserTimeAndPauses) {
  {
    // A runaway: terminated at 1 s of user time.
    Fixture f;
    double before = metric_value("udf_user_timeout_total");
    auto t = f.make(1s, 15s);
    f.rt->advance(999ms);
    EXPECT_EQ(f.recorded(), "");
    f.rt->advance(1ms);
    EXPECT_EQ(f.recorded(), "Optimistic termination check failed, ending execution early: Isolate(UserTimeout(1s))");
    EXPECT_EQ(metric_value("udf_user_timeout_total") - before, 1);
    EXPECT_TRUE(t->completed());
  }
  {
    // 0.9 s paused in a syscall batch and 0.5 s of code: 1.4 s of wall time, 0.5 s of user time.
    Fixture f;
    auto t = f.make(1s, 15s);
    {
      PauseGuard pause(*t, PauseReason::database_syscall("db"));
      f.rt->advance(900ms);
    }
    f.rt->advance(500ms);
    EXPECT_EQ(f.recorded(), "");
    FunctionExecutionTime used = Timeout::into_function_execution_time(std::move(t), common::functions::UdfType::Query);
    EXPECT_EQ(used.elapsed, 500ms);
    EXPECT_EQ(used.limit, 1s);
  }
}

TEST(Timeout, SystemTimeoutWhilePausedAndTheBreakdown) {
  {
    // 0.2 s of code, then a pause of 20 s: the timer sees the pause at the user deadline and ends
    // the request once 15 s of system time are used.
    Fixture f;
    log::CapturedLogs logs;
    auto t = f.make(1s, 15s);
    f.rt->advance(200ms);
    {
      PauseGuard pause(*t, PauseReason::database_syscall("db"));
      f.rt->advance(14999ms);
      EXPECT_EQ(f.recorded(), "");
      f.rt->advance(1ms);
      EXPECT_EQ(f.recorded(),
                "Optimistic termination check failed, ending execution early: Isolate(SystemTimeout(15s))");
    }
    EXPECT_TRUE(logs.contains(
        log::Level::warn, "SystemTimeout: pause breakdown:  (15s). Final pause database_syscall(db) (15s)"));
  }
  {
    Fixture f;
    log::CapturedLogs logs;
    // The timer looks at a pause only when it wakes (at the user deadline, which pauses move).
    auto t = f.make(1s, 3s);
    auto pause_for = [&](PauseReason r, runtime::Duration d) {
      PauseGuard pause(*t, std::move(r));
      f.rt->advance(d);
    };
    pause_for(PauseReason::database_syscall("x"), 100ms);
    pause_for(PauseReason::load_module(), 1200ms);
    pause_for(PauseReason::database_syscall("x"), 200ms);
    pause_for(PauseReason::udf_initialize(), 50ms);
    PauseGuard last(*t, PauseReason::udf_initialize());
    f.rt->advance(2s);
    EXPECT_TRUE(logs.contains(log::Level::warn,
                              "SystemTimeout: pause breakdown: load_module=1(1.2s), "
                              "database_syscall(x)=2(300ms), udf_initialize=1(50ms) (3s). Final pause "
                              "udf_initialize (1.45s)"));
  }
}

TEST(Timeout, WithTimeoutAndTheReleasedPermit) {
  Fixture f;
  auto t = f.make(1s, 1s);
  // Host work gives the permit up once it waits, and takes it back after.
  auto work = [&](Fixture& fx) -> Future<int> {
    co_await fx.rt->wait(100ms);
    EXPECT_EQ(fx.limiter.active_permits(), 0u);
    co_return 7;
  };
  EXPECT_EQ(f.rt->block_on(t->with_release_permit(PauseReason::database_syscall("db"), work(f))), 7);
  EXPECT_EQ(f.limiter.active_permits(), 1u);
  ASSERT_TRUE(t->permit().has_value());

  // Work that outlasts the system budget: SystemTimeoutError, and the budget keeps no permit.
  auto caught = errors::testing::catch_error([&] {
    f.rt->block_on(t->with_release_permit(PauseReason::database_syscall("db"), f.rt->wait(100s)));
  });
  EXPECT_EQ(caught.tag, "SystemTimeoutError");
  EXPECT_EQ(caught.message, "Your request timed out performing too many system operations.");
  EXPECT_FALSE(t->permit().has_value());
  EXPECT_EQ(f.limiter.active_permits(), 0u);

  // Once the budget has run out, finished work still gives its output; other work times out.
  EXPECT_TRUE(t->completed());
  EXPECT_EQ(f.rt->block_on(t->with_timeout([]() -> Future<int> { co_return 5; }())), 5);
  EXPECT_EQ(errors::testing::catch_error([&] { f.rt->block_on(t->with_timeout(f.rt->wait(1h))); }).message,
            "Timed out");
  EXPECT_EQ(errors::testing::catch_error([&] {
              (void)Timeout::finish_with_permit(std::move(t));
            }).message,
            "lost the permit");
}

Future<int> at_once(int v) { co_return v; }

Future<int> fail_at_once() {
  throw errors::Error("bad argument");
  co_return 0;
}

Future<int> after(TestRuntime& rt, runtime::Duration d, int v) {
  co_await rt.wait(d);
  co_return v;
}

// Host work takes its first step with the permit held: done there, it returns at once and the
// permit is never given up (another request waiting for it gets nothing); work that waits gives
// it up to that request, and takes it back once the request is done with it.
TEST(Timeout, WorkDoneAtItsFirstStepKeepsThePermit) {
  Fixture f;
  auto t = f.make(10s, 10s);
  std::optional<ConcurrencyPermit> other;
  auto waiting = f.rt->spawn(
      "test_timeout_other", [](Fixture& fx, std::optional<ConcurrencyPermit>* out) -> Future<void> {
        SharedClientId client = make_client_id("b");
        ConcurrencyPermit permit = co_await fx.limiter.acquire(client, false);
        out->emplace(std::move(permit));
      }(f, &other));
  f.rt->run_until_idle();
  ASSERT_FALSE(other.has_value());

  EXPECT_EQ(f.rt->block_on(t->with_release_permit(PauseReason::udf_initialize(), at_once(7))), 7);
  int regained = f.rt->block_on(t->with_release_permit_regainable(
      PauseReason::database_syscall("db"), [](PauseGuard&) { return at_once(8); }));
  EXPECT_EQ(regained, 8);
  // Failing at once is done too: the error comes back, the permit stays.
  EXPECT_EQ(
      errors::testing::catch_error([&] {
        (void)f.rt->block_on(t->with_release_permit(PauseReason::udf_initialize(), fail_at_once()));
      }).message,
      "bad argument");
  f.rt->run_until_idle();
  EXPECT_FALSE(other.has_value()) << "the permit was given up";
  ASSERT_TRUE(t->permit().has_value());

  // Work that waits: the other request takes the permit meanwhile.
  std::optional<int> got;
  auto working =
      f.rt->spawn("test_timeout_work",
                  [](Timeout* timeout, TestRuntime& rt, std::optional<int>* out) -> Future<void> {
                    PauseReason reason = PauseReason::udf_initialize();
                    Future<int> work = after(rt, 100ms, 9);
                    int value = co_await timeout->with_release_permit(reason, std::move(work));
                    out->emplace(value);
                  }(t.get(), *f.rt, &got));
  f.rt->advance(200ms);
  EXPECT_TRUE(other.has_value());
  EXPECT_FALSE(got.has_value()) << "the work went on without its permit";
  other.reset();
  f.rt->run_until_idle();
  EXPECT_EQ(got, 9);
  EXPECT_TRUE(t->permit().has_value());

  // No permit to give up once the work waits: "lost the permit".
  t->permit().reset();
  EXPECT_EQ(errors::testing::catch_error([&] {
              (void)f.rt->block_on(
                  t->with_release_permit(PauseReason::udf_initialize(), after(*f.rt, 1s, 1)));
            }).message,
            "lost the permit");
}

TEST(Timeout, ARegainedBudgetCountsAsUserTimeAndPausesAgain) {
  Fixture f;
  auto t = f.make(10s, 15s);
  PauseGuard pause(*t, PauseReason::database_syscall("runUdf"));
  pause.suspended_permit.emplace(std::move(*t->permit()).suspend());
  t->permit().reset();
  EXPECT_EQ(f.limiter.active_permits(), 0u);
  f.rt->advance(1s);  // system time
  {
    RegainedTimeout regained = f.rt->block_on(t->regain(pause));
    EXPECT_EQ(f.limiter.active_permits(), 1u);
    EXPECT_FALSE(pause.paused());
    f.rt->advance(2s);  // the nested call: user time
  }
  // The caller's pause restarted with the same reason, its permit suspended again.
  EXPECT_TRUE(pause.paused());
  EXPECT_EQ(pause.reason(), PauseReason::database_syscall("runUdf"));
  EXPECT_EQ(f.limiter.active_permits(), 0u);
  EXPECT_TRUE(pause.suspended_permit.has_value());
  f.rt->advance(1s);
  pause.unpause();
  auto used = Timeout::into_function_execution_time(std::move(t), common::functions::UdfType::Query);
  EXPECT_EQ(used.elapsed, 2s);

  Fixture g;
  auto t2 = g.make(10s, 15s);
  PauseGuard empty(*t2, PauseReason::udf_initialize());
  EXPECT_EQ(errors::testing::catch_error([&] { (void)g.rt->block_on(t2->regain(empty)); }).message,
            "lost the suspended permit");
}

TEST(Timeout, LimitsOfARequest) {
  Fixture f;
  auto [id, t] = start_request_on_handle(f.rt, f.handle, *f.limiter.try_acquire(make_client_id("a"), false),
                                         500ms, database_udf_limits());
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(t->max_user_time(), 500ms);
  EXPECT_EQ(t->max_system_time(), 15s);
  t.reset();
  auto [id2, t2] = start_request_on_handle(f.rt, f.handle, *f.limiter.try_acquire(make_client_id("a"), false),
                                           10s, database_udf_limits());
  EXPECT_EQ(id2, 1u);
  EXPECT_EQ(t2->max_user_time(), 1s);
  EXPECT_EQ(analyze_limits().user, 4s);
  EXPECT_EQ(analyze_limits().system, 15s);
  EXPECT_EQ(action_limits().user, 1800s);
}

}  // namespace timeout_test
}  // namespace
}  // namespace quorva::isolate
