// Scheduled-job and cron runs in real isolates, on SQLite and Postgres: what each kind of function
// and each failure leaves in the job's records, and what a run log keeps of results and lines.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <string>
#include <vector>

#include "application/application_function_runner/tests/runner_fixture.h"
#include "application/cron_jobs/execution.h"
#include "application/scheduled_jobs/execution.h"
#include "application/tests/log_capture.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/system_query/system_query.h"
#include "isolate/environment/action/action_environment.h"
#include "model/cron_jobs/cron_model.h"
#include "model/scheduled_jobs/scheduled_jobs.h"
#include "value/value_json.h"

namespace quorva::application {
namespace {
namespace job_execution_test {

namespace cc = common::components;
using isolate::testing::export_fn;
using isolate::testing::module;
using model::scheduled_jobs::ScheduledJobMetadata;
using model::scheduled_jobs::ScheduledJobState;
using model::scheduled_jobs::SchedulerModel;

std::string action_fn(std::string_view name, std::string_view body) {
  return fmt::format(
      "export const {} = {{ isAction: true, invokeAction: async (requestId, argsJson) => {{ "
      "const args = JSON.parse(argsJson)[0]; const result = await (async () => {{ {} }})(); "
      "return JSON.stringify(result === undefined ? null : result); }} }};\n",
      name, body);
}

const std::string kJobs =
    "import { call } from './syscalls';\n" +
    export_fn("add", "mutation", "await call('1.0/insert', { table: 'notes', value: {} }); return 'added';") +
    export_fn("boom", "mutation",
              "await call('1.0/insert', { table: 'notes', value: {} }); throw new Error('mutation failed');") +
    export_fn("look", "query", "return 1;") +
    export_fn("countNotes", "query",
              "const p = await call('1.0/queryPage', { query: { source: { type: 'FullTableScan', "
              "tableName: 'notes', order: 'asc' }, operators: [] }, pageSize: 100 }); return "
              "p.page.length;") +
    action_fn("act", "return { ok: args.n };") +
    action_fn("actBoom", "throw new Error('action failed');") +
    export_fn("big", "mutation", "return 'x'.repeat(args.n);");

class JobExecutionTest : public application_function_runner::testing::DispatchFixture {
 protected:
  void SetUp() override {
    DispatchFixture::SetUp();
    app_.reset();
    auto handles = runner_->core()->isolate_client().worker_handles();
    runner_.reset();
    run(handles->join_all());
    isolate::Environments envs;
    envs.udf = isolate::make_udf_environments();
    envs.action = isolate::action::make_action_environments();
    runner_ = make_runner(std::move(envs));
    app_ = make_app_runner();
    runner_->set_action_callbacks(app_);
    push({module("jobs.js", kJobs)});
    set_udf_config(runtime::UnixTimestamp::from_secs(1600000000));
  }

  scheduled_jobs::ScheduledJobContext jobs() {
    return scheduled_jobs::ScheduledJobContext(od_->rt, *od_->db, app_, *function_log_);
  }

  value::ResolvedDocumentId schedule(std::string path, std::string args = "{}") {
    database::Transaction tx = begin();
    value::ResolvedDocumentId id = run(SchedulerModel(tx, value::TableNamespace::global())
                                           .schedule(cc::CanonicalizedComponentFunctionPath{
                                                         cc::ComponentPath::root(),
                                                         sync_types::CanonicalizedUdfPath::from_str(path)},
                                                     *value::QuorvaValue::array({value::json_deserialize(args)}).as_array(),
                                                     od_->rt->unix_timestamp(), std::nullopt));
    commit(std::move(tx));
    return id;
  }
  ScheduledJobMetadata job(const value::ResolvedDocumentId& id) {
    database::Transaction tx = begin();
    return ScheduledJobMetadata::from_object(run(tx.get(id))->value());
  }
  void replace(const value::ResolvedDocumentId& id, ScheduledJobMetadata j) {
    database::Transaction tx = begin();
    run(SchedulerModel(tx, value::TableNamespace::global()).replace(id, std::move(j)));
    commit(std::move(tx));
  }
  void execute(const value::ResolvedDocumentId& id) { run(jobs().execute_job(job(id), id)); }
  size_t notes() {
    const std::string v = value_json(run_fn(common::functions::UdfType::Query,
                                            "jobs.js:countNotes", "{}", od_->db->now_ts_for_reads()));
    return static_cast<size_t>(std::stod(v));
  }
  static std::string state_text(const ScheduledJobMetadata& j) { return j.state.debug_string(); }
};

TEST_P(JobExecutionTest, MutationsCommitTheirSuccessWithTheirWrites) {
  const auto id = schedule("jobs.js:add");
  const ScheduledJobMetadata pending = job(id);
  execute(id);
  const ScheduledJobMetadata done = job(id);
  EXPECT_EQ(state_text(done), "Success");
  EXPECT_FALSE(done.next_ts.has_value());
  EXPECT_TRUE(done.completed_ts.has_value());
  EXPECT_EQ(notes(), 1u);
  // The record the executor read is no longer the stored one: a second run changes nothing.
  run(jobs().execute_job(pending, id));
  EXPECT_EQ(notes(), 1u);
  EXPECT_EQ(state_text(job(id)), "Success");
}

TEST_P(JobExecutionTest, DeveloperErrorsFailTheJobAndDropTheWrites) {
  const auto id = schedule("jobs.js:boom");
  execute(id);
  const std::string state = state_text(job(id));
  EXPECT_TRUE(state.starts_with("Failed(")) << state;
  EXPECT_NE(state.find("mutation failed"), std::string::npos) << state;
  EXPECT_EQ(notes(), 0u);
}

TEST_P(JobExecutionTest, ChangedOrCanceledJobsAreLeftAlone) {
  const auto id = schedule("jobs.js:add");
  const ScheduledJobMetadata before = job(id);
  {
    database::Transaction tx = begin();
    run(SchedulerModel(tx, value::TableNamespace::global()).cancel(id));
    commit(std::move(tx));
  }
  run(jobs().execute_job(before, id));
  EXPECT_EQ(state_text(job(id)), "Canceled");
  EXPECT_EQ(notes(), 0u);
  // A record gone from a table that still exists is a system error; its retry cannot find the
  // record either and fails the same way: that failure is reported once, nothing is written.
  testing::LogCapture logs;
  const auto gone = schedule("jobs.js:add");
  const ScheduledJobMetadata gone_job = job(gone);
  {
    database::Transaction tx = begin();
    (void)run(database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
                  .delete_document(gone));
    commit(std::move(tx));
  }
  run(jobs().execute_job(gone_job, gone));
  const std::string missing = "Missing scheduled jobs metadata document with id " + gone.display();
  size_t reported = 0;
  for (const std::string& line : logs.messages(log::Level::error)) {
    reported += line.find(missing) != std::string::npos;
  }
  EXPECT_EQ(reported, 1u);
  EXPECT_EQ(notes(), 0u);
  {
    database::Transaction tx = begin();
    EXPECT_FALSE(run(tx.get(gone)).has_value());
  }
}

TEST_P(JobExecutionTest, ActionsRecordTheirOutcomeAndAreNeverRunTwice) {
  const auto ok = schedule("jobs.js:act", "{\"n\":1}");
  const auto bad = schedule("jobs.js:actBoom");
  execute(ok);
  execute(bad);
  EXPECT_EQ(state_text(job(ok)), "Success");
  const std::string failed = state_text(job(bad));
  EXPECT_NE(failed.find("action failed"), std::string::npos) << failed;
  // Found in progress (its run was cut off): failed with the transient error, not run again.
  const auto cut = schedule("jobs.js:act", "{\"n\":2}");
  ScheduledJobMetadata running = job(cut);
  running.state = ScheduledJobState::in_progress(
      common::execution_context::RequestId::from_str("0123456789abcdef"),
      common::execution_context::ExecutionId::new_id(*od_->rt));
  replace(cut, running);
  execute(cut);
  EXPECT_EQ(state_text(job(cut)), "Failed(\"Transient error while executing action\")");
}

TEST_P(JobExecutionTest, UnrunnableFunctionsFailWithTheirMessage) {
  const auto query = schedule("jobs.js:look");
  const auto missing_module = schedule("gone.js:f");
  const auto missing_function = schedule("jobs.js:nope");
  execute(query);
  execute(missing_module);
  execute(missing_function);
  EXPECT_EQ(std::get<model::scheduled_jobs::JobFailed>(job(query).state).error,
            "Unsupported function type. FunctionName(\"look\") in module \"jobs.js\" is defined as "
            "a Query. \"\n                            \"Only Mutation and Action can be scheduled.");
  // Refused for good: finished, not rescheduled.
  for (const auto& id : {query, missing_module, missing_function}) {
    const ScheduledJobMetadata done = job(id);
    EXPECT_FALSE(done.next_ts.has_value());
    EXPECT_TRUE(done.completed_ts.has_value());
    EXPECT_EQ(done.attempts.system_errors, 0u);
  }
  EXPECT_EQ(std::get<model::scheduled_jobs::JobFailed>(job(missing_module).state).error,
            "Couldn't find JavaScript module 'gone.js'. Did you forget to run `npx quorva dev`?");
  EXPECT_NE(std::get<model::scheduled_jobs::JobFailed>(job(missing_function).state)
                .error.find("Couldn't find"),
            std::string::npos);
}

TEST_P(JobExecutionTest, SystemErrorsRescheduleWithABackoffFromTheFailureCount) {
  struct Case {
    uint32_t system_errors;
    uint32_t occ_errors;
    std::chrono::milliseconds max_delay;
  };
  for (const Case& c : {Case{0, 0, std::chrono::milliseconds(500)},
                        Case{3, 1, std::chrono::milliseconds(8000)},
                        Case{14, 0, std::chrono::milliseconds(7200000)}}) {
    const auto id = schedule("jobs.js:add");
    ScheduledJobMetadata j = job(id);
    j.attempts.system_errors = c.system_errors;
    j.attempts.occ_errors = c.occ_errors;
    // Its arguments row is gone: loading the job is a system error.
    {
      database::Transaction tx = begin();
      auto mapping = tx.table_mapping().namespace_view(value::TableNamespace::global());
      value::ResolvedDocumentId args{
          mapping.id(model::scheduled_jobs::ScheduledJobArgsTable::table_name()).tablet_id,
          *j.args_id};
      (void)run(database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
                    .delete_document(args));
      run(SchedulerModel(tx, value::TableNamespace::global()).replace(id, j));
      commit(std::move(tx));
    }
    const sync_types::Timestamp before =
        sync_types::Timestamp::from_system_time(od_->rt->system_time());
    execute(id);
    const sync_types::Timestamp after =
        sync_types::Timestamp::from_system_time(od_->rt->system_time());
    const ScheduledJobMetadata retried = job(id);
    EXPECT_TRUE(retried.state.is_pending());
    EXPECT_EQ(retried.attempts.system_errors, c.system_errors + 1);
    EXPECT_EQ(retried.attempts.occ_errors, c.occ_errors);
    ASSERT_TRUE(retried.next_ts.has_value());
    EXPECT_GE(*retried.next_ts, before);
    const auto max = std::chrono::duration_cast<std::chrono::nanoseconds>(c.max_delay).count();
    EXPECT_LT(retried.next_ts->nanos(), after.nanos() + static_cast<uint64_t>(max));
  }
}

// ---- Crons --------------------------------------------------------------------------------------

class CronExecutionTest : public JobExecutionTest {
 protected:
  // A cron of `path` every `interval` seconds whose run was due at `due`.
  model::cron_jobs::CronJob cron(std::string path, int64_t interval, sync_types::Timestamp due) {
    model::cron_jobs::SerializedCronSpec s{path, model::cron_jobs::NullableBytes{std::vector<uint8_t>{'[', '{', '}', ']'}},
                                           model::cron_jobs::CronSchedule{model::cron_jobs::CronInterval{interval}}};
    model::modules::AnalyzeResults analysis;
    model::modules::AnalyzedModule crons;
    model::modules::CronSpecs specs;
    specs.insert(model::cron_jobs::CronIdentifier::from_str("c"),
                 model::cron_jobs::CronSpec::try_from(std::move(s)));
    crons.cron_specs = std::move(specs);
    analysis.emplace(sync_types::CanonicalizedModulePath::from_str("crons.js"), std::move(crons));
    database::Transaction tx = begin();
    model::cron_jobs::CronModel model(tx, cc::ComponentId::root());
    (void)run(model.apply(std::move(analysis)));
    auto rows = run(model.list_metadata());
    auto next = (*run(model.next_run(rows.begin()->second->id().developer_id)))->value();
    next.next_ts = due;
    run(model.update_job_state(next));
    commit(std::move(tx));
    return *current();
  }
  std::optional<model::cron_jobs::CronJob> current() {
    database::Transaction tx = begin();
    model::cron_jobs::CronModel model(tx, cc::ComponentId::root());
    auto rows = run(model.list_metadata());
    if (rows.empty()) return std::nullopt;
    return run(model.get(rows.begin()->second->id()));
  }
  std::vector<model::cron_jobs::CronJobLog> logs() {
    database::Transaction tx = begin();
    std::vector<model::cron_jobs::CronJobLog> out;
    for (auto& r : run(database::query_system(tx, value::TableNamespace::global(),
                                              model::cron_jobs::CRON_JOB_LOGS_INDEX_BY_NAME_TS())
                           .all())) {
      out.push_back(r->value());
    }
    return out;
  }
  cron_jobs::CronJobContext crons() {
    return cron_jobs::CronJobContext(od_->rt, "quorva-test", *od_->db, app_, *function_log_);
  }
  sync_types::Timestamp now() { return sync_types::Timestamp::from_system_time(od_->rt->system_time()); }
};

TEST_P(CronExecutionTest, SkipsRunsAlreadyInThePastWithOneCanceledEntry) {
  const int64_t interval = 1000;
  const sync_types::Timestamp t = now().sub(sync_types::Duration::from_millis(3500 * 1000));
  const model::cron_jobs::CronJob job = cron("jobs.js:add", interval, t);
  (void)run(crons().execute_job(job));
  const std::vector<model::cron_jobs::CronJobLog> written = logs();
  ASSERT_EQ(written.size(), 2u);
  // By time: the run itself at T, the canceled entry at T + I with its count.
  EXPECT_EQ(written[0].ts, t);
  EXPECT_TRUE(std::holds_alternative<model::cron_jobs::CronStatusSuccess>(written[0].status));
  EXPECT_EQ(written[1].ts, t.add(sync_types::Duration::from_secs(1000)));
  EXPECT_EQ(written[1].status, model::cron_jobs::CronJobStatus(model::cron_jobs::CronStatusCanceled{3}));
  const model::cron_jobs::CronJob after = *current();
  EXPECT_EQ(after.prev_ts, t);
  EXPECT_EQ(after.next_ts, t.add(sync_types::Duration::from_secs(4000)));
  EXPECT_EQ(notes(), 1u);
}

TEST_P(CronExecutionTest, ThrownMutationsLogTheErrorAndKeepNothing) {
  const sync_types::Timestamp t = now();
  (void)run(crons().execute_job(cron("jobs.js:boom", 60, t)));
  const auto written = logs();
  ASSERT_EQ(written.size(), 1u);
  const auto* err = std::get_if<model::cron_jobs::CronStatusErr>(&written[0].status);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->error.find("mutation failed"), std::string::npos);
  EXPECT_EQ(notes(), 0u);
  EXPECT_EQ(current()->next_ts, t.add(sync_types::Duration::from_secs(60)));
}

TEST_P(CronExecutionTest, ActionsCutOffAfterStartingAreNotRunAgain) {
  const sync_types::Timestamp t = now();
  model::cron_jobs::CronJob job = cron("jobs.js:act", 60, t);
  {
    database::Transaction tx = begin();
    model::cron_jobs::CronJob started = job;
    started.state = model::cron_jobs::CronJobState{model::cron_jobs::CronInProgress{
        "0123456789abcdef",
        model::scheduled_jobs::StoredExecutionId{common::execution_context::ExecutionId::new_id(*od_->rt)}}};
    run(model::cron_jobs::CronModel(tx, cc::ComponentId::root()).update_job_state(started.cron_next_run()));
    commit(std::move(tx));
  }
  (void)run(crons().execute_job(*current()));
  const auto written = logs();
  ASSERT_EQ(written.size(), 1u);
  // The text of the transient error, as the function log shows it.
  EXPECT_EQ(written[0].status,
            model::cron_jobs::CronJobStatus(model::cron_jobs::CronStatusErr{
                errors::JsError(std::string("Transient error while executing action")).to_string()}));
  EXPECT_EQ(written[0].execution_time, 0.0);
  EXPECT_TRUE(current()->state.is_pending());
  // An ordinary action run records its value.
  (void)run(crons().execute_job(*current()));
  ASSERT_EQ(logs().size(), 2u);
  EXPECT_TRUE(std::holds_alternative<model::cron_jobs::CronStatusSuccess>(logs()[1].status));
}

TEST_P(CronExecutionTest, QueriesFailEveryAttempt) {
  const model::cron_jobs::CronJob job = cron("jobs.js:look", 60, now());
  try {
    (void)run(crons().run_function(job, 0));
    ADD_FAILURE() << "ran";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(),
              "Cron trying to execute jobs.js:look which is a Query function. This should have "
              "been checked during analyze.");
  }
  EXPECT_TRUE(logs().empty());
}

INSTANTIATE_TEST_SUITE_P(Drivers, JobExecutionTest,
                         ::testing::Values(model::testing::Driver::Sqlite,
                                           model::testing::Driver::Postgres),
                         model::testing::driver_test_name);
INSTANTIATE_TEST_SUITE_P(Drivers, CronExecutionTest,
                         ::testing::Values(model::testing::Driver::Sqlite,
                                           model::testing::Driver::Postgres),
                         model::testing::driver_test_name);

// ---- What a run log keeps -------------------------------------------------------------------------

TEST(CronRunLogTest, ResultsAreCutAtACharacterBoundary) {
  auto rendered = [](std::string text) {
    // A string value renders with its quotes.
    return value::PendingValue(value::QuorvaValue::string(text));
  };
  // 998 letters + 2 quotes = 1000 bytes: kept whole.
  EXPECT_TRUE(std::holds_alternative<model::cron_jobs::CronResultDefault>(
      cron_jobs::truncate_result(rendered(std::string(998, 'a')))));
  struct Case {
    std::string text;
    size_t kept;
  };
  // The byte at offset 1000 inside a character of 2, 3 or 4 bytes: 999, 998 or 997 bytes kept.
  for (const Case& c : {Case{std::string(999, 'a'), 1000}, Case{std::string(998, 'a') + "é", 999},
                        Case{std::string(997, 'a') + "€", 998},
                        Case{std::string(996, 'a') + "😀", 997}}) {
    model::cron_jobs::CronJobResult r = cron_jobs::truncate_result(rendered(c.text));
    const auto* t = std::get_if<model::cron_jobs::CronResultTruncated>(&r);
    ASSERT_NE(t, nullptr) << c.kept;
    EXPECT_EQ(t->truncated_log.size(), c.kept);
  }
}

TEST(CronRunLogTest, LogLinesKeepAThousandBytesInAll) {
  auto lines = [](std::vector<size_t> sizes) {
    events::log_lines::LogLines out;
    for (size_t n : sizes) {
      out.push(events::log_lines::LogLine::new_developer_log_line(
          events::log_lines::LogLevel::Log, {std::string(n, 'x')}, runtime::UnixTimestamp::from_secs(1)));
    }
    return out;
  };
  auto total = [](const model::cron_jobs::CronJobLogLines& l) {
    size_t n = 0;
    for (const auto& s : l.log_lines) n += s.size();
    return n;
  };
  const model::cron_jobs::CronJobLogLines exact = cron_jobs::truncate_log_lines(lines({500, 500}));
  const std::string one = cron_jobs::truncate_log_lines(lines({1})).log_lines.at(0);
  // The printable form adds a level prefix; size the lines so that they total exactly 1000.
  const size_t overhead = one.size() - 1;
  const auto fitted = cron_jobs::truncate_log_lines(lines({500 - overhead, 500 - overhead}));
  EXPECT_EQ(total(fitted), 1000u);
  EXPECT_FALSE(fitted.is_truncated);
  const auto over = cron_jobs::truncate_log_lines(lines({500 - overhead, 501 - overhead}));
  EXPECT_EQ(over.log_lines.size(), 1u);
  EXPECT_TRUE(over.is_truncated);
  const auto first_too_long = cron_jobs::truncate_log_lines(lines({1001}));
  EXPECT_TRUE(first_too_long.log_lines.empty());
  EXPECT_TRUE(first_too_long.is_truncated);
  (void)exact;
}

}  // namespace job_execution_test
}  // namespace
}  // namespace quorva::application
