// Queries at a timestamp through the query cache's front, queries run without it, and the backend
// state guard, over the real in-process function runner.
#include <string>

#include "application/application_function_runner/tests/runner_fixture.h"
#include "application/function_log/function_execution.h"
#include "database/bootstrap_model/system_metadata.h"
#include "model/backend_state/backend_state.h"

namespace quorva::application::application_function_runner {
namespace {
namespace query_run_test {

using common::identity::Identity;
using errors::testing::catch_error;
using errors::testing::Caught;
using function_log::FunctionExecution;
using isolate::testing::export_fn;
using isolate::testing::module;
using testing::counter_value;

Identity user() {
  return Identity::User{
      common::identity::UserIdentity{std::make_shared<const sync_types::UserIdentityAttributes>()}};
}
Identity admin() {
  return Identity::InstanceAdmin{common::identity::AdminIdentity{
      "quorva-test",
      {common::identity::AdminIdentityPrincipal::Member{common::types::MemberId{1}}},
      {}}};
}

class QueryRunTest : public testing::DispatchFixture {
 protected:
  void SetUp() override {
    DispatchFixture::SetUp();
    push({module(
        "q.js",
        "import { call } from './syscalls';\n" +
            export_fn("echo", "query", "console.log('echo', args.x); return args;") +
            export_fn("fails", "query", "console.log('about to fail'); throw new Error('no');") +
            export_fn("audited", "query",
                      "await call('1.0/auditLog', { body: { event: 'read', request: { '$var': "
                      "'requestId' }, actor: { '$var': 'quorvaActor' } } }); return null;") +
            export_fn("badAudit", "query",
                      "await call('1.0/auditLog', { body: { '$var': 'nope' } }); return null;"))});
    set_udf_config(runtime::UnixTimestamp::from_secs(1600000000));
  }

  QueryRunReturn query_at(std::string path, std::string args, Identity identity,
                          common::functions::FunctionCaller caller,
                          std::optional<common::types::RepeatableTimestamp> ts = std::nullopt) {
    return run(app_->run_query_at_ts(
        request(), common::components::ExportPath{sync_types::CanonicalizedUdfPath::from_str(path)},
        sync_types::SerializedArgs::from_slice("[" + args + "]"), std::move(identity),
        ts.value_or(now()), std::nullopt, std::move(caller)));
  }

  // Every completed execution logged so far (at least one must exist).
  std::vector<FunctionExecution> logged() {
    auto [entries, cursor] = run(function_log_->stream(0.0));
    (void)cursor;
    return entries;
  }
  static std::string path_of(const FunctionExecution& e) {
    const auto* f = e.params.function();
    return f == nullptr ? "" : f->identifier.udf_path.to_string();
  }

  double results(const char* label) {
    return counter_value(*metrics::UDF_EXECUTOR_RESULT_TOTAL, {"query", label});
  }
};

TEST_P(QueryRunTest, AValueWithItsLinesTokenAndLogEntry) {
  const double success = results("success");
  const common::types::RepeatableTimestamp ts = now();
  QueryRunReturn r = query_at("q.js:echo", R"({"x":3})", Identity::unknown(), http_api(), ts);
  ASSERT_TRUE(std::holds_alternative<value::JsonPackedValue<value::QuorvaValue>>(r.result))
      << std::get<errors::JsError>(r.result).message;
  EXPECT_EQ(json::to_string(std::get<0>(r.result).into_json()), R"({"x":3.0})");
  ASSERT_EQ(r.log_lines.len(), 1u);
  EXPECT_EQ(r.token.ts(), ts.ts());
  EXPECT_EQ(results("success"), success + 1);
  std::vector<FunctionExecution> entries = logged();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(path_of(entries[0]), "q.js:echo");
  EXPECT_EQ(entries[0].udf_type, UdfType::Query);
  EXPECT_TRUE(entries[0].context.is_root);
}

TEST_P(QueryRunTest, AThrowingQueryIsAResultNotAnError) {
  const double user_errors = results("user_error");
  QueryRunReturn r = query_at("q.js:fails", "{}", user(), http_api());
  ASSERT_TRUE(std::holds_alternative<errors::JsError>(r.result));
  EXPECT_NE(std::get<errors::JsError>(r.result).message.find("no"), std::string::npos);
  EXPECT_EQ(r.log_lines.len(), 1u);
  EXPECT_EQ(results("user_error"), user_errors + 1);
  std::vector<FunctionExecution> entries = logged();
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_NE(entries[0].params.function(), nullptr);
  EXPECT_TRUE(entries[0].params.function()->error.has_value());
}

TEST_P(QueryRunTest, SystemQueriesNeedAnAdminOrTheSystem) {
  const double refused_before = results("developer_error");
  Caught refused = catch_error([&] {
    (void)query_at("_system/frontend/backendState.js:backendState", "{}", user(), http_api());
  });
  EXPECT_EQ(refused.tag, "SystemIdentityRequired");
  EXPECT_EQ(refused.message, "Operation query not permitted");
  EXPECT_EQ(results("developer_error"), refused_before + 1);

  for (const Identity& allowed : {Identity::system(), admin()}) {
    QueryRunReturn r =
        query_at("_system/frontend/backendState.js:backendState", "{}", allowed, http_api());
    ASSERT_TRUE(std::holds_alternative<value::JsonPackedValue<value::QuorvaValue>>(r.result));
    EXPECT_EQ(json::to_string(std::get<0>(r.result).into_json()), R"({"user":"none"})");
  }
  // Neither the refused call nor the system runs are logged: a user query after them is the
  // only entry.
  (void)query_at("q.js:echo", "{}", Identity::system(), http_api());
  std::vector<FunctionExecution> entries = logged();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(path_of(entries[0]), "q.js:echo");
}

TEST_P(QueryRunTest, AFailedRunIsLoggedOnceAndReturnedUnchanged) {
  const double errors_before = results("error");
  const auto ahead = common::types::RepeatableTimestamp::new_validated(now().ts().succ());
  Caught failed = catch_error(
      [&] { (void)query_at("q.js:echo", "{}", Identity::system(), http_api(), ahead); });
  EXPECT_TRUE(failed.thrown);
  // A timestamp beyond the database's latest is refused before the run begins.
  EXPECT_NE(failed.chain.find("Condition failed: `ts <= *self`"), std::string::npos)
      << failed.chain;
  EXPECT_EQ(results("error"), errors_before + 1);
  std::vector<FunctionExecution> entries = logged();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(path_of(entries[0]), "q.js:echo");
  ASSERT_TRUE(entries[0].params.function()->error.has_value());
}

TEST_P(QueryRunTest, ActionCallersStartExecutionsOfTheirOwn) {
  const common::functions::FunctionCaller from_action =
      common::functions::FunctionCaller::Action{std::nullopt, std::nullopt};
  (void)query_at("q.js:echo", "{}", Identity::system(), from_action);
  (void)query_at("q.js:echo", "{}", Identity::system(), from_action);
  std::vector<FunctionExecution> entries = logged();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_NE(entries[0].context.execution_id, entries[1].context.execution_id);
  EXPECT_EQ(entries[0].context.request_id, request().request_id);
  EXPECT_EQ(entries[1].context.request_id, request().request_id);
  EXPECT_FALSE(entries[0].context.is_root);
  EXPECT_FALSE(entries[1].context.is_root);
}

TEST_P(QueryRunTest, WithoutCachingOnlyForAdminsAndTheSystem) {
  const common::components::CanonicalizedComponentFunctionPath echo{
      common::components::ComponentPath::root(),
      sync_types::CanonicalizedUdfPath::from_str("q.js:echo")};
  Caught refused = catch_error([&] {
    (void)run(app_->run_query_without_caching(request(), begin(user()), echo,
                                              sync_types::SerializedArgs::from_slice("[{}]"),
                                              http_api()));
  });
  EXPECT_EQ(refused.tag, "SystemIdentityRequired");
  EXPECT_EQ(refused.message, "Operation query_without_caching not permitted");

  udf::UdfOutcome ran = run(app_->run_query_without_caching(
      request(), begin(admin()), echo, sync_types::SerializedArgs::from_slice(R"([{"x":1}])"),
      http_api()));
  ASSERT_FALSE(ran.is_error()) << std::get<errors::JsError>(ran.result).message;
  EXPECT_EQ(ran.log_lines.len(), 1u);
  // A missing function is the outcome's error; no code runs, and it is logged like a run.
  udf::UdfOutcome missing = run(
      app_->run_query_without_caching(request(), begin(Identity::system()),
                                      {common::components::ComponentPath::root(),
                                       sync_types::CanonicalizedUdfPath::from_str("q.js:nope")},
                                      sync_types::SerializedArgs::from_slice("[{}]"), http_api()));
  EXPECT_TRUE(missing.is_error());
  std::vector<FunctionExecution> entries = logged();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(path_of(entries[1]), "q.js:nope");
}

TEST_P(QueryRunTest, TheBackendStateGuard) {
  auto set_state = [&](std::optional<common::types::UserStopState> user_state) {
    database::Transaction tx = begin();
    auto row = run(model::backend_state::BackendStateModel(tx).get_backend_state());
    database::bootstrap_model::SystemMetadataModel system(tx, value::TableNamespace::global());
    if (user_state) {
      (void)run(system.replace(
          row->id(), model::backend_state::PersistedBackendState{*user_state}.to_object()));
    } else {
      (void)run(system.delete_document(row->id()));
    }
    commit(std::move(tx));
  };
  database::Transaction running = begin();
  const size_t reads_before = running.reads().read_set().indexed().size();
  run(app_->bail_if_backend_not_running(running));
  // What the guard read is in the transaction's read set: a pause conflicts with it.
  EXPECT_GT(running.reads().read_set().indexed().size(), reads_before);

  set_state(common::types::UserStopState::Paused);
  database::Transaction paused = begin();
  Caught refused = catch_error([&] { run(app_->bail_if_backend_not_running(paused)); });
  EXPECT_EQ(refused.tag, "BackendIsNotRunning");
  EXPECT_EQ(refused.message, "Cannot perform this operation when the backend is not running");
  EXPECT_TRUE(refused.bad_request);
  EXPECT_TRUE(paused.writes().updates().empty());

  set_state(std::nullopt);
  database::Transaction empty = begin();
  Caught missing = catch_error([&] { run(app_->bail_if_backend_not_running(empty)); });
  EXPECT_EQ(missing.chain, "Backend must have a state.");
  EXPECT_FALSE(missing.tag.has_value());
}

TEST_P(QueryRunTest, WithoutCachingTheAuditLogLinesAreResolvedAndDelivered) {
  const auto without_caching = [&](std::string path) {
    return run(app_->run_query_without_caching(request(), begin(admin()),
                                               {common::components::ComponentPath::root(),
                                                sync_types::CanonicalizedUdfPath::from_str(path)},
                                               sync_types::SerializedArgs::from_slice("[{}]"),
                                               http_api()));
  };
  auto* delivered = dynamic_cast<InMemoryAuditLogClient*>(audit_log_.get());
  ASSERT_NE(delivered, nullptr);
  udf::UdfOutcome ran = without_caching("q.js:audited");
  ASSERT_FALSE(ran.is_error()) << std::get<errors::JsError>(ran.result).message;
  const auto batches = delivered->delivered();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].to_json_strings(),
            std::vector<std::string>{R"({"event":"read","request":")" +
                                     std::string(request().request_id.as_str()) +
                                     R"(","actor":{"kind":"member","memberId":1}})"});
  // A line naming an unknown variable fails the run.
  EXPECT_EQ(catch_error([&] { (void)without_caching("q.js:badAudit"); }).tag, "UnknownAuditLogVar");
}

INSTANTIATE_TEST_SUITE_P(Drivers, QueryRunTest, ::testing::Values(model::testing::Driver::Sqlite),
                         testing::driver_name);

}  // namespace query_run_test
}  // namespace
}  // namespace quorva::application::application_function_runner
