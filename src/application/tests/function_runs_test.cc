// The facade's function runs over the real dispatcher: queries run by real isolates (redaction,
// journals, the system-function check, the read-set token and its invalidation), mutations,
// actions inline and on their own task, HTTP actions with their error response and the failure
// nobody waits for, and the subscriptions a sync session takes and extends. The action side is a
// small scripted environment.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "application/api/subscriptions.h"
#include "application/application_function_runner/tests/http_tree_test_util.h"
#include "application/application_function_runner/tests/runner_fixture.h"
#include "application/function_runs.h"
#include "base/log/log.h"
#include "common/runtime/task_manager.h"
#include "common/runtime/task_names.h"
#include "errors/testing.h"
#include "function_runner/server.h"
#include "isolate/environment/udf/udf_environment.h"

namespace quorva::application {
namespace {
namespace function_runs_test {

using namespace std::chrono_literals;
using application_function_runner::testing::counter_value;
using common::functions::AllowedVisibility;
using common::functions::FunctionCaller;
using common::functions::UdfType;
using common::identity::Identity;
using errors::testing::catch_error;
using events::log_lines::LogLevel;
using events::log_lines::LogLine;
using isolate::testing::export_fn;
using isolate::testing::module;

common::components::PublicFunctionPath fn(std::string_view path) {
  return common::components::ExportPath{sync_types::CanonicalizedUdfPath::from_str(path)};
}
sync_types::SerializedArgs call_args(std::string_view object = "{}") {
  return sync_types::SerializedArgs::from_slice("[" + std::string(object) + "]");
}
Identity user() {
  return Identity::User{
      common::identity::UserIdentity{std::make_shared<const sync_types::UserIdentityAttributes>()}};
}
FunctionCaller tester() {
  return FunctionCaller::Tester{common::version::ClientVersion{
      common::version::ClientType(common::version::ClientType::Kind::Npm),
      common::version::ClientVersionIdent::Unrecognized{"1.0"}}};
}
FunctionCaller scheduler() {
  std::array<uint8_t, 16> bytes;
  bytes.fill(1);
  return FunctionCaller::Scheduler{common::functions::ScheduledJobRef{
      common::components::ComponentId::root(),
      value::DeveloperDocumentId(value::TableNumber::try_from(10001), value::InternalId(bytes))}};
}
uint64_t tasks_named(std::string_view name) {
  for (const auto& [n, m] : runtime::collect_task_metrics()) {
    if (n == name) return m.instrumented_count;
  }
  return 0;
}

// Answers the configured decision and remembers what it was asked with; with `fixed` set, it
// says the decision is the same for every call (and is then not asked per call).
class RecordingVisibility final : public function_log::LogVisibility {
 public:
  runtime::Future<bool> should_redact_logs_and_error(
      database::Transaction&, Identity, AllowedVisibility allowed_visibility) override {
    std::lock_guard lock(mu);
    asked.push_back(allowed_visibility);
    co_return redact;
  }
  std::optional<bool> fixed_decision() const override {
    if (!fixed) return std::nullopt;
    return redact;
  }
  std::mutex mu;
  bool redact = false;
  bool fixed = false;
  std::vector<AllowedVisibility> asked;
};

// Actions by name: "greet" prints "hello" and returns "hi"; "fail" prints "before" and throws
// "Uncaught Error: boom"; "crash" fails with an internal error; "slow" waits for `release`,
// then marks `finished`. HTTP actions wait for `release` when `http_wait` is set, then fail with
// `http_fail`, throw `http_js_error`, or answer 200 "ok".
class ScriptedActions final : public isolate::ActionEnvironments {
 public:
  runtime::Future<isolate::FunctionRunOutcome> run_action(
      isolate::RunContext, isolate::ActionRequest request, isolate::Payload,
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
      say("hello");
    } else if (name == "fail") {
      say("before");
      result = errors::JsError("Uncaught Error: boom");
    } else if (name == "crash") {
      throw errors::Error("the engine broke");
    } else if (name == "slow") {
      co_await release->wait();
      finished = true;
    }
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
      isolate::RunContext, isolate::HttpActionRequest request, isolate::Payload,
      isolate::ConcurrencyPermit) override {
    function_runner::HttpActionRunInputs inputs =
        request.inputs.take<function_runner::HttpActionRunInputs>();
    if (http_wait) co_await release->wait();
    if (http_fail) throw errors::Error(*http_fail);
    udf::HttpActionResult result = udf::HttpActionStreamed{};
    if (http_js_error) {
      result = *http_js_error;
    } else {
      (void)inputs.response_streamer.send_part(udf::HttpActionResponseHead{200, {}});
      (void)inputs.response_streamer.send_part(packed_value::ByteBuffer(std::string("ok")));
    }
    udf::HttpActionOutcome outcome = udf::HttpActionOutcome::make(
        std::nullopt, inputs.request_head,
        common::identity::InertIdentity::from_identity(Identity::system()),
        runtime::UnixTimestamp::from_secs(1), std::move(result), std::nullopt, std::nullopt,
        sync_types::Duration::from_millis(0));
    co_return isolate::FunctionRunOutcome{isolate::Payload::of(std::move(outcome)), false};
  }

  std::shared_ptr<runtime::AsyncEvent> release = runtime::AsyncEvent::make();
  std::atomic<bool> finished{false};
  bool http_wait = false;
  std::optional<std::string> http_fail;
  std::optional<errors::JsError> http_js_error;
};

model::modules::AnalyzedModule actions_module() {
  std::vector<model::modules::AnalyzedFunction> functions;
  for (const char* name : {"greet", "fail", "crash", "slow"}) {
    functions.push_back(model::modules::AnalyzedFunction::make(
        sync_types::FunctionName::from_str(name), std::nullopt, UdfType::Action,
        model::modules::Visibility::Public, model::modules::ArgsValidator::unvalidated(),
        model::modules::ReturnsValidator::unvalidated()));
  }
  model::modules::AnalyzedModule out;
  out.functions =
      value::WithHeapSize<std::vector<model::modules::AnalyzedFunction>>(std::move(functions));
  return out;
}

class FunctionRunsTest : public application_function_runner::testing::HttpTreeFixture<
                             function_runner::testing::RunnerFixture> {
 protected:
  void SetUp() override {
    HttpTreeFixture::SetUp();
    auto handles = runner_->core()->isolate_client().worker_handles();
    runner_.reset();
    run(handles->join_all());
    isolate::Environments envs;
    envs.udf = isolate::make_udf_environments();
    envs.action = actions_;
    runner_ = make_runner(std::move(envs));
    function_log_.emplace(od_->rt);
    app_ = application_function_runner::ApplicationFunctionRunner::create(
        od_->rt, *od_->db, broker_, runner_,
        std::make_shared<node_executor::UnavailableNodeActions>(), nullptr, store_, nullptr,
        *function_log_, std::make_shared<InMemoryAuditLogClient>(), {},
        std::make_shared<cache::QueryCache>());
    runner_->set_action_callbacks(app_);
    runs_.emplace(od_->rt, *od_->db, broker_, visibility_, app_);
  }
  void TearDown() override {
    actions_->release->set();
    runs_.reset();
    app_.reset();
    HttpTreeFixture::TearDown();
  }

  // The query and mutation module and the scripted actions, in the root component.
  void push_functions() {
    std::string source =
        "import { call } from './syscalls';\n" +
        export_fn("echo", "query", "console.log('echo', args.x); return args;") +
        export_fn("fails", "query", "console.log('about to fail'); throw new Error('no');") +
        export_fn("count", "query",
                  "const p = await call('1.0/queryPage', { query: { source: { type: "
                  "'FullTableScan', tableName: 'notes', order: 'asc' }, operators: [] }, "
                  "pageSize: 10 }); return p.page.length;") +
        export_fn("add", "mutation",
                  "console.log('adding'); await call('1.0/insert', { table: 'notes', value: {} }); "
                  "return 'added';") +
        export_fn("addOther", "mutation",
                  "await call('1.0/insert', { table: 'others', value: {} }); return null;") +
        export_fn("boom", "mutation", "console.log('going'); throw new Error('mutation failed');");
    model::modules::AnalyzeResults analysis;
    analysis.emplace(sync_types::ModulePath::from_str("q.js").canonicalize(), analyze(source));
    analysis.emplace(sync_types::ModulePath::from_str("a.js").canonicalize(), actions_module());
    push({module("q.js", source), module("a.js", "export {};")}, std::move(analysis));
    set_udf_config(runtime::UnixTimestamp::from_secs(1600000000));
  }

  RedactedQueryReturn query(std::string path, std::string args, Identity identity,
                            FunctionCaller caller,
                            std::optional<std::string> journal = std::nullopt) {
    return run(runs_->read_only_udf_at_ts(request(), fn(path), call_args(args), std::move(identity),
                                          now(), std::move(journal), std::move(caller),
                                          function_log::kQueryRunReasonNone));
  }
  RedactedMutationResult mutate(std::string path, Identity identity = Identity::system()) {
    return run(runs_->mutation_udf(request(), fn(path), call_args(), std::move(identity),
                                   std::nullopt, http_api(), std::nullopt));
  }
  RedactedActionResult act(std::string path, FunctionCaller caller,
                           Identity identity = Identity::system()) {
    return run(runs_->action_udf(request(), fn(path), call_args(), std::move(identity),
                                 std::move(caller)));
  }
  runtime::Future<void> http(udf::HttpResponseSender to_client) {
    udf::HttpActionRequest request{
        udf::HttpActionRequestHead{
            {}, *url::Url::parse("http://127.0.0.1:3211/a"), boost::beast::http::verb::get},
        std::nullopt};
    return runs_->http_action_udf(
        std::move(request), udf::HttpActionResponseStreamer(std::move(to_client)),
        Identity::system(), this->request(), FunctionCaller(FunctionCaller::HttpEndpoint{}));
  }

  static std::string value_text(const value::JsonPackedValue<value::QuorvaValue>& v) {
    return std::string(v.as_str());
  }

  keybroker::KeyBroker broker_{"quorva-test", keybroker::Secret({})};
  std::shared_ptr<RecordingVisibility> visibility_ = std::make_shared<RecordingVisibility>();
  std::shared_ptr<ScriptedActions> actions_ = std::make_shared<ScriptedActions>();
  std::optional<application_function_runner::FunctionExecutionLog> function_log_;
  std::shared_ptr<application_function_runner::ApplicationFunctionRunner> app_;
  std::optional<FunctionRuns> runs_;

  static common::execution_context::RequestContext request() {
    return common::execution_context::RequestContext{
        common::execution_context::RequestId::from_str("quorva-request"), {}};
  }
  static FunctionCaller http_api() {
    return FunctionCaller(FunctionCaller::HttpApi{common::version::ClientVersion{
        common::version::ClientType(common::version::ClientType::Kind::Npm),
        common::version::ClientVersionIdent::Unrecognized{"1.0"}}});
  }
  common::types::RepeatableTimestamp now() { return od_->db->now_ts_for_reads(); }
};

// ---- Queries ---------------------------------------------------------------------------------

TEST_P(FunctionRunsTest, AQueryErrorAndItsLinesAreRedactedOnlyWhenThePolicySays) {
  push_functions();
  // The policy asked per call, and a deployment-wide one taken without asking.
  for (const auto& [redact, fixed] : {std::pair{false, false}, std::pair{true, false},
                                      std::pair{false, true}, std::pair{true, true}}) {
    SCOPED_TRACE(::testing::Message() << "redact " << redact << ", fixed " << fixed);
    visibility_->redact = redact;
    visibility_->fixed = fixed;
    const size_t asked_before = visibility_->asked.size();
    RedactedQueryReturn r = query("q.js:fails", "{}", user(), http_api());
    EXPECT_EQ(visibility_->asked.size(), asked_before + (fixed ? 0 : 1));
    ASSERT_TRUE(std::holds_alternative<RedactedJsError>(r.result));
    const RedactedJsError& e = std::get<RedactedJsError>(r.result);
    EXPECT_EQ(e.redacted(), redact);
    EXPECT_EQ(e.request_id().to_string(), "quorva-request");
    if (redact) {
      EXPECT_EQ(e.to_string(), "[Request ID: quorva-request] Server Error");
      EXPECT_TRUE(r.log_lines.lines.empty());
    } else {
      EXPECT_NE(e.to_string().find("no"), std::string::npos);
      ASSERT_EQ(r.log_lines.lines.size(), 1u);
      EXPECT_NE(r.log_lines.lines[0].find("about to fail"), std::string::npos);
    }
  }
  // A value is never redacted; the lines are.
  visibility_->fixed = false;
  RedactedQueryReturn ok = query("q.js:echo", R"({"x":3})", user(), http_api());
  ASSERT_TRUE(std::holds_alternative<value::JsonPackedValue<value::QuorvaValue>>(ok.result));
  EXPECT_NE(value_text(std::get<0>(ok.result)).find("3"), std::string::npos);
  EXPECT_TRUE(ok.log_lines.lines.empty());
}

TEST_P(FunctionRunsTest, ThePolicyIsAskedWithTheVisibilityTheCallerMayReach) {
  push_functions();
  const std::vector<std::pair<FunctionCaller, AllowedVisibility>> cases = {
      {http_api(), AllowedVisibility::PublicOnly},
      {FunctionCaller(FunctionCaller::HttpEndpoint{}), AllowedVisibility::PublicOnly},
      {tester(), AllowedVisibility::All},
      {FunctionCaller(FunctionCaller::Cron{}), AllowedVisibility::All},
      {scheduler(), AllowedVisibility::All},
  };
  for (const auto& [caller, expected] : cases) {
    SCOPED_TRACE(std::string(caller.to_string()));
    visibility_->asked.clear();
    (void)query("q.js:echo", "{}", user(), caller);
    ASSERT_EQ(visibility_->asked.size(), 1u);
    EXPECT_EQ(visibility_->asked[0], expected);
  }
}

TEST_P(FunctionRunsTest, JournalsAreOpenedAndSealedAndAForeignOneIsAFunctionError) {
  push_functions();
  // No cursor at the end: no journal back, whether none, an empty one or a sealed one came in.
  const std::optional<std::string> sealed_empty =
      broker_.encrypt_query_journal(common::query::QueryJournal{});
  for (const std::optional<std::string>& journal :
       {std::optional<std::string>(), std::optional<std::string>(""), sealed_empty}) {
    RedactedQueryReturn r = query("q.js:echo", "{}", user(), http_api(), journal);
    EXPECT_TRUE(std::holds_alternative<value::JsonPackedValue<value::QuorvaValue>>(r.result));
    EXPECT_FALSE(r.journal.has_value());
  }
  // A paginated query's journal comes back sealed; run again from it, the page ends at the same
  // place and the same sealed text comes back.
  RedactedQueryReturn first = query("q.js:count", "{}", user(), http_api());
  ASSERT_TRUE(first.journal.has_value());
  const common::query::QueryJournal opened = broker_.decrypt_query_journal(first.journal);
  ASSERT_TRUE(opened.end_cursor.has_value());
  RedactedQueryReturn again = query("q.js:count", "{}", user(), http_api(), first.journal);
  ASSERT_TRUE(std::holds_alternative<value::JsonPackedValue<value::QuorvaValue>>(again.result));
  EXPECT_EQ(again.journal, first.journal);
  EXPECT_EQ(broker_.decrypt_query_journal(again.journal), opened);
  // A journal sealed by another instance (or corrupted) is the caller's fault.
  keybroker::KeyBroker other("quorva-other", keybroker::Secret({}));
  common::query::QueryJournal with_cursor{
      common::query::Cursor{common::query::CursorPosition::end(), std::vector<uint8_t>(32, 7)}};
  const common::types::RepeatableTimestamp ts = now();
  for (const std::string& bad : {std::string("00ff"), *other.encrypt_query_journal(with_cursor)}) {
    RedactedQueryReturn r =
        run(runs_->read_only_udf_at_ts(request(), fn("q.js:echo"), call_args(), user(), ts, bad,
                                       http_api(), function_log::kQueryRunReasonNone));
    ASSERT_TRUE(std::holds_alternative<RedactedJsError>(r.result));
    EXPECT_TRUE(r.log_lines.lines.empty());
    EXPECT_EQ(r.token.ts(), ts.ts());
    EXPECT_EQ(r.token.reads()->heap_size(), 0u);
    EXPECT_FALSE(r.journal.has_value());
  }
  // The text this instance opened above is still foreign to another one.
  FunctionRuns foreign(od_->rt, *od_->db, other, visibility_, app_);
  RedactedQueryReturn r = run(foreign.read_only_udf_at_ts(
      request(), fn("q.js:count"), call_args(), user(), ts, first.journal, http_api(),
      function_log::kQueryRunReasonNone));
  EXPECT_TRUE(std::holds_alternative<RedactedJsError>(r.result));
}

TEST_P(FunctionRunsTest, ASystemQueryIsForbiddenToUsersInsideTheResult) {
  push_functions();
  RedactedQueryReturn r =
      query("_system/frontend/backendState.js:backendState", "{}", user(), http_api());
  ASSERT_TRUE(std::holds_alternative<RedactedJsError>(r.result));
  EXPECT_EQ(std::get<RedactedJsError>(r.result).error().message, "Operation query not permitted");
  EXPECT_TRUE(r.log_lines.lines.empty());
  RedactedQueryReturn admin =
      query("_system/frontend/backendState.js:backendState", "{}", Identity::system(), http_api());
  EXPECT_TRUE(std::holds_alternative<value::JsonPackedValue<value::QuorvaValue>>(admin.result));
}

TEST_P(FunctionRunsTest, TheReadSetTokenIsInvalidatedByAWriteToWhatTheQueryRead) {
  push_functions();
  ASSERT_TRUE(std::holds_alternative<RedactedMutationReturn>(mutate("q.js:add")));
  ASSERT_TRUE(std::holds_alternative<RedactedMutationReturn>(mutate("q.js:addOther")));
  RedactedQueryReturn r = query("q.js:count", "{}", user(), http_api());
  ASSERT_TRUE(std::holds_alternative<value::JsonPackedValue<value::QuorvaValue>>(r.result))
      << std::get<RedactedJsError>(r.result).to_string();
  auto waiting = std::make_shared<std::optional<std::optional<sync_types::Timestamp>>>();
  auto handle =
      od_->rt->spawn("quorva-wait", [this, token = r.token, waiting]() -> runtime::Future<void> {
        *waiting = co_await runs_->subscribe_and_wait_for_invalidation(token);
      });
  // A write elsewhere leaves it waiting.
  ASSERT_TRUE(std::holds_alternative<RedactedMutationReturn>(mutate("q.js:addOther")));
  run(od_->rt->wait(100ms));
  EXPECT_FALSE(waiting->has_value());
  RedactedMutationResult added = mutate("q.js:add");
  ASSERT_TRUE(std::holds_alternative<RedactedMutationReturn>(added));
  const sync_types::Timestamp commit_ts = std::get<RedactedMutationReturn>(added).ts;
  run(handle->join());
  ASSERT_TRUE(waiting->has_value());
  EXPECT_EQ(**waiting, commit_ts);
}

TEST_P(FunctionRunsTest, TheRunReasonReachesTheFunctionLog) {
  push_functions();
  for (const uint8_t reason :
       {function_log::kQueryRunReasonDataChange, function_log::kQueryRunReasonIdentityChange}) {
    (void)run(
        runs_->read_only_udf_at_ts(request(), fn("q.js:echo"),
                                   call_args(std::string("{\"x\":") + std::to_string(reason) + "}"),
                                   user(), now(), std::nullopt, http_api(), reason));
  }
  auto [entries, cursor] = run(function_log_->stream(0.0));
  (void)cursor;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].query_run_reason, function_log::kQueryRunReasonDataChange);
  EXPECT_EQ(entries[1].query_run_reason, function_log::kQueryRunReasonIdentityChange);
}

// ---- Mutations -------------------------------------------------------------------------------

TEST_P(FunctionRunsTest, MutationsAnswerValuesAndErrorsInsideTheResult) {
  push_functions();
  RedactedMutationResult added = mutate("q.js:add", user());
  ASSERT_TRUE(std::holds_alternative<RedactedMutationReturn>(added));
  EXPECT_EQ(value_text(std::get<RedactedMutationReturn>(added).value), "\"added\"");
  EXPECT_EQ(std::get<RedactedMutationReturn>(added).log_lines.lines.size(), 1u);

  visibility_->redact = true;
  RedactedMutationResult thrown = mutate("q.js:boom", user());
  ASSERT_TRUE(std::holds_alternative<RedactedMutationError>(thrown));
  const RedactedMutationError& e = std::get<RedactedMutationError>(thrown);
  EXPECT_TRUE(e.error.redacted());
  EXPECT_NE(e.error.error().message.find("mutation failed"), std::string::npos);
  EXPECT_TRUE(e.log_lines.lines.empty());

  // A deterministic failure of the dispatcher (a user calling a system mutation) is an error
  // inside the result, without lines.
  visibility_->redact = false;
  RedactedMutationResult refused = mutate("_system/cli/tables.js:doesNotMatter", user());
  ASSERT_TRUE(std::holds_alternative<RedactedMutationError>(refused));
  EXPECT_EQ(std::get<RedactedMutationError>(refused).error.error().message,
            "Operation mutation not permitted");
  EXPECT_TRUE(std::get<RedactedMutationError>(refused).log_lines.lines.empty());
}

// ---- Actions ---------------------------------------------------------------------------------

TEST_P(FunctionRunsTest, ActionsRunOnTheirOwnTaskOnlyForClientFacingAndTestCallers) {
  push_functions();
  const std::vector<std::pair<FunctionCaller, bool>> cases = {
      {http_api(), true},
      {tester(), true},
      {scheduler(), false},
      {FunctionCaller(FunctionCaller::Cron{}), false},
  };
  for (const auto& [caller, own_task] : cases) {
    SCOPED_TRACE(std::string(caller.to_string()));
    const uint64_t before = tasks_named(runtime::task_names::kRunAction);
    RedactedActionResult r = act("a.js:greet", caller);
    ASSERT_TRUE(std::holds_alternative<RedactedActionReturn>(r));
    EXPECT_EQ(value_text(std::get<RedactedActionReturn>(r).value), "\"hi\"");
    EXPECT_EQ(std::get<RedactedActionReturn>(r).log_lines.lines.size(), 1u);
    EXPECT_EQ(tasks_named(runtime::task_names::kRunAction), before + (own_task ? 1 : 0));
  }
}

TEST_P(FunctionRunsTest, AnActionsJsErrorIsTheResultAndAnyOtherErrorIsThrown) {
  push_functions();
  visibility_->redact = true;
  RedactedActionResult r = act("a.js:fail", http_api());
  ASSERT_TRUE(std::holds_alternative<RedactedActionError>(r));
  EXPECT_TRUE(std::get<RedactedActionError>(r).error.redacted());
  EXPECT_TRUE(std::get<RedactedActionError>(r).log_lines.lines.empty());
  // Deterministic (a user calling a system action) or not, the run's failure is the call's
  // error, on either road.
  for (const FunctionCaller& caller : {http_api(), scheduler()}) {
    SCOPED_TRACE(std::string(caller.to_string()));
    errors::testing::Caught refused =
        catch_error([&] { (void)act("_system/frontend/anything.js:run", caller, user()); });
    EXPECT_EQ(refused.tag, "SystemIdentityRequired");
    EXPECT_EQ(refused.message, "Operation action not permitted");
    EXPECT_NE(catch_error([&] { (void)act("a.js:crash", caller); }).chain.find("the engine broke"),
              std::string::npos);
  }
}

TEST_P(FunctionRunsTest, AnActionGoesOnWhenItsCallerStopsWaiting) {
  push_functions();
  EXPECT_ANY_THROW(run(runtime::with_timeout(
      *od_->rt, "action", 100ms,
      runs_->action_udf(request(), fn("a.js:slow"), call_args(), Identity::system(), http_api()))));
  EXPECT_FALSE(actions_->finished);
  actions_->release->set();
  for (int i = 0; i < 200 && !actions_->finished; ++i) run(od_->rt->wait(10ms));
  EXPECT_TRUE(actions_->finished);
}

// ---- HTTP actions ----------------------------------------------------------------------------

std::vector<std::string> drain(udf::HttpResponseReceiver& client) {
  std::vector<std::string> out;
  while (auto part = client.try_recv()) {
    if (const auto* head = part->head()) {
      out.push_back("head " + std::to_string(head->status));
    } else {
      const packed_value::ByteBuffer* c = part->body_chunk();
      out.emplace_back(reinterpret_cast<const char*>(c->data()), c->size());
    }
  }
  return out;
}

TEST_P(FunctionRunsTest, AnHttpActionStreamsItsResponseOnItsOwnTask) {
  (void)build({std::vector<std::string>{"GET /*"}});
  const uint64_t before = tasks_named(runtime::task_names::kRunHttpAction);
  auto [sender, client] = udf::http_response_channel();
  run(http(std::move(sender)));
  EXPECT_EQ(drain(client), (std::vector<std::string>{"head 200", "ok"}));
  EXPECT_EQ(tasks_named(runtime::task_names::kRunHttpAction), before + 1);
}

TEST_P(FunctionRunsTest, AnHttpActionsJsErrorBecomesTheRedactedErrorResponse) {
  (void)build({std::vector<std::string>{"GET /*"}});
  actions_->http_js_error = errors::JsError("Uncaught Error: secret detail");
  for (const bool redact : {false, true}) {
    SCOPED_TRACE(redact);
    visibility_->redact = redact;
    auto [sender, client] = udf::http_response_channel();
    run(http(std::move(sender)));
    std::vector<std::string> parts = drain(client);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0], "head 500");
    EXPECT_NE(parts[1].find("Server Error"), std::string::npos);
    // A request id of its own, not the caller's.
    EXPECT_EQ(parts[1].find("quorva-request"), std::string::npos);
    EXPECT_EQ(parts[1].find("secret detail") != std::string::npos, !redact);
  }
}

TEST_P(FunctionRunsTest, AnHttpActionFailureNobodyWaitsForIsLoggedOnce) {
  (void)build({std::vector<std::string>{"GET /*"}});
  actions_->http_fail = "quorva isolate lost";
  log::CapturedLogs logs;
  auto logged = [&] {
    size_t n = 0;
    for (const log::Record& r : logs.records()) {
      if (r.level == log::Level::error && r.message.starts_with("Caught ") &&
          r.message.find("quorva isolate lost") != std::string::npos) {
        ++n;
      }
    }
    return n;
  };
  // Delivered, the failure is the call's error; the task adds nothing to what the run logged.
  auto [sender, client] = udf::http_response_channel();
  EXPECT_NE(catch_error([&] { run(http(std::move(sender))); }).message.find("isolate lost"),
            std::string::npos);
  run(od_->rt->wait(50ms));
  const size_t delivered = logged();

  // Undelivered (the caller stopped waiting), the task logs it once more.
  logs.clear();
  actions_->http_wait = true;
  auto [sender2, client2] = udf::http_response_channel();
  EXPECT_ANY_THROW(
      run(runtime::with_timeout(*od_->rt, "http action", 100ms, http(std::move(sender2)))));
  EXPECT_EQ(logged(), 0u);
  actions_->release->set();
  for (int i = 0; i < 200 && logged() < delivered + 1; ++i) run(od_->rt->wait(10ms));
  run(od_->rt->wait(50ms));
  EXPECT_EQ(logged(), delivered + 1);
}

// ---- Subscriptions ---------------------------------------------------------------------------

TEST_P(FunctionRunsTest, ASubscriptionIsExtendedUntilAWriteInvalidatesIt) {
  push_functions();
  ASSERT_TRUE(std::holds_alternative<RedactedMutationReturn>(mutate("q.js:add")));
  ASSERT_TRUE(std::holds_alternative<RedactedMutationReturn>(mutate("q.js:addOther")));
  RedactedQueryReturn r = query("q.js:count", "{}", user(), http_api());
  api::ApplicationSubscriptionClient client(*od_->db);
  std::shared_ptr<api::SubscriptionTrait> sub = run(client.subscribe(r.token));
  const sync_types::Timestamp read_ts = r.token.ts();

  // Earlier than the read: invalid without asking the log.
  EXPECT_EQ(run(sub->extend_validity(sync_types::Timestamp::from_u64(read_ts.nanos() - 1))),
            api::SubscriptionValidity(api::SubscriptionInvalid{}));
  // A write to another table leaves it valid at the newer timestamp.
  ASSERT_TRUE(std::holds_alternative<RedactedMutationReturn>(mutate("q.js:addOther")));
  const sync_types::Timestamp after_other = od_->db->now_ts_for_reads().ts();
  EXPECT_EQ(run(sub->extend_validity(after_other)),
            api::SubscriptionValidity(api::SubscriptionValid{}));

  RedactedMutationResult added = mutate("q.js:add");
  ASSERT_TRUE(std::holds_alternative<RedactedMutationReturn>(added));
  const sync_types::Timestamp commit_ts = std::get<RedactedMutationReturn>(added).ts;
  EXPECT_EQ(run(sub->wait_for_invalidation()), std::optional<sync_types::Timestamp>(commit_ts));
  EXPECT_EQ(run(sub->extend_validity(od_->db->now_ts_for_reads().ts())),
            api::SubscriptionValidity(api::SubscriptionInvalid{commit_ts}));
}

TEST(RecoverableSubscriptionStreamFailure, IsFoundAnywhereInTheChainAndOnlyThere) {
  errors::Error plain("stream broke");
  EXPECT_FALSE(api::is_recoverable_subscription_stream_failure(plain));
  errors::Error marked =
      errors::Error("stream broke").context(api::RecoverableSubscriptionStreamFailure{});
  marked.context("while syncing");
  EXPECT_TRUE(api::is_recoverable_subscription_stream_failure(marked));
}

INSTANTIATE_TEST_SUITE_P(Drivers, FunctionRunsTest,
                         ::testing::Values(model::testing::Driver::Sqlite),
                         application_function_runner::testing::driver_name);

}  // namespace function_runs_test
}  // namespace
}  // namespace quorva::application
