// The application function runner as it is built with the default knobs: its four limiters, the
// routers and cache that share them, and the figures each limiter publishes at once.
#include "application/application_function_runner/tests/runner_fixture.h"

namespace quorva::application::application_function_runner {
namespace {
namespace runner_construction_test {

using namespace std::chrono_literals;
using testing::histogram_count;
using testing::histogram_sum;

class RunnerConstructionTest : public testing::DispatchFixture {};

TEST_P(RunnerConstructionTest, DefaultLimitsAndTimeOuts) {
  struct Case {
    const char* what;
    const Limiter& limiter;
    UdfType udf_type;
    ModuleEnvironment env;
    size_t permits;
    runtime::Duration timeout;
  };
  const FunctionRouter& r = app_->isolate_functions();
  const Case cases[] = {
      {"query", *r.query_limiter(), UdfType::Query, ModuleEnvironment::Isolate, 16, 5s},
      {"mutation", *r.mutation_limiter(), UdfType::Mutation, ModuleEnvironment::Isolate, 16, 5s},
      {"action", *r.action_limiter(), UdfType::Action, ModuleEnvironment::Isolate, 64, 10s},
      {"node action", app_->node_action_limiter(), UdfType::Action, ModuleEnvironment::Node, 64,
       10s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.limiter.udf_type(), c.udf_type) << c.what;
    EXPECT_EQ(c.limiter.env(), c.env) << c.what;
    EXPECT_EQ(c.limiter.total_permits(), c.permits) << c.what;
    EXPECT_EQ(c.limiter.available_permits(), c.permits) << c.what;
    EXPECT_EQ(c.limiter.timeout(), c.timeout) << c.what;
  }
}

TEST_P(RunnerConstructionTest, TheCacheSharesTheRoutersLimitersAndFunctionRunner) {
  const FunctionRouter& direct = app_->isolate_functions();
  const FunctionRouter& cached = app_->cache_manager().router();
  EXPECT_EQ(direct.query_limiter(), cached.query_limiter());
  EXPECT_EQ(direct.mutation_limiter(), cached.mutation_limiter());
  EXPECT_EQ(direct.action_limiter(), cached.action_limiter());
  EXPECT_EQ(direct.function_runner(), cached.function_runner());
  // Each runner takes a tenant id of its own in the shared query cache.
  auto second = make_app_runner();
  EXPECT_NE(second->cache_manager().tenant_id(), app_->cache_manager().tenant_id());
}

TEST_P(RunnerConstructionTest, EachLimiterPublishesZeroRunningAndZeroQueuedOnce) {
  auto& outstanding = *metrics::APPLICATION_FUNCTION_RUNNER_OUTSTANDING_TOTAL;
  const std::vector<std::vector<std::string>> label_sets = {
      {"query", "running", "isolate"},    {"query", "queued", "isolate"},
      {"mutation", "running", "isolate"}, {"mutation", "queued", "isolate"},
      {"action", "running", "isolate"},   {"action", "queued", "isolate"},
      {"action", "running", "node"},      {"action", "queued", "node"},
  };
  std::vector<std::pair<double, double>> before;
  for (const auto& labels : label_sets) {
    before.emplace_back(histogram_count(outstanding, labels), histogram_sum(outstanding, labels));
  }
  auto second = make_app_runner();
  for (size_t i = 0; i < label_sets.size(); ++i) {
    EXPECT_EQ(histogram_count(outstanding, label_sets[i]), before[i].first + 1)
        << fmt::format("{}", fmt::join(label_sets[i], "/"));
    EXPECT_EQ(histogram_sum(outstanding, label_sets[i]), before[i].second);
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, RunnerConstructionTest,
                         ::testing::Values(model::testing::Driver::Sqlite), testing::driver_name);

}  // namespace runner_construction_test
}  // namespace
}  // namespace quorva::application::application_function_runner
