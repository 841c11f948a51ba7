// Scheduling and cancelling from a running action, over a whole database on SQLite: the five-year
// horizon around the runner's clock, the module and export checks, a child of a canceled job,
// the argument-size warning, and cancelling by the job's state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <string>
#include <vector>

#include "application/application_function_runner/tests/callbacks_fixture.h"
#include "base/log/log.h"
#include "common/query/query.h"
#include "database/query/mod.h"
#include "database/tests/database_test_util.h"
#include "model/scheduled_jobs/scheduled_jobs.h"

namespace quorva::application::application_function_runner::testing {
namespace {
namespace scheduling_callbacks_test {

using errors::testing::catch_error;
using isolate::testing::export_fn;
using isolate::testing::module;
using model::scheduled_jobs::ScheduledJobMetadata;
using model::scheduled_jobs::ScheduledJobState;
using model::scheduled_jobs::SchedulerModel;

const common::components::ComponentId kRoot = common::components::ComponentId::root();

class SchedulingCallbacksTest : public CallbacksFixture {
 protected:
  void SetUp() override {
    CallbacksFixture::SetUp();
    push({module("jobs.js", export_fn("run", "mutation", "return 1;"))});
  }

  static CanonicalizedComponentFunctionPath path(std::string_view udf_path) {
    return {common::components::ComponentPath::root(),
            sync_types::CanonicalizedUdfPath::from_str(udf_path)};
  }
  common::execution_context::ExecutionContext context(
      std::optional<value::DeveloperDocumentId> parent = std::nullopt) {
    auto c = common::execution_context::ExecutionContext::new_context(
        *od_->rt, common::execution_context::RequestId::new_id(*od_->rt), {},
        common::functions::FunctionCaller(common::functions::FunctionCaller::Action{}));
    if (parent) c.parent_scheduled_job = common::functions::ScheduledJobRef{kRoot, *parent};
    return c;
  }
  value::DeveloperDocumentId schedule(
      int64_t offset_secs, std::string_view udf_path = "jobs.js:run", std::string args = "[{}]",
      std::optional<value::DeveloperDocumentId> parent = std::nullopt) {
    return run(app_->schedule_job_body(
        common::identity::Identity::system(), kRoot, path(udf_path),
        sync_types::SerializedArgs::from_slice(std::move(args)),
        runtime::UnixTimestamp::from_secs(static_cast<uint64_t>(int64_t(now_) + offset_secs)),
        context(parent)));
  }
  value::ResolvedDocumentId resolved(database::Transaction& tx,
                                     const value::DeveloperDocumentId& id) {
    return tx.virtual_system_mapping().virtual_id_v6_to_system_resolved_doc_id(
        value::TableNamespace::global(), id, tx.table_mapping());
  }
  ScheduledJobMetadata job(const value::DeveloperDocumentId& id) {
    database::Transaction tx = begin();
    return common::document::parse_document<ScheduledJobMetadata>(
               run(database::testing::must_get(tx, resolved(tx, id))))
        .into_value();
  }
  size_t count_jobs() {
    database::Transaction tx = begin();
    database::query::ResolvedQuery q = database::query::ResolvedQuery::new_bounded(
        tx, value::TableNamespace::global(),
        common::query::Query::full_table_scan(
            model::scheduled_jobs::ScheduledJobsTable::table_name(), common::query::Order::Asc),
        database::query::QueryPaging::unpaged(), std::nullopt,
        database::query::TableFilter::IncludePrivateSystemTables);
    size_t n = 0;
    while (run(q.next(tx, std::nullopt)).has_value()) ++n;
    return n;
  }
  void cancel(const value::DeveloperDocumentId& id) {
    run(app_->cancel_job_body(common::identity::Identity::system(), id));
  }

  // The fields cancelling may change.
  static void expect_same(const ScheduledJobMetadata& a, const ScheduledJobMetadata& b) {
    EXPECT_EQ(a.state, b.state);
    EXPECT_EQ(a.next_ts, b.next_ts);
    EXPECT_EQ(a.completed_ts, b.completed_ts);
    EXPECT_EQ(a.original_scheduled_ts, b.original_scheduled_ts);
    EXPECT_EQ(a.args_id, b.args_id);
  }

  uint64_t now_ = 0;
};

TEST_P(SchedulingCallbacksTest, FiveYearHorizonAroundTheClock) {
  now_ = clock_secs();
  const auto future = [&](int64_t offset) {
    return fmt::format("UnixTimestamp({}s) is more than 5 years in the future",
                       int64_t(now_) + offset);
  };
  const auto past = [&](int64_t offset) {
    return fmt::format("UnixTimestamp({}s) is more than 5 years in the past",
                       int64_t(now_) + offset);
  };
  struct Case {
    int64_t offset;
    std::string error;  // empty: scheduled
  };
  const std::vector<Case> cases = {
      {158'112'000, ""},  {158'112'001, future(158'112'001)}, {157'680'000, ""},
      {-158'112'000, ""}, {-158'112'001, past(-158'112'001)}, {-3600, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    auto caught = catch_error([&] {
      const value::DeveloperDocumentId id = schedule(c.offset);
      const ScheduledJobMetadata j = job(id);
      EXPECT_EQ(j.state, ScheduledJobState::pending());
      EXPECT_EQ(j.original_scheduled_ts.nanos(),
                (int64_t(now_) + c.offset) * int64_t{1'000'000'000});
      ASSERT_TRUE(j.next_ts.has_value());
      // Due at the later of the request and now: a time in the past is due at once.
      EXPECT_GE(j.next_ts->nanos(),
                std::max<int64_t>(j.original_scheduled_ts.nanos(), int64_t(now_) * 1'000'000'000));
    });
    if (c.error.empty()) {
      EXPECT_FALSE(caught.thrown) << caught.chain;
    } else {
      EXPECT_TRUE(caught.bad_request);
      EXPECT_EQ(caught.tag, "InvalidScheduledFunctionDelay");
      EXPECT_EQ(caught.message, c.error);
    }
  }
}

TEST_P(SchedulingCallbacksTest, RefusesWhatCannotBeScheduled) {
  now_ = clock_secs();
  struct Case {
    std::string udf_path;
    std::string args;
    std::string tag;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"jobs.js:nope", "[{}]", "InvalidScheduledFunction",
       "Attempted to schedule function, but no exported function nope found in the file: jobs.js. "
       "Did you forget to export it?"},
      {"missing.js:run", "[{}]", "InvalidScheduledFunction",
       "Attempted to schedule function at nonexistent path: missing.js"},
      {"jobs.js:run", "{}", "InvalidArguments", "Invalid arguments provided"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.udf_path + " " + c.args);
    auto caught = catch_error([&] { (void)schedule(60, c.udf_path, c.args); });
    EXPECT_TRUE(caught.bad_request) << caught.chain;
    EXPECT_EQ(caught.tag, c.tag);
    EXPECT_EQ(caught.message, c.message);
  }
  // Nothing was written by the refusals.
  EXPECT_EQ(count_jobs(), 0u);
}

TEST_P(SchedulingCallbacksTest, ChildOfACanceledJobIsBornCanceled) {
  now_ = clock_secs();
  const value::DeveloperDocumentId parent = schedule(60);
  cancel(parent);
  const ScheduledJobMetadata child = job(schedule(60, "jobs.js:run", "[{}]", parent));
  EXPECT_TRUE(child.state.is_canceled());
  EXPECT_FALSE(child.next_ts.has_value());
  EXPECT_EQ(child.completed_ts, child.original_scheduled_ts);
}

TEST_P(SchedulingCallbacksTest, LargeArgumentsAddOneWarningLine) {
  now_ = clock_secs();
  // The array `["x..."]` is measured as the stored value; find the string length at which the
  // warning threshold (3,355,443 bytes) is crossed by one byte.
  const auto args_of = [](size_t n) { return "[\"" + std::string(n, 'x') + "\"]"; };
  const auto stored_size = [](size_t n) {
    return value::QuorvaArray::try_from({value::QuorvaValue::string(std::string(n, 'x'))}).size();
  };
  const size_t base = stored_size(0);
  const size_t at_limit = 3'355'443 - base;
  ASSERT_EQ(stored_size(at_limit), 3'355'443u);
  (void)schedule(60, "jobs.js:run", args_of(at_limit));
  (void)schedule(60, "jobs.js:run", args_of(at_limit + 1));
  // Both are scheduled; only the second leaves a progress record, with its one warning line.
  EXPECT_EQ(count_jobs(), 2u);
  const auto [parts, cursor] = run(function_log_->stream_parts(0));
  (void)cursor;
  size_t progress = 0;
  for (const auto& part : parts) {
    if (const auto* p = std::get_if<function_log::FunctionExecutionProgress>(&part)) {
      ++progress;
      EXPECT_EQ(p->log_lines.len(), 1u);
    }
  }
  EXPECT_EQ(progress, 1u);
}

TEST_P(SchedulingCallbacksTest, CancelByState) {
  now_ = clock_secs();
  const value::DeveloperDocumentId pending = schedule(60);
  const value::DeveloperDocumentId running = schedule(60);
  const value::DeveloperDocumentId succeeded = schedule(60);
  const value::DeveloperDocumentId failed = schedule(60);
  const value::DeveloperDocumentId removed = schedule(60);
  {
    database::Transaction tx = begin();
    SchedulerModel m(tx, value::TableNamespace::global());
    ScheduledJobMetadata r = job(running);
    r.state =
        ScheduledJobState::in_progress(common::execution_context::RequestId("0123456789abcdef"),
                                       common::execution_context::ExecutionId::new_id(*od_->rt));
    run(m.replace(resolved(tx, running), r));
    run(m.complete(resolved(tx, succeeded), ScheduledJobState::success()));
    run(m.complete(resolved(tx, failed), ScheduledJobState::failed("boom")));
    run(database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
            .delete_document(resolved(tx, removed)));
    commit(std::move(tx));
  }
  const ScheduledJobMetadata running_before = job(running);
  const ScheduledJobMetadata succeeded_before = job(succeeded);
  const ScheduledJobMetadata failed_before = job(failed);

  for (const auto& id : {pending, running}) {
    cancel(id);
    const ScheduledJobMetadata j = job(id);
    EXPECT_TRUE(j.state.is_canceled());
    EXPECT_FALSE(j.next_ts.has_value());
    EXPECT_TRUE(j.completed_ts.has_value());
  }
  EXPECT_EQ(job(running).args_id, running_before.args_id);
  EXPECT_EQ(job(running).original_scheduled_ts, running_before.original_scheduled_ts);
  // A second cancel writes nothing; finished jobs are left alone.
  const ScheduledJobMetadata canceled_once = job(pending);
  cancel(pending);
  expect_same(job(pending), canceled_once);
  cancel(succeeded);
  cancel(failed);
  expect_same(job(succeeded), succeeded_before);
  expect_same(job(failed), failed_before);
  // A job that is gone: success, and an error line in the log.
  {
    log::CapturedLogs logs;
    cancel(removed);
    EXPECT_TRUE(logs.contains(log::Level::error,
                              "Tried to cancel a job with unknown state: " + removed.encode()));
  }
  // An id of another table.
  const value::DeveloperDocumentId other = other_table_id(pending);
  auto caught = catch_error([&] { cancel(other); });
  EXPECT_TRUE(caught.bad_request);
  EXPECT_EQ(caught.tag, "InvalidArgument");
  EXPECT_EQ(caught.message,
            "Invalid scheduled function ID. The ID must be an ID on the '_scheduled_functions' "
            "table.");
}


INSTANTIATE_TEST_SUITE_P(Sqlite, SchedulingCallbacksTest,
                         ::testing::Values(model::testing::Driver::Sqlite),
                         [](const auto&) { return std::string("Sqlite"); });

}  // namespace scheduling_callbacks_test
}  // namespace
}  // namespace quorva::application::application_function_runner::testing
