// Actions through the application function runner on the real isolate pool: the action side is a
// small scripted environment (it writes console lines through the log sender the runner gave it,
// returns values, throws, and calls back into the server), while the queries and mutations it
// calls are the sample app's, bundled with our server library and run by the real query and
// mutation environment on SQLite.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "application/application_function_runner/application_function_runner.h"
#include "application/application_function_runner/metrics.h"
#include "application/audit_log_client.h"
#include "application/function_log/function_execution_log.h"
#include "common/tracing/span.h"
#include "errors/error_chain.h"
#include "errors/testing.h"
#include "function_runner/server.h"
#include "function_runner/tests/function_runner_test_util.h"
#include "isolate/environment/udf/udf_environment.h"
#include "node_executor/node_actions.h"
#include "value/value_json.h"

namespace quorva::application::application_function_runner {
namespace {
namespace actions_test {

using common::components::CanonicalizedComponentFunctionPath;
using common::components::ComponentPath;
using common::execution_context::ExecutionContext;
using common::functions::ModuleEnvironment;
using common::functions::UdfType;
using common::identity::Identity;
using errors::testing::catch_error;
using events::log_lines::LogLevel;
using events::log_lines::LogLine;
using model::config::ModuleConfig;

std::string sample_app_bundle(const std::string& name) {
  std::ifstream in(std::string(QUORVA_SAMPLE_APP_BUNDLE) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_FALSE(s.str().empty()) << name;
  return s.str();
}

PublicFunctionPath fn(std::string_view path) {
  return CanonicalizedComponentFunctionPath{ComponentPath::root(),
                                            sync_types::CanonicalizedUdfPath::from_str(path)};
}

sync_types::SerializedArgs call_args(std::string_view object = "{}") {
  return sync_types::SerializedArgs::from_slice("[" + std::string(object) + "]");
}

std::string text(const udf::FunctionResult& r) {
  if (const auto* e = std::get_if<errors::JsError>(&r)) return "error: " + e->message;
  return std::string(std::get<value::JsonPackedValue<value::QuorvaValue>>(r).as_str());
}

std::vector<std::string> lines_of(const events::log_lines::LogLines& lines) {
  std::vector<std::string> out;
  for (const LogLine& line : lines.lines()) {
    for (std::string& s : line.to_pretty_strings()) out.push_back(std::move(s));
  }
  return out;
}

Identity user() {
  return Identity::User{
      common::identity::UserIdentity{std::make_shared<const sync_types::UserIdentityAttributes>()}};
}

// What the scripted actions saw of the calls they made.
struct Calls {
  std::mutex mu;
  std::vector<std::string> results;
  std::optional<ExecutionContext> caller_context;
};

// Each action of actions.js, by name:
//   greet: writes "A", "B", "C", returns "hi";
//   fail: writes "before 1", "before 2", throws "Uncaught Error: boom";
//   badRequest: fails with a BadRequest error; crash: writes a line, then fails internally;
//   callFunctions: runs the calls in `calls_to_make` in order and returns how many it made.
class ScriptedActions final : public isolate::ActionEnvironments {
 public:
  struct Call {
    UdfType kind;
    std::string path;
    std::string args;
    std::optional<Identity> identity;  // default: the action's own
  };

  runtime::Future<isolate::FunctionRunOutcome> run_action(
      isolate::RunContext ctx, isolate::ActionRequest request, isolate::Payload,
      isolate::ConcurrencyPermit, std::shared_ptr<runtime::AsyncEvent>) override {
    function_runner::ActionRunInputs inputs =
        request.inputs.take<function_runner::ActionRunInputs>();
    const std::string name(inputs.path_and_args.path.udf_path.function_name().as_str());
    auto say = [&](std::string line) {
      LogLine l = LogLine::new_developer_log_line(LogLevel::Log, {std::move(line)},
                                                  runtime::UnixTimestamp::from_secs(1));
      (void)inputs.log_sender.try_send(l);
    };
    udf::ActionResult result =
        value::JsonPackedValue<value::QuorvaValue>::from_stored_text("\"hi\"");
    if (name == "greet") {
      for (const char* l : {"A", "B", "C"}) say(l);
    } else if (name == "fail") {
      say("before 1");
      say("before 2");
      result = errors::JsError("Uncaught Error: boom");
    } else if (name == "badRequest") {
      throw errors::into_error(errors::ErrorMetadata::bad_request("BadInput", "bad input"));
    } else if (name == "crash") {
      say("going down");
      throw errors::Error("the engine broke");
    } else if (name == "callFunctions") {
      {
        std::lock_guard lock(calls->mu);
        calls->caller_context = inputs.context;
      }
      for (const Call& call : calls_to_make) {
        Identity identity = call.identity ? *call.identity : inputs.tx.identity();
        auto pending =
            call.kind == UdfType::Query
                ? inputs.action_callbacks->execute_query(std::move(identity), fn(call.path),
                                                         call_args(call.args), inputs.context)
            : call.kind == UdfType::Mutation
                ? inputs.action_callbacks->execute_mutation(std::move(identity), fn(call.path),
                                                            call_args(call.args), inputs.context)
                : inputs.action_callbacks->execute_action(std::move(identity), fn(call.path),
                                                          call_args(call.args), inputs.context);
        std::string seen;
        try {
          seen = text(co_await std::move(pending));
        } catch (...) {
          errors::Error e = errors::current_exception_as_error();
          seen = "failed: " + std::string(errors::short_msg(e)) + " " + e.display();
        }
        std::lock_guard lock(calls->mu);
        calls->results.push_back(std::move(seen));
      }
    }
    (void)ctx;
    udf::ActionOutcome outcome{inputs.path_and_args.path.for_logging(),
                               inputs.path_and_args.args,
                               inputs.tx.inert_identity(),
                               runtime::UnixTimestamp::from_secs(1),
                               std::nullopt,
                               std::move(result),
                               {},
                               std::nullopt};
    co_return isolate::FunctionRunOutcome{isolate::Payload::of(std::move(outcome)), false};
  }
  runtime::Future<isolate::FunctionRunOutcome> run_http_action(
      isolate::RunContext, isolate::HttpActionRequest, isolate::Payload,
      isolate::ConcurrencyPermit) override {
    throw errors::Error("not used");
  }

  std::vector<Call> calls_to_make;
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
};

model::modules::AnalyzedFunction analyzed(
    std::string_view name, UdfType kind,
    model::modules::Visibility visibility = model::modules::Visibility::Public) {
  return model::modules::AnalyzedFunction::make(sync_types::FunctionName::from_str(name),
                                                std::nullopt, kind, visibility,
                                                model::modules::ArgsValidator::unvalidated(),
                                                model::modules::ReturnsValidator::unvalidated());
}

model::modules::AnalyzedModule module_of(std::vector<model::modules::AnalyzedFunction> functions) {
  model::modules::AnalyzedModule out;
  out.functions =
      value::WithHeapSize<std::vector<model::modules::AnalyzedFunction>>(std::move(functions));
  return out;
}

class ActionRunTest : public function_runner::testing::RunnerFixture {
 protected:
  void SetUp() override {
    RunnerFixture::SetUp();
    // The pool of this test runs the real query and mutation environment and the scripted
    // actions.
    auto handles = runner_->core()->isolate_client().worker_handles();
    runner_.reset();
    run(handles->join_all());
    isolate::Environments envs;
    envs.udf = isolate::make_udf_environments();
    envs.action = actions_;
    runner_ = make_runner(std::move(envs));

    push_app();
    set_udf_config(runtime::UnixTimestamp::from_secs(1600000000));
    // Table counts, as a started deployment has them.
    run(od_->db->finish_table_summary_bootstrap());
    function_log_.emplace(od_->rt);
    app_ = ApplicationFunctionRunner::create(
        od_->rt, *od_->db, keybroker::KeyBroker("quorva-test", keybroker::Secret({})), runner_,
        std::make_shared<node_executor::UnavailableNodeActions>(), nullptr, store_, nullptr,
        *function_log_, std::make_shared<InMemoryAuditLogClient>(), {},
        std::make_shared<cache::QueryCache>());
    runner_->set_action_callbacks(app_);
  }
  void TearDown() override {
    app_.reset();
    RunnerFixture::TearDown();
  }

  // The sample app's notes.js beside actions.js (isolate) and nodeActions.js (Node); the action
  // modules' code never runs (the scripted environment stands in for it).
  void push_app() {
    std::vector<ModuleConfig> modules{
        ModuleConfig{sync_types::ModulePath::from_str("notes.js"),
                     model::modules::ModuleSource(sample_app_bundle("notes.js")),
                     sample_app_bundle("notes.js.map"), ModuleEnvironment::Isolate},
        isolate::testing::module("actions.js", "export {};\n"),
        ModuleConfig{sync_types::ModulePath::from_str("nodeActions.js"),
                     model::modules::ModuleSource("export {};\n"), std::nullopt,
                     ModuleEnvironment::Node}};
    model::modules::AnalyzeResults analysis;
    analysis.emplace(
        sync_types::CanonicalizedModulePath::from_str("notes.js"),
        module_of({analyzed("add", UdfType::Mutation), analyzed("count", UdfType::Query),
                   analyzed("pin", UdfType::Mutation, model::modules::Visibility::Internal)}));
    analysis.emplace(
        sync_types::CanonicalizedModulePath::from_str("actions.js"),
        module_of({analyzed("greet", UdfType::Action), analyzed("fail", UdfType::Action),
                   analyzed("badRequest", UdfType::Action), analyzed("crash", UdfType::Action),
                   analyzed("callFunctions", UdfType::Action),
                   analyzed("secret", UdfType::Action, model::modules::Visibility::Internal)}));
    analysis.emplace(sync_types::CanonicalizedModulePath::from_str("nodeActions.js"),
                     module_of({analyzed("run", UdfType::Action)}));
    push(std::move(modules), std::move(analysis));
  }

  static common::execution_context::RequestContext request() {
    return common::execution_context::RequestContext{
        common::execution_context::RequestId::from_str("quorva-request"), {}};
  }
  static FunctionCaller http_api() {
    return FunctionCaller::HttpApi{common::version::ClientVersion{
        common::version::ClientType(common::version::ClientType::Kind::Npm),
        common::version::ClientVersionIdent::Unrecognized{"1.0"}}};
  }

  ActionRunResult run_action(std::string_view path, Identity identity = Identity::system(),
                             FunctionCaller caller = http_api()) {
    return run(
        app_->run_action(request(), fn(path), call_args(), std::move(identity), std::move(caller)));
  }

  // Every completed run the function log recorded, oldest first.
  std::vector<function_log::FunctionExecution> logged() {
    auto [entries, cursor] = run(function_log_->stream(0.0));
    (void)cursor;
    return entries;
  }

  std::shared_ptr<ScriptedActions> actions_ = std::make_shared<ScriptedActions>();
  std::optional<FunctionExecutionLog> function_log_;
  std::shared_ptr<ApplicationFunctionRunner> app_;
};

double executor_results(std::string_view status) {
  auto s = metrics::UDF_EXECUTOR_RESULT_TOTAL->find({"action", std::string(status)});
  return s ? s->value.get() : 0;
}

TEST_P(ActionRunTest, AValueComesBackWithItsLinesInOrderAndIsLoggedOnce) {
  const double successes = executor_results("success");
  ActionRunResult r = run_action("actions.js:greet");
  const auto* ret = std::get_if<ActionReturn>(&r);
  ASSERT_NE(ret, nullptr);
  EXPECT_EQ(ret->value.as_str(), "\"hi\"");
  EXPECT_EQ(lines_of(ret->log_lines), (std::vector<std::string>{"[LOG] A", "[LOG] B", "[LOG] C"}));
  EXPECT_EQ(executor_results("success"), successes + 1);

  std::vector<function_log::FunctionExecution> entries = logged();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].udf_type, UdfType::Action);
  EXPECT_EQ(entries[0].environment, ModuleEnvironment::Isolate);
  EXPECT_EQ(entries[0].memory_used_mb, 64u);
  EXPECT_EQ(lines_of(entries[0].log_lines),
            (std::vector<std::string>{"[LOG] A", "[LOG] B", "[LOG] C"}));
  EXPECT_FALSE(entries[0].params.has_error());
  // Each line was reported as progress on its own while the action ran, before the completion.
  auto [parts, cursor] = run(function_log_->stream_parts(0.0));
  (void)cursor;
  std::vector<std::string> progress;
  for (const function_log::FunctionExecutionPart& part : parts) {
    if (const auto* p = std::get_if<function_log::FunctionExecutionProgress>(&part)) {
      EXPECT_EQ(p->log_lines.len(), 1u);
      for (std::string& l : lines_of(p->log_lines)) progress.push_back(std::move(l));
    } else {
      progress.push_back("completed");
    }
  }
  EXPECT_EQ(progress, (std::vector<std::string>{"[LOG] A", "[LOG] B", "[LOG] C", "completed"}));
}

TEST_P(ActionRunTest, AThrowIsAnActionErrorWithTheLinesWrittenBeforeIt) {
  ActionRunResult r = run_action("actions.js:fail");
  const auto* err = std::get_if<ActionError>(&r);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->error.message, "Uncaught Error: boom");
  EXPECT_EQ(lines_of(err->log_lines),
            (std::vector<std::string>{"[LOG] before 1", "[LOG] before 2"}));
  std::vector<function_log::FunctionExecution> entries = logged();
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_TRUE(entries[0].params.has_error());
  EXPECT_EQ(entries[0].params.error()->message, "Uncaught Error: boom");
}

// Runs of a user's that do not end in a value: how they are answered and what is logged.
TEST_P(ActionRunTest, RefusalsUserErrorsAndSystemErrorsAreAnsweredAndLoggedByKind) {
  struct Case {
    const char* path;
    FunctionCaller caller;
    // The client's ActionError message, or empty when the run fails with a system error.
    std::string error;
    std::string system_error;
    ModuleEnvironment logged_env;
  };
  const std::vector<Case> cases = {
      // No such function: refused by validation, no code ran.
      {"actions.js:nope", http_api(), "Could not find public function for 'actions:nope'.", "",
       ModuleEnvironment::Invalid},
      // An internal action is hidden from a user's client, but a scheduled job may run it.
      {"actions.js:secret", http_api(), "Could not find public function for 'actions:secret'.", "",
       ModuleEnvironment::Invalid},
      {"actions.js:secret",
       FunctionCaller::Scheduler{common::functions::ScheduledJobRef{
           common::components::ComponentId::root(),
           value::DeveloperDocumentId(value::TableNumber::try_from(550), value::InternalId())}},
       "", "", ModuleEnvironment::Isolate},
      // A BadRequest error of the execution is the action's own failure; its lines are dropped.
      {"actions.js:badRequest", http_api(), "bad input", "", ModuleEnvironment::Isolate},
      // Any other error ends the run as a system error, logged without the lines written (the
      // pool hands it back across threads as a copy).
      {"actions.js:crash", http_api(), "", "Orig Error: the engine broke.",
       ModuleEnvironment::Invalid},
      // There is no Node executor: the run prepares everything and fails there.
      {"nodeActions.js:run", http_api(), "", "Node actions are not available",
       ModuleEnvironment::Invalid},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " from " + std::string(c.caller.to_string()));
    if (!c.system_error.empty()) {
      auto caught = catch_error([&] { (void)run_action(c.path, user(), c.caller); });
      EXPECT_EQ(caught.message, c.system_error);
    } else {
      ActionRunResult r = run_action(c.path, user(), c.caller);
      if (c.error.empty()) {
        EXPECT_TRUE(std::holds_alternative<ActionReturn>(r));
      } else {
        const auto* err = std::get_if<ActionError>(&r);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(err->error.message, c.error);
        EXPECT_TRUE(err->log_lines.empty());
      }
    }
    std::vector<function_log::FunctionExecution> entries = logged();
    ASSERT_EQ(entries.size(), ++n);
    EXPECT_EQ(entries.back().environment, c.logged_env);
    EXPECT_TRUE(entries.back().log_lines.empty() || c.path == std::string("actions.js:secret"));
    if (c.logged_env == ModuleEnvironment::Invalid && c.system_error.empty()) {
      EXPECT_EQ(entries.back().execution_time, 0.0);
    }
  }
  // Every Node permit is back.
  EXPECT_EQ(app_->node_action_limiter().total_outstanding(), 0u);
  EXPECT_EQ(app_->node_action_limiter().available_permits(),
            app_->node_action_limiter().total_permits());
}

TEST_P(ActionRunTest, AUserCallingASystemActionIsForbiddenAndNothingIsLogged) {
  try {
    (void)run_action("_system/frontend/anything.js:run", user());
    ADD_FAILURE() << "a user ran a system action";
  } catch (const errors::Error& e) {
    const auto* md = e.find<errors::ErrorMetadata>();
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(md->code.kind(), errors::ErrorCode::Kind::Forbidden);
    EXPECT_EQ(md->short_msg.str(), "SystemIdentityRequired");
    EXPECT_EQ(e.display(), "Operation action not permitted");
  }
  // The log's first entry is the run after it.
  (void)run_action("actions.js:greet");
  std::vector<function_log::FunctionExecution> entries = logged();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].params.identifier_str(), "actions:greet");
}

// A function called from an action runs as an execution of its own through the ordinary path of
// its kind: internal functions are reachable, mutations are not deduplicated, a throw is the
// call's result, a system function needs an administrative identity, and the callee's lines stay
// in its own log entry.
TEST_P(ActionRunTest, CallsFromAnActionRunAsExecutionsOfTheirOwn) {
  const std::string note = R"({"author":"ada","body":"hello"})";
  const std::string system_query = "_system/frontend/deploymentState.js:deploymentState";
  actions_->calls_to_make = {
      {UdfType::Mutation, "notes.js:add", note, std::nullopt},
      {UdfType::Mutation, "notes.js:add", note, std::nullopt},
      {UdfType::Query, "notes.js:count", "{}", std::nullopt},
      {UdfType::Mutation, "notes.js:add", R"({"author":"ada","body":""})", std::nullopt},
      {UdfType::Action, "actions.js:greet", "{}", std::nullopt},
      {UdfType::Action, "actions.js:secret", "{}", std::nullopt},
      {UdfType::Query, system_query, "{}", user()},
      {UdfType::Query, system_query, "{}", std::nullopt},
  };
  ActionRunResult r = run_action("actions.js:callFunctions");
  ASSERT_TRUE(std::holds_alternative<ActionReturn>(r));
  // The calling action's own lines hold none of its callees' lines.
  EXPECT_TRUE(std::get<ActionReturn>(r).log_lines.empty());

  std::vector<std::string> results = actions_->calls->results;
  ASSERT_EQ(results.size(), 8u);
  EXPECT_TRUE(results[0].starts_with("\"")) << results[0];
  EXPECT_TRUE(results[1].starts_with("\"")) << results[1];
  EXPECT_NE(results[0], results[1]);  // two commits, two notes
  // Each query reads the newest snapshot when it is called: both notes are there.
  EXPECT_EQ(results[2], "2.0");
  EXPECT_TRUE(results[3].starts_with("error: ")) << results[3];
  EXPECT_EQ(results[4], "\"hi\"");
  EXPECT_EQ(results[5], "\"hi\"");
  EXPECT_EQ(results[6], "failed: SystemIdentityRequired Operation query not permitted");
  EXPECT_EQ(results[7], R"({"state":"running"})");

  // Every logged callee names the calling action as its parent, in the same request.
  const ExecutionContext parent = *actions_->calls->caller_context;
  size_t callees = 0;
  for (const function_log::FunctionExecution& e : logged()) {
    const auto* caller = std::get_if<FunctionCaller::Action>(&e.caller.variant());
    if (caller == nullptr) {
      EXPECT_EQ(e.params.identifier_str(), "actions:callFunctions");
      EXPECT_EQ(e.context, parent);
      continue;
    }
    ++callees;
    SCOPED_TRACE(e.params.identifier_str());
    EXPECT_EQ(caller->parent_execution_id, parent.execution_id);
    EXPECT_EQ(caller->parent_scheduled_job, std::nullopt);
    EXPECT_EQ(e.context.request_id, parent.request_id);
    EXPECT_NE(e.context.execution_id, parent.execution_id);
    EXPECT_FALSE(e.context.is_root);
    if (e.params.identifier_str() == "actions:greet") {
      EXPECT_EQ(lines_of(e.log_lines), (std::vector<std::string>{"[LOG] A", "[LOG] B", "[LOG] C"}));
    }
  }
  // Three mutations, the count query and two actions; the system queries left no entry.
  EXPECT_EQ(callees, 6u);
}

// Calling a member hands back a pending call; its work starts only when it is awaited, inside the
// span the member opened when it was called.
TEST_P(ActionRunTest, APendingCallDoesNothingUntilAwaitedAndTracesUnderItsCaller) {
  struct Collect final : common::tracing::SpanReporter {
    std::mutex mu;
    std::vector<common::tracing::SpanRecord> spans;
    void report(std::vector<common::tracing::SpanRecord> batch) override {
      std::lock_guard lock(mu);
      for (auto& s : batch) spans.push_back(std::move(s));
    }
  };
  auto reporter = std::make_shared<Collect>();
  common::tracing::set_span_reporter(reporter);
  const ExecutionContext context =
      request().new_execution(*od_->rt, FunctionCaller::Action{std::nullopt, std::nullopt});

  // Dropped without being awaited: nothing is written or logged.
  (void)app_->execute_mutation(Identity::system(), fn("notes.js:add"),
                               call_args(R"({"author":"ada","body":"x"})"), context);
  auto untraced =
      app_->execute_query(Identity::system(), fn("notes.js:count"), call_args(), context);
  EXPECT_EQ(text(run(std::move(untraced))), "0.0");

  uint64_t root_id = 0;
  {
    auto root = common::tracing::Span::new_root("quorva-test-root");
    root_id = root.context()->span_id;
    std::optional<runtime::Future<udf::FunctionResult>> pending;
    {
      common::tracing::LocalParentGuard guard(root);
      pending.emplace(
          app_->execute_query(Identity::system(), fn("notes.js:count"), call_args(), context));
    }
    EXPECT_EQ(text(run(std::move(*pending))), "0.0");
  }
  common::tracing::set_span_reporter(nullptr);

  const std::string name =
      "<application::application_function_runner::ApplicationFunctionRunner<_> as "
      "udf::action_callbacks::ActionCallbacks>::execute_query";
  std::vector<uint64_t> parents;
  for (const auto& s : reporter->spans) {
    if (s.name == name) parents.push_back(s.parent_span_id);
  }
  // One span, under the caller's: the call made without a current span recorded none.
  EXPECT_EQ(parents, (std::vector<uint64_t>{root_id}));
  // Only the two awaited queries were logged.
  std::vector<function_log::FunctionExecution> entries = logged();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].udf_type, UdfType::Query);
  EXPECT_EQ(entries[1].udf_type, UdfType::Query);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, ActionRunTest, ::testing::Values(model::testing::Driver::Sqlite));

}  // namespace actions_test
}  // namespace
}  // namespace quorva::application::application_function_runner
