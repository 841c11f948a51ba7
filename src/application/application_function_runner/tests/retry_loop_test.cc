// The retry budget of client mutations on the deterministic test runtime: with the knob defaults
// four retries, each delay below 100, 200, 400 and 800 ms and spread over that range, and one
// budget for every kind of retried failure; the write source and logged path of each form of path.
#include "application/application_function_runner/retry_loop.h"

#include <gtest/gtest.h>

#include <set>

#include "runtime/testing.h"

namespace quorva::application::application_function_runner {
namespace {
namespace retry_loop_test {

using common::components::CanonicalizedComponentFunctionPath;
using common::components::ComponentId;
using common::components::ComponentPath;
using common::components::ExportPath;
using common::components::PublicFunctionPath;
using common::components::ResolvedComponentFunctionPath;

TEST(MutationRetryBudget, DefaultsGiveFourJitteredDoublingDelays) {
  auto rt = runtime::TestRuntime::make(7);
  constexpr uint64_t kCapsMs[] = {100, 200, 400, 800};
  // Over many loops every delay stays below its cap and the draws do not repeat in step.
  std::set<uint64_t> first_delays;
  for (int loop = 0; loop < 50; ++loop) {
    MutationRetryBudget budget = MutationRetryBudget::from_knobs();
    for (uint32_t n = 0; n < 4; ++n) {
      ASSERT_EQ(budget.failures(), n);
      ASSERT_TRUE(budget.can_retry());
      const uint64_t ns = budget.fail(*rt).to_chrono().count();
      EXPECT_LT(ns, kCapsMs[n] * 1'000'000) << "retry " << n;
      if (n == 0) first_delays.insert(ns);
    }
    EXPECT_EQ(budget.failures(), 4u);
    EXPECT_FALSE(budget.can_retry());
  }
  EXPECT_GT(first_delays.size(), 40u);
}

TEST(MutationRetryBudget, CapBindsFromTheSixthFailure) {
  auto rt = runtime::TestRuntime::make(3);
  uint64_t largest_late = 0;
  for (int loop = 0; loop < 100; ++loop) {
    MutationRetryBudget budget(10, sync_types::Duration::from_millis(100),
                               sync_types::Duration::from_millis(2000));
    for (uint32_t n = 0; n < 10; ++n) {
      const uint64_t ns = budget.fail(*rt).to_chrono().count();
      if (n >= 5) largest_late = std::max(largest_late, ns);
      EXPECT_LT(ns, 2'000'000'000u);
    }
    EXPECT_FALSE(budget.can_retry());
  }
  // 100 ms * 2^5 = 3.2 s is capped at 2 s: late delays reach past the fifth's 1.6 s cap.
  EXPECT_GT(largest_late, 1'600'000'000u);
}

TEST(MutationRetryBudget, NoRetriesWithAZeroBudget) {
  auto rt = runtime::TestRuntime::make();
  MutationRetryBudget budget(0, sync_types::Duration::from_millis(100),
                             sync_types::Duration::from_millis(2000));
  EXPECT_FALSE(budget.can_retry());
}

TEST(MutationWriteSource, NamesTheFunctionAndItsComponent) {
  const auto udf = sync_types::CanonicalizedUdfPath::from_str("counter.js:increment");
  const auto system = sync_types::CanonicalizedUdfPath::from_str("_system/cli/tables.js:clear");
  const ComponentPath child = ComponentPath::from_str("counter");
  struct Case {
    PublicFunctionPath path;
    CanonicalizedComponentFunctionPath logged;
    std::string debug;
  };
  const Case cases[] = {
      {ExportPath{udf}, {ComponentPath::root(), udf}, "Udf(counter.js:increment)"},
      {CanonicalizedComponentFunctionPath{child, udf}, {child, udf}, "Udf(counter.js:increment)"},
      {ResolvedComponentFunctionPath{ComponentId::root(), udf, child},
       {child, udf},
       "Udf(counter.js:increment)"},
      {ExportPath{system},
       {ComponentPath::root(), system},
       "SystemUdf(_system/cli/tables.js:clear)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(path_for_logging(c.path), c.logged);
    EXPECT_EQ(mutation_write_source(c.path).debug_string(), c.debug);
  }
}

}  // namespace retry_loop_test
}  // namespace
}  // namespace quorva::application::application_function_runner
