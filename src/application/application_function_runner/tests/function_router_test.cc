// The function router over the real in-process function runner: a run's final
// transaction merged back into the caller's, the permit held for exactly the function runner call,
// and the failures that end a run before or after it.
#include <string>

#include "application/application_function_runner/tests/runner_fixture.h"

namespace quorva::application::application_function_runner {
namespace {
namespace function_router_test {

using errors::testing::catch_error;
using isolate::testing::export_fn;
using isolate::testing::module;
using testing::histogram_count;

class FunctionRouterTest : public testing::DispatchFixture {
 protected:
  void SetUp() override {
    DispatchFixture::SetUp();
    push({module("m.js", "import { call } from './syscalls';\n" +
                             export_fn("insert", "mutation",
                                       "const { _id } = await call('1.0/insert', { table: "
                                       "'notes', value: { n: args.n } }); return _id;") +
                             export_fn("read", "query",
                                       "const d = await call('1.0/get', { id: args.id }); "
                                       "return d === null ? null : d.n;"))});
  }

  const FunctionRouter& router() const { return app_->isolate_functions(); }

  // Runs `path` in `tx` through the router; the merged transaction comes back in `tx`.
  std::string run_in(database::Transaction& tx, UdfType kind, std::string_view path,
                     std::string args) {
    auto [merged, outcome] = run(app_->isolate_functions().execute_query_or_mutation(
        std::move(tx), call(path, std::move(args)).path_and_args, kind, {}, context(http_api())));
    tx = std::move(merged);
    function_runner::FunctionRunResult r{std::nullopt, std::move(outcome), {}};
    return value_json(r);
  }

  void expect_all_permits_free() const {
    for (const auto& l :
         {router().query_limiter(), router().mutation_limiter(), router().action_limiter()}) {
      EXPECT_EQ(l->available_permits(), l->total_permits());
      EXPECT_EQ(l->total_outstanding(), 0u);
    }
  }
};

TEST_P(FunctionRouterTest, RunsMergeIntoTheCallersTransactionAndAreTimed) {
  auto& total = *metrics::APPLICATION_FUNCTION_RUNNER_TOTAL_SECONDS;
  auto& run_seconds = *metrics::APPLICATION_FUNCTION_RUNNER_RUN_SECONDS;
  const double total_before = histogram_count(total, {"success", "mutation", "isolate"});
  const double run_before = histogram_count(run_seconds, {"success", "mutation"});
  const double query_before = histogram_count(total, {"success", "query", "isolate"});

  database::Transaction tx = begin();
  const std::string id =
      json::parse(run_in(tx, UdfType::Mutation, "m.js:insert", R"({"n":7})")).as_string();
  // A second run in the same transaction sees the first one's write, which is not committed.
  EXPECT_EQ(run_in(tx, UdfType::Query, "m.js:read", R"({"id":")" + id + "\"}"), "7.0");
  database::Transaction other = begin();
  EXPECT_EQ(run_in(other, UdfType::Query, "m.js:read", R"({"id":")" + id + "\"}"), "null");
  EXPECT_FALSE(tx.writes().updates().empty());
  commit(std::move(tx));
  database::Transaction after = begin();
  EXPECT_EQ(run_in(after, UdfType::Query, "m.js:read", R"({"id":")" + id + "\"}"), "7.0");

  EXPECT_EQ(histogram_count(total, {"success", "mutation", "isolate"}), total_before + 1);
  EXPECT_EQ(histogram_count(run_seconds, {"success", "mutation"}), run_before + 1);
  EXPECT_EQ(histogram_count(total, {"success", "query", "isolate"}), query_before + 3);
  expect_all_permits_free();
}

TEST_P(FunctionRouterTest, TheRunsUsageIsAddedToTheCallersTracker) {
  database::Transaction setup = begin();
  const std::string id =
      json::parse(run_in(setup, UdfType::Mutation, "m.js:insert", R"({"n":1})")).as_string();
  commit(std::move(setup));

  // The run counts in a tracker of its own; what it read reaches the caller's tracker only
  // through the router.
  auto tracker = database::UsageStatsTracker::make();
  database::Transaction tx =
      run(od_->db->begin_with_usage(common::identity::Identity::system(), tracker));
  EXPECT_EQ(run_in(tx, UdfType::Query, "m.js:read", R"({"id":")" + id + "\"}"), "1.0");
  uint64_t egress = 0;
  for (const auto& [key, bytes] : tracker->gather_user_stats().database_egress) egress += bytes;
  EXPECT_GT(egress, 0u);
}

TEST_P(FunctionRouterTest, FailuresBeforeAndAfterThePermit) {
  auto& run_seconds = *metrics::APPLICATION_FUNCTION_RUNNER_RUN_SECONDS;
  auto& total = *metrics::APPLICATION_FUNCTION_RUNNER_TOTAL_SECONDS;

  // Only queries and mutations come back with a transaction: anything else fails at once, with
  // no permit taken and nothing recorded.
  const double action_total = histogram_count(total, {"error", "action", "isolate"});
  const double action_runs = histogram_count(run_seconds, {"error", "action"});
  database::Transaction tx = begin();
  EXPECT_EQ(catch_error([&] { (void)run_in(tx, UdfType::Action, "m.js:read", "{}"); }).chain,
            "Condition failed: `udf_type == UdfType::Query || udf_type == UdfType::Mutation`");
  EXPECT_EQ(histogram_count(total, {"error", "action", "isolate"}), action_total);
  EXPECT_EQ(histogram_count(run_seconds, {"error", "action"}), action_runs);

  // A nested transaction still open: refused after the permit was taken; the permit comes back
  // and the run is timed as an error.
  const double mutation_errors = histogram_count(run_seconds, {"error", "mutation"});
  const double mutation_total_errors = histogram_count(total, {"error", "mutation", "isolate"});
  database::Transaction nested = begin();
  (void)nested.begin_subtransaction();
  EXPECT_EQ(catch_error([&] {
              (void)run_in(nested, UdfType::Mutation, "m.js:insert", R"({"n":1})");
            }).chain,
            "Nested transaction in progress");
  EXPECT_EQ(histogram_count(run_seconds, {"error", "mutation"}), mutation_errors + 1);
  EXPECT_EQ(histogram_count(total, {"error", "mutation", "isolate"}), mutation_total_errors + 1);

  expect_all_permits_free();
}

INSTANTIATE_TEST_SUITE_P(Drivers, FunctionRouterTest,
                         ::testing::Values(model::testing::Driver::Sqlite), testing::driver_name);

}  // namespace function_router_test
}  // namespace
}  // namespace quorva::application::application_function_runner
