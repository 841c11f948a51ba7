// Run with APPLICATION_FUNCTION_RUNNER_SEMAPHORE_TIMEOUT=1500: queries and mutations wait at most
// 1.5 s for a permit; the action limiters keep their own time-out.
#include "application/application_function_runner/tests/runner_fixture.h"

namespace quorva::application::application_function_runner {
namespace {

using namespace std::chrono_literals;

class TimeoutKnobTest : public testing::DispatchFixture {};

TEST_P(TimeoutKnobTest, TheQueryAndMutationTimeOutComesFromItsKnob) {
  const FunctionRouter& r = app_->isolate_functions();
  EXPECT_EQ(r.query_limiter()->timeout(), 1s + 500000000ns);
  EXPECT_EQ(r.mutation_limiter()->timeout(), 1500ms);
  EXPECT_EQ(r.action_limiter()->timeout(), 10s);
  EXPECT_EQ(app_->node_action_limiter().timeout(), 10s);
  EXPECT_EQ(r.query_limiter()->total_permits(), 16u);
}

INSTANTIATE_TEST_SUITE_P(Drivers, TimeoutKnobTest,
                         ::testing::Values(model::testing::Driver::Sqlite), testing::driver_name);

}  // namespace
}  // namespace quorva::application::application_function_runner
