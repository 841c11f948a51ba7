// Scheduled jobs: the stored rows and states (tables of cases), the scheduler model's limits,
// scheduling, cancelling and completing over a whole database on SQLite, and the
// `_scheduled_functions` documents.
#include "model/scheduled_jobs/scheduled_jobs.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <string>
#include <vector>

#include "common/version/client_version.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/tests/database_test_util.h"
#include "errors/testing.h"
#include "model/scheduled_jobs/types.h"
#include "model/scheduled_jobs/virtual_table.h"
#include "model/tests/model_test_util.h"
#include "model/tests/record_test_util.h"

namespace quorva::model::scheduled_jobs {
namespace {
namespace scheduled_jobs_test {

using errors::testing::catch_error;
using model::testing::failure;
using model::testing::val;
using value::QuorvaObject;
using value::QuorvaValue;

constexpr std::string_view kUuid = "5a1b2c3d-0000-4000-8000-00000000000f";

ScheduledJobState read_state(std::string_view json) {
  return value::from_value<ScheduledJobState>(val(json));
}

TEST(ScheduledJobStateTest, ReadingStoredStates) {
  struct Case {
    std::string json;
    std::string debug;  // the state read, or
    std::string error;  // the start of the error
  };
  const std::vector<Case> cases = {
      {R"({"type": "pending", "nextTs": 5})", "Pending", ""},
      {R"({"type": "success", "other": 1})", "Success", ""},
      {R"({"type": "canceled"})", "Canceled", ""},
      {R"({"error": "", "type": "failed"})", "Failed(\"\")", ""},
      {R"(["failed", "boom"])", "Failed(\"boom\")", ""},
      {R"({"type": "inProgress", "request_id": "abc", "execution_id": "5A1B2C3D-0000-4000-8000-00000000000F"})",
       "InProgress { request_id: RequestId(\"abc\"), execution_id: ExecutionId(" +
           std::string(kUuid) + ") }",
       ""},
      {R"({"type": "Pending"})", "",
       "unknown variant `Pending`, expected one of `pending`, `inProgress`, `success`, `failed`, "
       "`canceled`"},
      {R"({"type": 7})", "", "Invalid type: received Int64, expected String"},
      {R"({"type": "failed"})", "", "missing field `error`"},
      {R"({"other": 1})", "", "missing field `type`"},
      {R"(["success", 1])", "", "invalid length"},
      {R"({"type": "inProgress", "request_id": "abc", "execution_id": "nope"})", "",
       "UUID parsing failed: "},
      {R"({"type": "inProgress", "request_id": "abc"})", "", "missing field `execution_id`"},
      {R"("pending")", "", "invalid type: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    if (c.error.empty()) {
      EXPECT_EQ(read_state(c.json).debug_string(), c.debug);
    } else {
      EXPECT_EQ(failure([&] { (void)read_state(c.json); }).rfind(c.error, 0), 0u)
          << failure([&] { (void)read_state(c.json); });
    }
  }
}

TEST(ScheduledJobStateTest, WrittenFormsReadBack) {
  const ScheduledJobState in_progress =
      ScheduledJobState::in_progress(common::execution_context::RequestId("0123456789abcdef"),
                                     common::execution_context::ExecutionId::from_str(kUuid));
  const QuorvaObject o = in_progress.to_object();
  EXPECT_EQ(*o.get("type"), QuorvaValue::string("inProgress"));
  EXPECT_EQ(*o.get("execution_id"), QuorvaValue::string(kUuid));
  EXPECT_EQ(value::from_value<ScheduledJobState>(QuorvaValue(o)), in_progress);

  const ScheduledJobState failed = ScheduledJobState::failed("say \"no\"\nthen stop");
  EXPECT_EQ(value::from_value<ScheduledJobState>(QuorvaValue(failed.to_object())), failed);
  EXPECT_EQ(failed.debug_string(), "Failed(\"say \\\"no\\\"\\nthen stop\")");

  // An execution id stored as its 16 bytes.
  value::FieldMap m = QuorvaObject(o).into_map();
  m.insert_or_assign(value::FieldName::from_str("execution_id"),
                     QuorvaValue::bytes(std::vector<uint8_t>(16, 0xab)));
  const ScheduledJobState from_bytes =
      value::from_value<ScheduledJobState>(QuorvaValue::object(std::move(m)));
  EXPECT_EQ(std::get<JobInProgress>(from_bytes).execution_id.id.to_string(),
            "abababab-abab-abab-abab-abababababab");
}

// A complete stored row with the given fields replaced (none removes the field).
QuorvaObject row(std::vector<std::pair<std::string, std::optional<QuorvaValue>>> changes = {}) {
  QuorvaObject base = val(R"({"component": "", "udfPath": "jobs.js:run", "udfArgs": null,
                              "argsId": null, "state": {"type": "pending"}, "nextTs": 100,
                              "completedTs": null, "originalScheduledTs": 50,
                              "attempts": {"systemErrors": 1, "occErrors": 2}})")
                          .into_object();
  return model::testing::with_changes(std::move(base), std::move(changes));
}

TEST(ScheduledJobMetadataTest, ReadingRows) {
  const auto i64 = [](int64_t v) { return QuorvaValue::int64(v); };
  struct Case {
    std::string name;
    QuorvaObject object;
    std::string error;  // empty: reads
  };
  const std::vector<Case> cases = {
      {"complete", row(), ""},
      {"other fields ignored", row({{"_id", QuorvaValue::string("x")}, {"extra", i64(1)}}), ""},
      {"largest counter",
       row({{"attempts", val(R"({"systemErrors": 4294967295, "occErrors": 0})")}}), ""},
      {"counter too large",
       row({{"attempts", val(R"({"systemErrors": 4294967296, "occErrors": 0})")}}), "out of range"},
      {"negative counter", row({{"attempts", val(R"({"systemErrors": -1, "occErrors": 0})")}}),
       "out of range"},
      {"float counter", row({{"attempts", val(R"({"systemErrors": 1.5, "occErrors": 0})")}}),
       "Invalid type: received Float64, expected Int64"},
      {"missing counter", row({{"attempts", val(R"({"systemErrors": 1})")}}),
       "missing field `occErrors`"},
      {"udfArgs as text", row({{"udfArgs", QuorvaValue::string("[]")}}),
       "Invalid type: received String, expected Bytes"},
      {"negative nextTs", row({{"nextTs", i64(-1)}}), "out of range"},
      {"no udfPath", row({{"udfPath", std::nullopt}}), "missing field `udfPath`"},
      {"no state", row({{"state", std::nullopt}}), "missing field `state`"},
      {"no times", row({{"nextTs", std::nullopt}, {"originalScheduledTs", QuorvaValue::null()}}),
       "Could not use next_ts as a fallback for original_scheduled_ts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = failure([&] { (void)ScheduledJobMetadata::from_object(c.object); });
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

TEST(ScheduledJobMetadataTest, DefaultsAndWritingBack) {
  // No component, no function name, no original time, no attempts.
  const ScheduledJobMetadata job =
      ScheduledJobMetadata::from_object(row({{"component", std::nullopt},
                                             {"udfPath", QuorvaValue::string("dir/jobs")},
                                             {"originalScheduledTs", std::nullopt},
                                             {"attempts", QuorvaValue::null()},
                                             {"nextTs", QuorvaValue::int64(0)}}));
  EXPECT_TRUE(job.path.component.is_root());
  EXPECT_EQ(job.path.udf_path.to_string(), "dir/jobs.js:default");
  EXPECT_EQ(job.original_scheduled_ts, sync_types::Timestamp::from_i64(0));
  EXPECT_EQ(job.attempts, ScheduledJobAttempts{});

  const QuorvaObject written = job.to_object();
  EXPECT_EQ(*written.get("component"), QuorvaValue::string(""));
  EXPECT_EQ(*written.get("udfPath"), QuorvaValue::string("dir/jobs.js:default"));
  EXPECT_TRUE(written.get("udfArgs")->is_null());
  EXPECT_TRUE(written.get("completedTs")->is_null());
  EXPECT_EQ(*written.get("originalScheduledTs"), QuorvaValue::int64(0));
  EXPECT_EQ(*written.get("attempts"), val(R"({"occErrors": 0, "systemErrors": 0})"));
  EXPECT_TRUE(ScheduledJobMetadata::from_object(written).matches_metadata(job));

  // Arguments are compared between rows, not between a resolved job and its row.
  ScheduledJobMetadata other = job;
  other.args_id =
      value::DeveloperDocumentId(value::TableNumber::try_from(550), value::InternalId());
  EXPECT_FALSE(other.matches_metadata(job));
  ScheduledJob resolved{job.path,         {'[', '1', ']'},           job.state,   job.next_ts,
                        job.completed_ts, job.original_scheduled_ts, job.attempts};
  EXPECT_TRUE(resolved.matches_metadata(other));
  resolved.attempts.occ_errors = 1;
  EXPECT_FALSE(resolved.matches_metadata(job));
}

TEST(ScheduledJobsTableTest, Indexes) {
  std::vector<std::string> names;
  for (const auto& index : ScheduledJobsTable::indexes()) names.push_back(index.name().to_string());
  EXPECT_EQ(names, (std::vector<std::string>{"_scheduled_jobs.by_completed_ts",
                                             "_scheduled_jobs.by_next_ts",
                                             "_scheduled_jobs.by_udf_path_and_next_event_ts"}));
  EXPECT_TRUE(ScheduledJobArgsTable::indexes().empty());
}

class SchedulerModelTest : public model::testing::ModelDatabaseTest {
 protected:
  void SetUp() override {
    ModelDatabaseTest::SetUp();
    create_table<ScheduledJobsTable>();
    create_table<ScheduledJobArgsTable>();
  }
  database::DatabaseOptions database_options() override {
    database::DatabaseOptions options;
    options.virtual_system_mapping.add_table(ScheduledJobsTable::table_name(),
                                             *ScheduledJobsTable::virtual_table());
    return options;
  }

  static common::components::CanonicalizedComponentFunctionPath path(std::string_view udf_path) {
    return {common::components::ComponentPath::root(),
            sync_types::CanonicalizedUdfPath::from_str(udf_path)};
  }
  static value::QuorvaArray args(std::string_view json) {
    return value::array_from_internal_json(json::parse(json));
  }
  static std::optional<common::functions::ScheduledJobRef> context(
      std::optional<value::DeveloperDocumentId> parent = std::nullopt) {
    if (!parent) return std::nullopt;
    return common::functions::ScheduledJobRef{common::components::ComponentId::root(), *parent};
  }
  runtime::UnixTimestamp now() {
    return *runtime::UnixTimestamp::from_system_time(rt_->system_time());
  }
  value::ResolvedDocumentId schedule(
      database::Transaction& tx, runtime::UnixTimestamp ts, std::string_view arguments = "[]",
      std::optional<common::functions::ScheduledJobRef> c = context()) {
    return run(SchedulerModel(tx, value::TableNamespace::global())
                   .schedule(path("jobs:run"), args(arguments), ts, c));
  }
  ScheduledJobMetadata job(database::Transaction& tx, const value::ResolvedDocumentId& id) {
    return common::document::parse_document<ScheduledJobMetadata>(
               run(database::testing::must_get(tx, id)))
        .into_value();
  }
  QuorvaObject virtual_doc(database::Transaction& tx, const value::ResolvedDocumentId& id,
                           std::string_view version = "npm-1.50.0") {
    ScheduledJobsDocMapper mapper;
    return run(mapper.system_to_virtual_doc(
        tx, tx.virtual_system_mapping(), run(database::testing::must_get(tx, id)),
        tx.table_mapping(), common::version::ClientVersion::parse(version)));
  }
  SchedulerModel model(database::Transaction& tx) {
    return SchedulerModel(tx, value::TableNamespace::global());
  }
};

TEST_F(SchedulerModelTest, CountLimitAllowsExactlyTheLimit) {
  database::Transaction tx = begin();
  ASSERT_EQ(tx.limits().functionsScheduled, 1000u);
  SchedulerModel m = model(tx);
  for (int i = 0; i < 1000; ++i) m.check_scheduling_limits(args("[]"));
  auto refused = catch_error([&] { m.check_scheduling_limits(args("[]")); });
  EXPECT_EQ(refused.tag, "TooManyFunctionsScheduled");
  EXPECT_EQ(refused.message, "Too many functions scheduled by this mutation (limit: 1000)");
  EXPECT_EQ(tx.scheduled_functions().scheduled_count, 1000u);
  EXPECT_EQ(tx.scheduled_functions().total_argument_bytes, 2000u);
}

TEST_F(SchedulerModelTest, ArgumentSizeLimitAllowsExactlyTheLimit) {
  database::Transaction tx = begin();
  SchedulerModel m = model(tx);
  const uint64_t limit = tx.limits().scheduledFunctionArgsBytes;
  ASSERT_EQ(limit, 16777216u);
  // A one-string array measures the string's length + 2, plus 2 for the array.
  const auto of_size = [](uint64_t size) {
    return value::QuorvaArray::try_from({QuorvaValue::string(std::string(size - 4, 'a'))});
  };
  ASSERT_EQ(of_size(1000).size(), 1000u);
  m.check_scheduling_limits(of_size(limit - 1000));
  const auto refused = catch_error([&] { m.check_scheduling_limits(of_size(1001)); });
  EXPECT_EQ(refused.tag, "ScheduledFunctionsArgumentsTooLarge");
  EXPECT_EQ(refused.message,
            "Too large total size of the arguments of scheduled functions from this mutation "
            "(limit: 16777216 bytes)");
  m.check_scheduling_limits(of_size(1000));
  EXPECT_EQ(tx.scheduled_functions().total_argument_bytes, limit);
  EXPECT_EQ(tx.scheduled_functions().largest_argument_bytes, limit - 1000);
}

TEST_F(SchedulerModelTest, ScheduleWritesArgumentsRowAndPendingJob) {
  database::Transaction tx = begin();
  const runtime::UnixTimestamp hour_ago = now() - runtime::Duration(std::chrono::hours(1));
  const value::ResolvedDocumentId id = schedule(tx, hour_ago, R"([{"n": 1}])");
  const ScheduledJobMetadata past = job(tx, id);
  EXPECT_TRUE(past.state.is_pending());
  EXPECT_FALSE(past.udf_args.has_value());
  ASSERT_TRUE(past.args_id.has_value());
  EXPECT_EQ(past.next_ts, sync_types::Timestamp::from_system_time(rt_->system_time()));
  EXPECT_EQ(past.original_scheduled_ts,
            sync_types::Timestamp::from_system_time(hour_ago.as_system_time()));

  const runtime::UnixTimestamp later = now() + runtime::Duration(std::chrono::minutes(5));
  const ScheduledJobMetadata future = job(tx, schedule(tx, later));
  EXPECT_EQ(future.next_ts, future.original_scheduled_ts);
  EXPECT_EQ(future.original_scheduled_ts,
            sync_types::Timestamp::from_system_time(later.as_system_time()));

  // The arguments come back from their own row.
  ScheduledJob resolved = run(
      model(tx).scheduled_job_from_metadata(common::document::parse_document<ScheduledJobMetadata>(
          run(database::testing::must_get(tx, id)))));
  EXPECT_EQ(std::string(resolved.udf_args_bytes.begin(), resolved.udf_args_bytes.end()),
            R"([{"n":1.0}])");
  commit(std::move(tx));
}

TEST_F(SchedulerModelTest, SystemModulesNeedTheSystemIdentity) {
  database::Transaction tx = begin(common::identity::Identity::unknown());
  auto refused = catch_error([&] {
    (void)run(model(tx).schedule(path("_system/cli/jobs:run"), args("[]"), now(), context()));
  });
  EXPECT_EQ(refused.tag, "SystemIdentityRequired");
  EXPECT_EQ(refused.message, "Operation schedule not permitted");
  EXPECT_EQ(tx.scheduled_functions().scheduled_count, 0u);
}

TEST_F(SchedulerModelTest, CompleteAndCancelFollowTheStateRules) {
  database::Transaction tx = begin();
  const value::ResolvedDocumentId a = schedule(tx, now());
  const value::ResolvedDocumentId b = schedule(tx, now());
  SchedulerModel m = model(tx);

  auto open_state = catch_error([&] { run(m.complete(a, ScheduledJobState::pending())); });
  EXPECT_EQ(open_state.message, "invalid state for completing a scheduled job");

  run(m.complete(a, ScheduledJobState::failed("it \"broke\"")));
  const ScheduledJobMetadata failed = job(tx, a);
  EXPECT_FALSE(failed.next_ts.has_value());
  EXPECT_EQ(failed.completed_ts, tx.begin_timestamp().ts());
  auto again = catch_error([&] { run(m.complete(a, ScheduledJobState::success())); });
  EXPECT_EQ(
      again.message,
      "Scheduled job cannot be completed because it is in state Failed(\"it \\\"broke\\\"\")");
  run(m.cancel(a));  // final: left alone
  EXPECT_EQ(job(tx, a).state, ScheduledJobState::failed("it \"broke\""));

  run(m.replace(b, [&] {
    ScheduledJobMetadata j = job(tx, b);
    j.state =
        ScheduledJobState::in_progress(common::execution_context::RequestId("0123456789abcdef"),
                                       common::execution_context::ExecutionId::from_str(kUuid));
    return j;
  }()));
  run(m.cancel(b));
  EXPECT_TRUE(job(tx, b).state.is_canceled());
  run(m.complete(b, ScheduledJobState::success()));  // a late outcome of a canceled job
  EXPECT_TRUE(job(tx, b).state.is_canceled());

  // A deleted job: cancel is quiet, complete is not.
  run(database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
          .delete_document(b));
  run(m.cancel(b));
  EXPECT_EQ(catch_error([&] { run(m.complete(b, ScheduledJobState::success())); }).message,
            "scheduled job not found");
  EXPECT_EQ(run(m.check_status(b)), std::nullopt);

  // Ids of another table are refused before anything is read.
  const value::ResolvedDocumentId args_row{tx.table_mapping()
                                               .namespace_view(value::TableNamespace::global())
                                               .id(ScheduledJobArgsTable::table_name())
                                               .tablet_id,
                                           *job(tx, a).args_id};
  EXPECT_EQ(catch_error([&] {
              (void)run(m.check_status(args_row));
            }).message.rfind("Condition failed: ", 0),
            0u);
  EXPECT_EQ(catch_error([&] { run(m.cancel(args_row)); }).message.rfind("Condition failed: ", 0),
            0u);
}

TEST_F(SchedulerModelTest, ChildOfACanceledJobIsBornCanceled) {
  database::Transaction tx = begin();
  const value::ResolvedDocumentId parent = schedule(tx, now());
  const value::ResolvedDocumentId open_child =
      schedule(tx, now(), "[]", context(parent.developer_id));
  EXPECT_TRUE(job(tx, open_child).state.is_pending());

  run(model(tx).cancel(parent));
  const runtime::UnixTimestamp later = now() + runtime::Duration(std::chrono::hours(1));
  const ScheduledJobMetadata child =
      job(tx, schedule(tx, later, "[]", context(parent.developer_id)));
  EXPECT_TRUE(child.state.is_canceled());
  EXPECT_FALSE(child.next_ts.has_value());
  EXPECT_EQ(child.completed_ts, tx.begin_timestamp().ts());
  EXPECT_EQ(child.original_scheduled_ts, tx.begin_timestamp().ts());
  EXPECT_TRUE(child.args_id.has_value());

  // A parent that no longer exists leaves the child pending.
  run(database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
          .delete_document(parent));
  EXPECT_TRUE(job(tx, schedule(tx, later, "[]", context(parent.developer_id))).state.is_pending());
}

TEST_F(SchedulerModelTest, CancelAllInNextTsOrderUpToTheLimit) {
  database::Transaction tx = begin();
  std::vector<value::ResolvedDocumentId> ids;
  for (int i = 5; i >= 1; --i) {
    ids.push_back(schedule(tx, now() + runtime::Duration(std::chrono::minutes(i))));
  }
  // One of another function, and a root row written without `component`.
  const value::ResolvedDocumentId other =
      run(model(tx).schedule(path("other:run"), args("[]"), now(), std::nullopt));
  ScheduledJobMetadata bare = job(tx, ids[0]);
  run(database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
          .replace(ids[0],
                   model::testing::with_changes(bare.to_object(), {{"component", std::nullopt}})));

  EXPECT_EQ(run(model(tx).cancel_all(std::nullopt, std::nullopt, std::nullopt, 0)), 0u);
  EXPECT_EQ(run(model(tx).cancel_all(path("jobs:run"), std::nullopt, std::nullopt, 2)), 2u);
  // The two due first (the last scheduled) went.
  EXPECT_TRUE(job(tx, ids[4]).state.is_canceled());
  EXPECT_TRUE(job(tx, ids[3]).state.is_canceled());
  EXPECT_TRUE(job(tx, ids[2]).state.is_pending());
  EXPECT_TRUE(job(tx, other).state.is_pending());
  // The rest of the function's, the bare root row among them.
  EXPECT_EQ(run(model(tx).cancel_all(path("jobs:run"), std::nullopt, std::nullopt, 10)), 3u);
  EXPECT_TRUE(job(tx, ids[0]).state.is_canceled());
  EXPECT_TRUE(job(tx, other).state.is_pending());
  EXPECT_EQ(run(model(tx).cancel_all(std::nullopt, std::nullopt, std::nullopt, 10)), 1u);
  EXPECT_TRUE(job(tx, other).state.is_canceled());
}

TEST_F(SchedulerModelTest, VirtualDocuments) {
  database::Transaction tx = begin();
  const runtime::UnixTimestamp at = runtime::UnixTimestamp::from_parts(1800000000, 2500000);
  const value::ResolvedDocumentId id = schedule(tx, at, R"([{"a": {"$integer": "AQAAAAAAAAA="}}])");
  const QuorvaObject pending = virtual_doc(tx, id);
  std::vector<std::string> names;
  for (const auto& f : pending) names.push_back(std::string(f.first.as_str()));
  EXPECT_EQ(names, (std::vector<std::string>{"_creationTime", "_id", "args", "name",
                                             "scheduledTime", "state"}));
  EXPECT_EQ(*pending.get("_id"), QuorvaValue::string(id.developer_id.encode()));
  EXPECT_EQ(*pending.get("name"), QuorvaValue::string("jobs.js:run"));
  EXPECT_EQ(*pending.get("args"), val(R"([{"a": 1}])"));
  EXPECT_EQ(*pending.get("scheduledTime"), QuorvaValue::float64(1800000000002.5));
  EXPECT_EQ(*pending.get("state"), val(R"({"kind": "pending"})"));

  run(model(tx).complete(id, ScheduledJobState::failed("boom")));
  const QuorvaObject failed = virtual_doc(tx, id);
  EXPECT_EQ(*failed.get("state"), val(R"({"kind": "failed", "error": "boom"})"));
  EXPECT_EQ(*failed.get("completedTime"),
            QuorvaValue::float64(common::document::timestamp_to_ms(tx.begin_timestamp().ts())));

  for (std::string_view old : {"npm-1.6.0", "npm-1.6.1-alpha.1"}) {
    EXPECT_EQ(catch_error([&] { (void)virtual_doc(tx, id, old); }).message,
              "System document cannot be converted to a virtual document");
  }
  EXPECT_NO_THROW((void)virtual_doc(tx, id, "npm-1.6.1"));

  // An inline-argument row, and one whose arguments row is gone.
  database::bootstrap_model::SystemMetadataModel system(tx, value::TableNamespace::global());
  ScheduledJobMetadata inline_args = job(tx, id);
  const value::DeveloperDocumentId args_id = *inline_args.args_id;
  inline_args.args_id.reset();
  inline_args.udf_args = std::vector<uint8_t>{'[', '7', ']'};
  run(model(tx).replace(id, inline_args));
  EXPECT_EQ(*virtual_doc(tx, id).get("args"), val("[7.0]"));
  inline_args.args_id = args_id;
  run(model(tx).replace(id, inline_args));
  run(system.delete_document(value::ResolvedDocumentId{
      system.lookup_table_id(ScheduledJobArgsTable::table_name()).tablet_id, args_id}));
  EXPECT_EQ(catch_error([&] { (void)virtual_doc(tx, id); }).message,
            "Missing scheduled job args with id " + args_id.encode());
}

TEST(ScheduledFunctionIdTest, InvalidIdError) {
  const errors::ErrorMetadata md = invalid_scheduled_function_id();
  EXPECT_EQ(md.short_msg.view(), "InvalidArgument");
  EXPECT_EQ(md.msg.view(),
            "Invalid scheduled function ID. The ID must be an ID on the '_scheduled_functions' "
            "table.");
}

}  // namespace scheduled_jobs_test
}  // namespace
}  // namespace quorva::model::scheduled_jobs
