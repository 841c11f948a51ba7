// The pool-wide limit on isolates running script at once, set by OSTREL_ISOLATE_ACTIVE_THREADS=2
// in this process only: concurrent runs beyond it wait for a permit, however many workers the
// pool may start (without the knob every run would hold a permit at once).
#include <algorithm>
#include <atomic>
#include <thread>

#include "function_runner/tests/function_runner_test_util.h"

namespace quorva::function_runner {
namespace {

using common::functions::UdfType;
using isolate::testing::export_fn;
using isolate::testing::module;

class ActiveThreadsTest : public testing::RunnerFixture {};

TEST_P(ActiveThreadsTest, RunsBeyondTheKnobWaitForAPermit) {
  const isolate::ConcurrencyLimiter& limiter = runner_->core()->limiter();
  EXPECT_EQ(limiter.max_permits(), 2u);

  push({module("m.js", export_fn("spin", "query",
                                 "let x = 0; for (let i = 0; i < args.n; i++) { x = (x + i) % 7; } "
                                 "return x;"))});
  runner_->set_action_callbacks(callbacks_);
  constexpr int kRuns = 6;
  std::atomic<int> finished{0};
  std::vector<std::unique_ptr<runtime::SpawnHandle>> tasks;
  for (int i = 0; i < kRuns; ++i) {
    RunFunctionArgs a =
        args(UdfType::Query, od_->db->now_ts_for_reads(), call("m.js:spin", R"({"n":30000000})"));
    tasks.push_back(
        od_->rt->spawn("spin",
                       [](std::shared_ptr<InProcessFunctionRunner> runner, RunFunctionArgs a,
                          std::atomic<int>* finished) -> runtime::Future<void> {
                         FunctionRunResult r = co_await runner->run_function(std::move(a));
                         if (!r.outcome.udf_outcome()->is_error()) finished->fetch_add(1);
                       }(runner_, std::move(a), &finished)));
  }
  // Sampled until every run has ended: never more than two at once, and two while others wait.
  size_t most = 0;
  bool full_while_waiting = false;
  while (!std::all_of(tasks.begin(), tasks.end(), [](auto& t) { return t->is_finished(); })) {
    const size_t active = limiter.active_permits();
    most = std::max(most, active);
    if (active == 2 && finished.load() < kRuns - 2) full_while_waiting = true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  for (auto& t : tasks) run(t->join());
  EXPECT_EQ(finished.load(), kRuns);
  EXPECT_EQ(most, 2u);
  EXPECT_TRUE(full_while_waiting);
  EXPECT_EQ(limiter.active_permits(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, ActiveThreadsTest,
                         ::testing::Values(model::testing::Driver::Sqlite));

}  // namespace
}  // namespace quorva::function_runner
