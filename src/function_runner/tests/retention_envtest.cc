// A run whose begin timestamp falls out of retention while it runs fails after it returned, even
// though the function itself succeeded. Index retention trails the newest timestamp by one second
// here and the newest timestamp moves every second; the mutation runs for longer than the 30 s
// within which the next retention pass comes.
#include <algorithm>
#include <atomic>
#include <chrono>

#include "errors/testing.h"
#include "function_runner/tests/function_runner_test_util.h"

namespace quorva::function_runner {
namespace {

using common::functions::UdfType;
using isolate::testing::export_fn;
using isolate::testing::module;

class RetentionTest : public testing::RunnerFixture {};

TEST_P(RetentionTest, ARunThatOutlivesItsSnapshotFailsTheRetentionCheck) {
  push({module(
      "m.js",
      export_fn("quick", "mutation", "return 1;") +
          export_fn("spin", "mutation",
                    "let x = 0; for (let j = 0; j < args.n; j++) { for (let i = 0; i < 1e6; i++) "
                    "{ x = (x + i) % 7; } } return x;"))});
  runner_->set_action_callbacks(callbacks_);
  EXPECT_EQ(value_json(run_fn(UdfType::Mutation, "m.js:quick", "{}", od_->db->now_ts_for_reads())),
            "1.0");
  // How long the loop takes here, so that the slow run outlasts a retention pass (which comes
  // within 30 s).
  const double probe = 100;  // rounds of a million steps
  auto started = std::chrono::steady_clock::now();
  (void)run_fn(UdfType::Mutation, "m.js:spin", fmt::format("{{\"n\":{:.0f}}}", probe),
               od_->db->now_ts_for_reads());
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double n = probe * 34.0 / std::max(secs, 1e-3);

  const common::types::RepeatableTimestamp begin_ts = od_->db->now_ts_for_reads();
  auto caught = errors::testing::catch_error([&] {
    FunctionRunResult r =
        run_fn(UdfType::Mutation, "m.js:spin", fmt::format("{{\"n\":{:.0f}}}", n), begin_ts);
    ADD_FAILURE() << "the run returned " << value_json(r);
  });
  auto validator = od_->db->latest_database_snapshot().retention_validator();
  EXPECT_GT(run(validator->min_snapshot_ts()), begin_ts.ts());
  EXPECT_EQ(caught.message, "Function runner retention check changed");
  EXPECT_NE(caught.chain.find("Function runner retention check changed: "), std::string::npos)
      << caught.chain;
}

INSTANTIATE_TEST_SUITE_P(Sqlite, RetentionTest, ::testing::Values(model::testing::Driver::Sqlite));

}  // namespace
}  // namespace quorva::function_runner
