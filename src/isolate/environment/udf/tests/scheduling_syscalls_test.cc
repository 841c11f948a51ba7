// "1.0/schedule" and "1.0/cancel_job": mutations run end to end (udf_test_fixture.h) that schedule
// up to the transaction's limit and meet the refusals, and the self-cancel rule over a provider.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "isolate/environment/udf/syscall_table.h"
#include "isolate/environment/udf/tests/syscall_test_provider.h"
#include "isolate/environment/udf/tests/udf_test_fixture.h"
#include "model/scheduled_jobs/scheduled_jobs.h"

namespace quorva::isolate {
namespace {
namespace scheduling_syscalls_test {

using common::functions::UdfType;
using testing::export_fn;
using testing::module;
using testing::Ran;

constexpr std::string_view kJobs = R"(import { call } from "./syscalls.js";
const schedule = (name, ts, args) => call("1.0/schedule", { name, ts, args });
)";

class SchedulingSyscallTest : public testing::UdfRunFixture {
 protected:
  void SetUp() override {
    UdfRunFixture::SetUp();
    push({module("jobs.js", std::string(kJobs) + export_fn("later", "mutation", "return null;") +
                                export_fn("fill", "mutation", R"(
      let done = 0;
      try {
        for (let i = 0; i < args.n; i++) {
          await schedule("jobs:later", Date.now() / 1000, { i });
          done++;
        }
      } catch (e) {
        return { done, error: e.message };
      }
      return { done };)") + export_fn("each", "mutation", R"(
      const { _id } = await call("1.0/insert", { table: "notes", value: {} });
      const out = [];
      for (const c of args.calls) {
        const a = JSON.parse(JSON.stringify(c.args).replaceAll("$NOTE", _id));
        try {
          out.push(JSON.stringify(await call(c.name, a)));
        } catch (e) {
          out.push("error: " + e.message);
        }
      }
      return out;)"))});
    // Table counts, as a started deployment has them.
    run(od_->db->finish_table_summary_bootstrap());
  }
  uint64_t jobs_committed() {
    database::Transaction tx = begin();
    return run(tx.count(value::TableNamespace::global(),
                        model::scheduled_jobs::ScheduledJobsTable::table_name()))
        .value_or(0);
  }
};

TEST_P(SchedulingSyscallTest, AMutationSchedulesUpToTheLimit) {
  Ran ran = run_udf("jobs.js:fill", UdfType::Mutation, R"({"n": 1001})");
  ASSERT_TRUE(ran.value) << json(ran);
  EXPECT_EQ(
      json(ran),
      R"x({"done":1000.0,"error":"Too many functions scheduled by this mutation (limit: 1000)"})x");
  commit(std::move(*last_tx_));
  EXPECT_EQ(jobs_committed(), 1000u);
}

TEST_P(SchedulingSyscallTest, Refusals) {
  // The run's time is 1700000000 s; 158112000 s are 1830 days.
  struct Case {
    std::string call;
    std::string args;
    std::string answer;  // the JSON answer, or the start of "error: ..."
  };
  const std::vector<Case> cases = {
      {"1.0/schedule", R"({"name":"jobs:later","ts":1858112000,"args":{}})", "\""},
      {"1.0/schedule", R"({"name":"jobs:later","ts":1858112001,"args":{}})",
       "error: UnixTimestamp(1858112001s) is more than 5 years in the future"},
      {"1.0/schedule", R"({"name":"jobs:later","ts":1541888000,"args":{}})", "\""},
      {"1.0/schedule", R"({"name":"jobs:later","ts":-1,"args":{}})",
       "error: Invalid arguments for `ts`: "},
      {"1.0/schedule", R"({"name":"jobs:later","ts":"soon","args":{}})",
       "error: Invalid arguments for `scheduler`: "},
      {"1.0/schedule", R"({"ts":1700000000,"args":{}})",
       "error: Invalid arguments for `scheduler`: Missing required argument 'name'"},
      {"1.0/schedule", R"({"name":"nope:later","ts":1700000000,"args":{}})",
       "error: Attempted to schedule function at nonexistent path: nope.js"},
      {"1.0/schedule", R"({"name":"jobs:missing","ts":1700000000,"args":{}})",
       "error: Attempted to schedule function, but no exported function missing found in the "
       "file: jobs.js. Did you forget to export it?"},
      {"1.0/cancel_job", R"({"id":"$NOTE"})",
       "error: Invalid scheduled function ID. The ID must be an ID on the '_scheduled_functions' "
       "table."},
      {"1.0/cancel_job", R"({"id":"not an id"})",
       "error: Invalid argument `id` for `db.cancel_job`"},
  };
  std::string calls = "[";
  for (const Case& c : cases) {
    if (calls.size() > 1) calls += ",";
    calls += R"({"name":")" + c.call + R"(","args":)" + c.args + "}";
  }
  Ran ran = run_udf("jobs.js:each", UdfType::Mutation, R"({"calls":)" + calls + "]}");
  ASSERT_TRUE(ran.value) << json(ran);
  const json::Value answers = value::to_internal_json(*ran.value);
  ASSERT_EQ(answers.as_array().size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].args);
    const std::string& answer = answers.as_array()[i].as_string();
    EXPECT_EQ(answer.rfind(cases[i].answer, 0), 0u) << answer;
  }
  // The two accepted calls scheduled a job each.
  commit(std::move(*last_tx_));
  EXPECT_EQ(jobs_committed(), 2u);
}

TEST_P(SchedulingSyscallTest, ScheduleThenCancelInOneMutation) {
  Ran ran = run_udf("jobs.js:each", UdfType::Mutation, R"({"calls":[
      {"name":"1.0/schedule","args":{"name":"jobs:later","ts":1700000060,"args":{"a":1}}}]})");
  ASSERT_TRUE(ran.value) << json(ran);
  const std::string id =
      json::parse(value::to_internal_json(*ran.value).as_array()[0].as_string()).as_string();
  commit(std::move(*last_tx_));

  Ran canceled = run_udf("jobs.js:each", UdfType::Mutation, R"({"calls":[
      {"name":"1.0/cancel_job","args":{"id":")" + id + R"("}},
      {"name":"1.0/cancel_job","args":{"id":")" + id + R"("}},
      {"name":"1.0/get","args":{"id":")" + id + R"(","isSystem":true,"version":"1.50.0"}}]})");
  ASSERT_TRUE(canceled.value) << json(canceled);
  const json::Value answers = value::to_internal_json(*canceled.value);
  EXPECT_EQ(answers.as_array()[0].as_string(), "null");
  EXPECT_EQ(answers.as_array()[1].as_string(), "null");  // already canceled: nothing to do
  const json::Value doc = json::parse(answers.as_array()[2].as_string());
  EXPECT_EQ(json::to_string(*doc.find("state")), R"({"kind":"canceled"})");
  EXPECT_EQ(json::to_string(*doc.find("args")), R"([{"a":1}])");
  EXPECT_EQ(doc.find("scheduledTime")->as_number().as_double(), 1700000060000.0);
}

INSTANTIATE_TEST_SUITE_P(Drivers, SchedulingSyscallTest,
                         ::testing::Values(model::testing::Driver::Sqlite,
                                           model::testing::Driver::Postgres),
                         model::testing::driver_test_name);

// A scheduled mutation that cancels its own job: refused from server library 1.50.0 on, only
// warned about before (and nothing is canceled).
class SelfCancelTest : public model::testing::StoreTest {};

TEST_P(SelfCancelTest, ByLibraryVersion) {
  database::Transaction tx = begin();
  testing::TestSyscallProvider p(od_->rt, tx);
  const value::DeveloperDocumentId own(value::TableNumber::try_from(539), value::InternalId());
  p.parent_job = common::functions::ScheduledJobRef{common::components::ComponentId::root(), own};
  const std::string args = R"({"id":")" + own.encode() + R"("})";
  const auto cancel = find_async_syscall("1.0/cancel_job");

  p.library_version = semver::Version::parse("1.50.0");
  errors::Error refused = run_error(cancel(p, json::parse(args)));
  EXPECT_EQ(errors::short_msg(refused), "ScheduledFunctionCancelingItself");
  EXPECT_EQ(refused.display(), "A mutation cannot cancel itself");

  for (std::optional<semver::Version> older :
       {std::optional(semver::Version::parse("1.49.9")), std::optional<semver::Version>()}) {
    p.library_version = older;
    p.warnings.clear();
    EXPECT_EQ(run(cancel(p, json::parse(args))), "null");
    EXPECT_EQ(p.warnings, (std::vector<std::string>{
                              "A scheduled mutation canceling itself is deprecated and will throw "
                              "an error in a future version of Quorva."}));
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, SelfCancelTest, ::testing::Values(model::testing::Driver::Sqlite),
                         model::testing::driver_test_name);

}  // namespace scheduling_syscalls_test
}  // namespace
}  // namespace quorva::isolate
