#include "application/application_function_runner/limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "application/application_function_runner/metrics.h"
#include "application/function_log/dashboard_metrics.h"
#include "errors/error_chain.h"
#include "runtime/testing.h"

namespace quorva::application::application_function_runner {
namespace {
namespace limiter_test {

using namespace std::chrono_literals;
using runtime::Future;
using runtime::TestRuntime;

double histogram_count(quorva::metrics::HistogramVec& m, std::vector<std::string> labels) {
  auto s = m.find(labels);
  return s ? static_cast<double>(s->value.count()) : 0;
}
double counter_value(quorva::metrics::CounterVec& m, std::vector<std::string> labels) {
  auto s = m.find(labels);
  return s ? s->value.get() : 0;
}

struct Fixture {
  std::shared_ptr<TestRuntime> rt = TestRuntime::make();
  FunctionExecutionLog log{rt};

  std::unique_ptr<Limiter> limiter(UdfType kind, size_t permits, runtime::Duration timeout = 200ms,
                                   ModuleEnvironment env = ModuleEnvironment::Isolate) {
    return std::make_unique<Limiter>(rt, log, env, kind, permits, timeout);
  }
  // The peak running and queued figures the function log holds for the current bucket (it keeps
  // the largest sample of each bucket).
  std::pair<size_t, size_t> last_figures() const {
    auto store = log.metrics_snapshot();
    auto now = *runtime::UnixTimestamp::from_system_time(rt->system_time());
    auto end = now + std::chrono::seconds(1);
    auto figure = [&](bool queued) {
      return function_log::get_gauge_value(store, ModuleEnvironment::Isolate, UdfType::Query,
                                           queued, store.base_ts(), end);
    };
    return {figure(false), figure(true)};
  }
};

// A caller that waits for its permit in a task of its own and keeps it until told to leave.
struct Caller {
  std::optional<RequestGuard> guard;
  std::optional<errors::Error> error;
  bool done = false;
};

Future<void> call(Limiter& limiter, bool timed, std::shared_ptr<Caller> out) {
  try {
    if (timed) {
      out->guard.emplace(co_await limiter.acquire_permit_with_timeout());
    } else {
      out->guard.emplace(co_await limiter.acquire_permit());
    }
  } catch (const errors::Error& e) {
    out->error = e;
  }
  out->done = true;
}

TEST(Limiter, ThirdQueryQueuesThenRunsWhenAPermitFreesInTime) {
  Fixture f;
  auto limiter = f.limiter(UdfType::Query, 2);
  EXPECT_EQ(f.last_figures(), (std::pair<size_t, size_t>{0, 0}));  // published at construction

  auto a = std::make_shared<Caller>(), b = std::make_shared<Caller>(),
       c = std::make_shared<Caller>();
  auto ha = f.rt->spawn("caller", call(*limiter, true, a));
  auto hb = f.rt->spawn("caller", call(*limiter, true, b));
  f.rt->run_until_idle();
  ASSERT_TRUE(a->guard && b->guard);
  EXPECT_EQ(f.last_figures(), (std::pair<size_t, size_t>{2, 0}));

  auto hc = f.rt->spawn("caller", call(*limiter, true, c));
  f.rt->run_until_idle();
  EXPECT_FALSE(c->done);
  EXPECT_EQ(f.last_figures(), (std::pair<size_t, size_t>{2, 1}));  // at once, before any wait
  EXPECT_EQ(limiter->total_outstanding(), 3u);

  f.rt->advance(150ms);
  a->guard.reset();  // frees a permit within the time-out
  f.rt->run_until_idle();
  ASSERT_TRUE(c->guard.has_value());
  EXPECT_TRUE(c->guard->holds_permit());
  EXPECT_EQ(limiter->total_outstanding(), 2u);
  b->guard.reset();
  c->guard.reset();
  EXPECT_EQ(limiter->total_outstanding(), 0u);
  EXPECT_EQ(limiter->available_permits(), 2u);
}

TEST(Limiter, TimedWaitFailsWithTooManyConcurrentRequests) {
  struct Case {
    UdfType kind;
    size_t permits;
    std::string message;
  };
  const std::vector<Case> cases = {
      {UdfType::Query, 2,
       "Too many concurrent requests. Your backend is limited to 2 concurrent querys. If you need "
       "more resources, please contact support."},
      {UdfType::Mutation, 16, "Your backend is limited to 16 concurrent mutations."},
      {UdfType::Action, 64, "Your backend is limited to 64 concurrent actions."},
      // A limit of 0 admits nothing: every timed wait ends in the error.
      {UdfType::Action, 0, "Your backend is limited to 0 concurrent actions."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.message);
    Fixture f;
    auto limiter = f.limiter(tc.kind, tc.permits, 200ms, ModuleEnvironment::Node);
    std::vector<std::shared_ptr<Caller>> holders;
    std::vector<std::unique_ptr<runtime::SpawnHandle>> handles;
    for (size_t i = 0; i < tc.permits; ++i) {
      holders.push_back(std::make_shared<Caller>());
      handles.push_back(f.rt->spawn("caller", call(*limiter, false, holders.back())));
    }
    f.rt->run_until_idle();
    const std::string kind(common::functions::snake_case_name(tc.kind));
    const double timeouts_before =
        counter_value(*metrics::APPLICATION_FUNCTION_RUNNER_WAIT_TIMEOUT_TOTAL, {kind, "node"});
    const double errors_before =
        histogram_count(*metrics::APPLICATION_FUNCTION_RUNNER_WAIT_SECONDS, {"error", kind});

    auto late = std::make_shared<Caller>();
    auto h = f.rt->spawn("caller", call(*limiter, true, late));
    f.rt->advance(199ms);
    EXPECT_FALSE(late->done);
    f.rt->advance(1ms);
    ASSERT_TRUE(late->done);
    ASSERT_TRUE(late->error.has_value());
    EXPECT_FALSE(late->guard.has_value());
    EXPECT_EQ(errors::http_status(*late->error), 429);
    EXPECT_EQ(errors::short_msg(*late->error), "TooManyConcurrentRequests");
    EXPECT_NE(late->error->display().find(tc.message), std::string::npos) << late->error->display();
    EXPECT_EQ(
        counter_value(*metrics::APPLICATION_FUNCTION_RUNNER_WAIT_TIMEOUT_TOTAL, {kind, "node"}),
        timeouts_before + 1);
    EXPECT_EQ(histogram_count(*metrics::APPLICATION_FUNCTION_RUNNER_WAIT_SECONDS, {"error", kind}),
              errors_before + 1);
    // The caller left the count and the queue; the holders keep their permits.
    EXPECT_EQ(limiter->total_outstanding(), tc.permits);
    EXPECT_EQ(limiter->available_permits(), 0u);
    holders.clear();
    f.rt->run_until_idle();
    EXPECT_EQ(limiter->total_outstanding(), 0u);
    EXPECT_EQ(limiter->available_permits(), tc.permits);
  }
}

Future<void> release_after(TestRuntime& rt, runtime::Duration d, std::shared_ptr<Caller> holder) {
  co_await rt.wait(d);
  holder->guard.reset();
}

TEST(Limiter, PermitFreedAtTheDeadlineIsTaken) {
  Fixture f;
  auto limiter = f.limiter(UdfType::Query, 1);
  auto holder = std::make_shared<Caller>(), late = std::make_shared<Caller>();
  auto h1 = f.rt->spawn("caller", call(*limiter, false, holder));
  f.rt->run_until_idle();
  auto h2 = f.rt->spawn("caller", call(*limiter, true, late));
  auto h3 = f.rt->spawn("releaser", release_after(*f.rt, 200ms, holder));
  f.rt->advance(200ms);
  f.rt->run_until_idle();
  ASSERT_TRUE(late->done);
  EXPECT_FALSE(late->error.has_value());
  EXPECT_TRUE(late->guard && late->guard->holds_permit());
}

TEST(Limiter, WaitersAreServedInOrderAndTimedOutWaitersLeaveTheQueue) {
  Fixture f;
  auto limiter = f.limiter(UdfType::Mutation, 1, 100ms);
  auto holder = std::make_shared<Caller>();
  auto timed = std::make_shared<Caller>(), first = std::make_shared<Caller>(),
       second = std::make_shared<Caller>();
  auto h0 = f.rt->spawn("caller", call(*limiter, false, holder));
  f.rt->run_until_idle();
  auto h1 = f.rt->spawn("caller", call(*limiter, true, timed));
  f.rt->run_until_idle();
  auto h2 = f.rt->spawn("caller", call(*limiter, false, first));
  f.rt->run_until_idle();
  auto h3 = f.rt->spawn("caller", call(*limiter, false, second));
  f.rt->run_until_idle();

  // An untimed wait may last any time and never counts as a time-out.
  const double timeouts_before = counter_value(
      *metrics::APPLICATION_FUNCTION_RUNNER_WAIT_TIMEOUT_TOTAL, {"mutation", "isolate"});
  f.rt->advance(std::chrono::hours(1));
  ASSERT_TRUE(timed->error.has_value());
  EXPECT_FALSE(first->done || second->done);
  EXPECT_EQ(counter_value(*metrics::APPLICATION_FUNCTION_RUNNER_WAIT_TIMEOUT_TOTAL,
                          {"mutation", "isolate"}),
            timeouts_before + 1);
  EXPECT_EQ(limiter->total_outstanding(), 3u);

  holder->guard.reset();
  f.rt->run_until_idle();
  EXPECT_TRUE(first->guard.has_value());
  EXPECT_FALSE(second->done);
  first->guard.reset();
  f.rt->run_until_idle();
  EXPECT_TRUE(second->guard.has_value());
  second->guard.reset();
  EXPECT_EQ(limiter->total_outstanding(), 0u);
  EXPECT_EQ(limiter->available_permits(), 1u);
}

TEST(Limiter, CancelledWaitLeavesTheCountAndReturnsNoPermit) {
  Fixture f;
  auto limiter = f.limiter(UdfType::Query, 1);
  auto holder = std::make_shared<Caller>(), waiter = std::make_shared<Caller>();
  auto h0 = f.rt->spawn("caller", call(*limiter, false, holder));
  f.rt->run_until_idle();
  {
    auto h1 = f.rt->spawn("caller", call(*limiter, false, waiter));
    f.rt->run_until_idle();
    EXPECT_EQ(limiter->total_outstanding(), 2u);
  }  // dropping the handle cancels the waiting task
  f.rt->run_until_idle();
  EXPECT_EQ(limiter->total_outstanding(), 1u);
  EXPECT_EQ(limiter->available_permits(), 0u);
  holder->guard.reset();
  EXPECT_EQ(limiter->available_permits(), 1u);
  EXPECT_EQ(limiter->total_outstanding(), 0u);
}

TEST(DispatchMetrics, LabelsOfTheRecordingOperations) {
  const double before = histogram_count(*metrics::APPLICATION_FUNCTION_RUNNER_OUTSTANDING_TOTAL,
                                        {"action", "queued", "node"});
  metrics::log_outstanding_functions(0, ModuleEnvironment::Node, UdfType::Action,
                                     metrics::OutstandingState::Queued);
  EXPECT_EQ(histogram_count(*metrics::APPLICATION_FUNCTION_RUNNER_OUTSTANDING_TOTAL,
                            {"action", "queued", "node"}),
            before + 1);

  errors::Error overloaded(
      errors::ErrorMetadata::overloaded(errors::ErrorText("Busy"), errors::ErrorText("busy")));
  const std::string label(errors::metric_status_label_value(overloaded));
  const double system_before =
      counter_value(*metrics::UDF_EXECUTOR_RESULT_TOTAL, {"mutation", label});
  metrics::log_udf_executor_result(UdfType::Mutation, metrics::UdfExecutorSystemError{label});
  metrics::log_udf_executor_result(UdfType::HttpAction, metrics::UdfExecutorUserError{});
  EXPECT_EQ(counter_value(*metrics::UDF_EXECUTOR_RESULT_TOTAL, {"mutation", label}),
            system_before + 1);
  EXPECT_GE(counter_value(*metrics::UDF_EXECUTOR_RESULT_TOTAL, {"http_action", "user_error"}), 1);

  // A total timer dropped unfinished records "error"; one finished records "success".
  { auto t = metrics::function_total_timer(ModuleEnvironment::Isolate, UdfType::HttpAction); }
  metrics::function_total_timer(ModuleEnvironment::Isolate, UdfType::HttpAction).finish();
  EXPECT_GE(histogram_count(*metrics::APPLICATION_FUNCTION_RUNNER_TOTAL_SECONDS,
                            {"error", "http_action", "isolate"}),
            1);
  EXPECT_GE(histogram_count(*metrics::APPLICATION_FUNCTION_RUNNER_TOTAL_SECONDS,
                            {"success", "http_action", "isolate"}),
            1);
}

}  // namespace limiter_test
}  // namespace
}  // namespace quorva::application::application_function_runner
