// Run with a limit of 2 queries and 2 isolate actions and a 200 ms time-out for both: a run that
// finds every permit taken publishes its place in the queue at once and runs if a permit frees in
// time, else fails with TooManyConcurrentRequests; HTTP actions wait on the action limiter;
// scheduler-started actions wait without limit.
#include <atomic>
#include <chrono>
#include <thread>

#include "application/application_function_runner/tests/runner_fixture.h"

namespace quorva::application::application_function_runner {
namespace {

using namespace std::chrono_literals;
using errors::testing::catch_error;
using errors::testing::Caught;
using isolate::testing::export_fn;
using isolate::testing::module;
using testing::counter_value;
using testing::histogram_count;
using testing::histogram_sum;

// Holds one permit of `limiter` for `d`, as a running function would.
runtime::Future<void> hold(Limiter& limiter, runtime::RuntimePtr rt, runtime::Duration d,
                           std::shared_ptr<std::atomic<int>> holding) {
  RequestGuard guard = co_await limiter.acquire_permit();
  holding->fetch_add(1);
  co_await rt->wait(d);
}

class LimitsTest : public testing::DispatchFixture {
 protected:
  void SetUp() override {
    DispatchFixture::SetUp();
    push({module("m.js", export_fn("echo", "query", "return args;"))});
  }

  // Both permits of `limiter` taken, one for `first`, the other for `second`.
  void take_both(Limiter& limiter, runtime::Duration first, runtime::Duration second) {
    auto holding = std::make_shared<std::atomic<int>>(0);
    holders_.push_back(od_->rt->spawn("holder", hold(limiter, od_->rt, first, holding)));
    holders_.push_back(od_->rt->spawn("holder", hold(limiter, od_->rt, second, holding)));
    while (holding->load() < 2) std::this_thread::sleep_for(1ms);
  }

  // Runs the query through the router on a task of its own.
  runtime::Future<void> query(std::shared_ptr<Caught> out) {
    database::Transaction tx = co_await od_->db->begin(common::identity::Identity::system());
    try {
      function_runner::FunctionMetadata m = call("m.js:echo", "1");
      common::query::QueryJournal journal;
      common::execution_context::ExecutionContext ctx = context(http_api());
      auto [merged, outcome] = co_await app_->isolate_functions().execute_query_or_mutation(
          std::move(tx), std::move(m.path_and_args), UdfType::Query, std::move(journal),
          std::move(ctx));
      (void)merged;
    } catch (const errors::Error& e) {
      *out = catch_error([&] { throw e; });
    }
  }

  void TearDown() override {
    for (auto& h : holders_) run(h->join());
    holders_.clear();
    DispatchFixture::TearDown();
  }

  std::vector<std::unique_ptr<runtime::SpawnHandle>> holders_;
};

TEST_P(LimitsTest, AThirdQueryQueuesAtOnceAndRunsWhenAPermitFreesInTime) {
  Limiter& limiter = *app_->isolate_functions().query_limiter();
  ASSERT_EQ(limiter.total_permits(), 2u);
  auto& outstanding = *metrics::APPLICATION_FUNCTION_RUNNER_OUTSTANDING_TOTAL;
  take_both(limiter, 100ms, 2s);
  const double queued_sum = histogram_sum(outstanding, {"query", "queued", "isolate"});
  const double queued_count = histogram_count(outstanding, {"query", "queued", "isolate"});
  const double running_sum = histogram_sum(outstanding, {"query", "running", "isolate"});

  auto out = std::make_shared<Caught>();
  auto third = od_->rt->spawn("third", query(out));
  // Before any permit frees: exactly one new queued figure, of 1, beside a running figure of 2.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(histogram_count(outstanding, {"query", "queued", "isolate"}), queued_count + 1);
  EXPECT_EQ(histogram_sum(outstanding, {"query", "queued", "isolate"}), queued_sum + 1);
  EXPECT_EQ(histogram_sum(outstanding, {"query", "running", "isolate"}), running_sum + 2);
  EXPECT_FALSE(third->is_finished());

  run(third->join());
  EXPECT_FALSE(out->thrown) << out->chain;
}

TEST_P(LimitsTest, AThirdQueryFailsWhenNoPermitFreesInTime) {
  Limiter& limiter = *app_->isolate_functions().query_limiter();
  auto& timeouts = *metrics::APPLICATION_FUNCTION_RUNNER_WAIT_TIMEOUT_TOTAL;
  const double before = counter_value(timeouts, {"query", "isolate"});
  take_both(limiter, 1s, 1s);
  auto out = std::make_shared<Caught>();
  const auto start = std::chrono::steady_clock::now();
  run(query(out));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(out->tag, "TooManyConcurrentRequests");
  EXPECT_EQ(out->message,
            "Too many concurrent requests. Your backend is limited to 2 concurrent querys. If "
            "you need more resources, please contact support.");
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 1s);
  EXPECT_EQ(counter_value(timeouts, {"query", "isolate"}), before + 1);
}

TEST_P(LimitsTest, HttpActionsWaitOnTheActionLimiter) {
  Limiter& limiter = *app_->isolate_functions().action_limiter();
  auto& timeouts = *metrics::APPLICATION_FUNCTION_RUNNER_WAIT_TIMEOUT_TOTAL;
  auto& total = *metrics::APPLICATION_FUNCTION_RUNNER_TOTAL_SECONDS;
  const double timeouts_before = counter_value(timeouts, {"action", "isolate"});
  const double http_timeouts_before = counter_value(timeouts, {"http_action", "isolate"});
  const double total_errors = histogram_count(total, {"error", "http_action", "isolate"});
  take_both(limiter, 1s, 1s);

  auto [sender, receiver] = udf::http_response_channel();
  function_runner::HttpActionMetadata metadata{
      udf::HttpActionResponseStreamer(std::move(sender)),
      udf::ValidatedHttpPath{common::components::ResolvedComponentFunctionPath{
                                 common::components::ComponentId::root(),
                                 sync_types::CanonicalizedUdfPath::from_str("http.js:default"),
                                 common::components::ComponentPath::root()},
                             std::nullopt},
      udf::HttpActionRequestHead{{}, *url::Url::parse("http://127.0.0.1:3210/hello"), {}}, "/hello",
      std::nullopt};
  Caught c = catch_error([&] {
    (void)run(app_->isolate_functions().execute_http_action(
        begin(), std::move(metadata),
        runtime::unbounded_channel<events::log_lines::LogLine>().first,
        context(common::functions::FunctionCaller::HttpEndpoint{})));
  });
  EXPECT_EQ(c.tag, "TooManyConcurrentRequests");
  EXPECT_NE(c.message.find("limited to 2 concurrent actions."), std::string::npos) << c.message;
  // The limiter's own kind is counted; the run's total time is that of an HTTP action.
  EXPECT_EQ(counter_value(timeouts, {"action", "isolate"}), timeouts_before + 1);
  EXPECT_EQ(counter_value(timeouts, {"http_action", "isolate"}), http_timeouts_before);
  EXPECT_EQ(histogram_count(total, {"error", "http_action", "isolate"}), total_errors + 1);
}

TEST_P(LimitsTest, ASchedulerStartedActionWaitsWithoutLimit) {
  Limiter& limiter = *app_->isolate_functions().action_limiter();
  take_both(limiter, 600ms, 600ms);
  const auto start = std::chrono::steady_clock::now();
  Caught c = catch_error([&] {
    auto [sender, receiver] = runtime::unbounded_channel<events::log_lines::LogLine>();
    (void)receiver;
    (void)run(app_->isolate_functions().execute_action(
        begin(), call("m.js:echo").path_and_args, std::move(sender),
        context(common::functions::FunctionCaller::Cron{}), /*wait_for_permit=*/true));
  });
  // It got its permit only when a holder left, long after the 200 ms time-out.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 550ms);
  EXPECT_NE(c.tag, "TooManyConcurrentRequests") << c.message;
}

INSTANTIATE_TEST_SUITE_P(Drivers, LimitsTest, ::testing::Values(model::testing::Driver::Sqlite),
                         testing::driver_name);

}  // namespace
}  // namespace quorva::application::application_function_runner
