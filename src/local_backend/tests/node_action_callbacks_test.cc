// The action callback routes through the main router over a loopback listener, against a whole
// application on SQLite with real isolates, called as the Node action executor calls them: a
// callback token from the key broker, the caller's credential and the execution-context headers.
// Also the token check and the header extractors on their own, where the answer (an internal
// error) hides the message.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "application/tests/application_fixture.h"
#include "base/json/json.h"
#include "common/component_refs/component_id_text.h"
#include "common/http/tests/test_server.h"
#include "errors/testing.h"
#include "events/usage.h"
#include "isolate/environment/udf/udf_environment.h"
#include "keybroker/tokens.h"
#include "local_backend/app_state.h"
#include "local_backend/node_action_callbacks.h"
#include "local_backend/router.h"
#include "local_backend/tests/scripted_actions.h"
#include "model/canonical_urls/canonical_urls.h"
#include "model/components/handles/function_handles.h"
#include "runtime/testing.h"
#include "storage/storage.h"
#include "value/base64.h"

namespace quorva::local_backend {
namespace {
namespace node_action_callbacks_test {

using common::components::ComponentId;
using common::http::testing::ClientRequest;
using common::http::testing::ClientResponse;
using errors::testing::catch_error;
using isolate::testing::export_fn;
using isolate::testing::module;

constexpr std::string_view kSession = "4a4d1d6b-5b2e-4d6f-9e3c-0f1a2b3c4d5e";
constexpr std::string_view kUser = R"({"tokenIdentifier":"app|user-1"})";

std::string b64(std::string_view text) {
  return value::base64::encode_standard(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

common::http::Request request_with(std::vector<std::pair<std::string, std::string>> headers) {
  common::http::Request r;
  r.target = "/api/actions/query";
  for (auto& [name, value] : headers) r.headers.insert(name, value);
  return r;
}

// Keeps the function-call usage events it is given.
class RecordingUsage final : public events::usage::UsageEventLogger {
 public:
  std::string debug_string() const override { return "RecordingUsage"; }
  runtime::Future<void> record_async(std::vector<events::usage::UsageEvent> events) override {
    std::lock_guard lock(mu_);
    for (const events::usage::UsageEvent& e : events) {
      if (const auto* call = std::get_if<events::usage::FunctionCall>(&e.variant())) {
        calls_.push_back(*call);
      }
    }
    co_return;
  }
  runtime::Future<void> shutdown() override { co_return; }
  // The calls recorded for one request id.
  std::vector<events::usage::FunctionCall> calls_of(std::string_view request_id) {
    std::lock_guard lock(mu_);
    std::vector<events::usage::FunctionCall> out;
    for (const auto& c : calls_) {
      if (c.request_id == request_id) out.push_back(c);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<events::usage::FunctionCall> calls_;
};

class CallbacksTest : public application::testing::ApplicationFixture {
 protected:
  void SetUp() override {
    ApplicationFixture::SetUp();
    // Actions run in the scripted action side, the only one this server has yet.
    auto workers = runner_->core()->isolate_client().worker_handles();
    runner_.reset();
    run(workers->join_all());
    isolate::Environments envs;
    envs.udf = isolate::make_udf_environments();
    envs.action = std::make_shared<testing::ScriptedActions>();
    runner_ = make_runner(std::move(envs));
    const std::string q =
        "import { call } from './syscalls';\n" +
        export_fn("whoami", "query",
                  "const u = await call('1.0/getUserIdentity', {}); "
                  "return u === null ? null : u.tokenIdentifier;") +
        export_fn("echo", "query", "return args;") +
        export_fn("big", "query", "return { n: { $integer: 'BQAAAAAAAAA=' } };") +
        export_fn("fails", "query",
                  "console.log('before'); const e = new Error('with data'); "
                  "const s = Symbol.for('QuorvaError'); e.QuorvaErrorSymbol = s; e[s] = true; "
                  "e.data = JSON.stringify({ n: { $integer: 'BQAAAAAAAAA=' } }); throw e;") +
        export_fn("count", "query",
                  "const p = await call('1.0/queryPage', { query: { source: { type: "
                  "'FullTableScan', tableName: 'notes', order: 'asc' }, operators: [] }, "
                  "pageSize: 100 }); return p.page.length;") +
        export_fn("add", "mutation",
                  "await call('1.0/insert', { table: 'notes', value: {} }); "
                  "const u = await call('1.0/getUserIdentity', {}); "
                  "return u === null ? null : u.tokenIdentifier;");
    model::modules::AnalyzeResults analysis;
    analysis.emplace(sync_types::ModulePath::from_str("q.js").canonicalize(), analyze(q));
    analysis.emplace(sync_types::ModulePath::from_str("act.js").canonicalize(),
                     testing::actions_module());
    model::modules::AnalyzeResults handles = analysis;
    push({module("q.js", q), module("act.js", "export {};")}, std::move(analysis));
    {
      database::Transaction tx = begin();
      run(model::components::FunctionHandlesModel(tx).apply_config_diff(ComponentId::root(),
                                                                        std::move(handles)));
      commit(std::move(tx));
    }
    set_udf_config(runtime::UnixTimestamp::from_secs(1600000000));

    application::ApplicationStorage storage = storages();
    auto files = std::make_shared<file_storage::TransactionalFileStorage>(
        od_->rt, storage.files, file_storage::QuorvaOrigin{"http://127.0.0.1:3210"});
    application::ApplicationInputs in = inputs(storage, files);
    in.usage_event_logger = usage_;
    state_.emplace(LocalAppState{run(application::Application::create(std::move(in))),
                                 "http://127.0.0.1:3210", "http://127.0.0.1:3211", "app-test",
                                 ShutdownBroadcast()});
    server_.emplace(router(*state_));
  }
  void TearDown() override {
    server_.reset();
    if (state_) {
      try {
        run(state_->shutdown());
      } catch (const errors::Error&) {
      }
    }
    state_.reset();
    ApplicationFixture::TearDown();
  }

  std::string token(ComponentId component = ComponentId::root()) {
    return keybroker::issue_action_token(broker_, *od_->rt, component);
  }
  std::string acting_user() {
    return "Quorva " +
           broker_.issue_admin_key(common::identity::MemberId{5}, od_->rt->system_time()) + ":" +
           b64(kUser);
  }

  // A callback as the Node process sends it; `headers` replace the default token header when
  // they hold one.
  ClientResponse callback(const std::string& route, std::string body,
                          std::vector<std::string> headers = {}) {
    ClientRequest req;
    req.method = "POST";
    req.body = std::move(body);
    bool has_token = false;
    for (const std::string& h : headers) {
      has_token = has_token || h.rfind("Quorva-Action-Callback-Token", 0) == 0;
    }
    if (!has_token) headers.push_back("Quorva-Action-Callback-Token: " + token());
    headers.push_back("Content-Type: application/json");
    headers.push_back("Quorva-Client: actions-1.0.0");
    req.headers = std::move(headers);
    return common::http::testing::fetch(server_->url("/api/actions/" + route), req);
  }
  static json::Value body(const ClientResponse& r) { return json::parse(r.body); }
  // "<status> <code>" of an error answer, "<status> <body>" otherwise.
  static std::string outcome(const ClientResponse& r) {
    try {
      const json::Value v = body(r);
      if (const json::Value* c = v.is_object() ? v.find("code") : nullptr) {
        return std::to_string(r.status) + " " + std::string(c->as_string());
      }
    } catch (const errors::Error&) {
    }
    return std::to_string(r.status) + " " + r.body;
  }
  static std::string message_of(const ClientResponse& r) {
    const json::Value v = body(r);
    const json::Value* m = v.find("message");
    return m == nullptr ? r.body : std::string(m->as_string());
  }
  std::string notes() { return callback("query", R"({"path": "q:count", "args": {}})").body; }

  std::shared_ptr<RecordingUsage> usage_ = std::make_shared<RecordingUsage>();
  std::optional<LocalAppState> state_;
  std::optional<common::http::testing::TestServer> server_;
};

TEST_P(CallbacksTest, TokenIsCheckedFirst) {
  // Without a token the middleware answers before any extractor, also for a malformed body.
  struct Case {
    std::string route;
    std::vector<std::string> headers;
    std::string body;
    std::string outcome;
  };
  const std::string child = token(ComponentId::child(10001, {1, 2, 3}));
  const Case cases[] = {
      {"query", {"Quorva-Action-Callback-Token: x"}, "{", "500 InternalServerError"},
      {"audit_log", {"Quorva-Action-Callback-Token: x"}, "not json", "500 InternalServerError"},
      {"query",
       {"Quorva-Action-Callback-Token: " + token() + "x"},
       "{}",
       "500 InternalServerError"},
      {"query",
       {"Quorva-Action-Callback-Token: " + child},
       R"({"path": "q:echo", "args": {}})",
       "500 InternalServerError"},
      {"query", {}, "{", "400 BadJsonBody"},
      {"query",
       {"Authorization: Quorva nonsense"},
       R"({"path": "q:echo", "args": {}})",
       "401 BadAdminKey"},
      {"query",
       {"Quorva-Execution-Id: not-a-uuid"},
       R"({"path": "q:echo", "args": {}})",
       "500 InternalServerError"},
      {"query",
       {"Quorva-Encoded-Parent-Trace: 00-bad"},
       R"({"path": "q:echo", "args": 7})",
       "200 {\"status\":\"success\",\"value\":7.0}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(callback(c.route, c.body, c.headers)), c.outcome) << c.route << " " << c.body;
  }
  ClientRequest bare;
  bare.method = "POST";
  bare.body = "{";
  EXPECT_EQ(outcome(common::http::testing::fetch(server_->url("/api/actions/query"), bare)),
            "500 InternalServerError");
  // GET is not a callback method; create_service_token is not mounted.
  ClientRequest get;
  get.headers = {"Quorva-Action-Callback-Token: " + token()};
  EXPECT_EQ(common::http::testing::fetch(server_->url("/api/actions/query"), get).status, 405);
  EXPECT_EQ(callback("create_service_token", "{}").status, 404);
}

TEST_P(CallbacksTest, TokenAndHeaderMessages) {
  const auto token_failure = [&](std::vector<std::pair<std::string, std::string>> headers) {
    const common::http::Request r = request_with(std::move(headers));
    return catch_error([&] { (void)check_actions_token(*state_, r); }).chain;
  };
  EXPECT_EQ(token_failure({}), "Missing callback token - is the call from actions?");
  EXPECT_EQ(token_failure({{"Quorva-Action-Callback-Token", "t\x80"}}),
            "Callback token must be an ASCII string");
  const std::string garbage = token_failure({{"Quorva-Action-Callback-Token", "secret-text"}});
  EXPECT_EQ(garbage.find("secret-text"), std::string::npos) << garbage;
  const common::http::Request good = request_with({{"Quorva-Action-Callback-Token", token()}});
  EXPECT_TRUE(check_actions_token(*state_, good).component_id.is_root());

  EXPECT_EQ(catch_error([] {
              (void)get_encoded_span(request_with({{"Quorva-Encoded-Parent-Trace", "\x01"}}));
            }).message,
            "Quorva-Encoded-Parent-Trace must be a string");
  EXPECT_EQ(get_encoded_span(request_with({{"Quorva-Encoded-Parent-Trace", ""}})), "");
  EXPECT_FALSE(get_encoded_span(request_with({})).has_value());
  EXPECT_EQ(
      ExtractActionName::extract(request_with({{"Quorva-Action-Function-Name", "a:b\tc"}})).value,
      "a:b\tc");
  EXPECT_EQ(catch_error([] {
              (void)ExtractActionName::extract(
                  request_with({{"Quorva-Action-Function-Name", "caf\xc3\xa9"}}));
            }).message,
            "Quorva-Action-Function-Name must be a string");

  // A token whose component is not in the tree fails every callback.
  const std::string child = common::components::debug_string(ComponentId::child(10001, {1}));
  const common::http::Request orphan =
      request_with({{"Quorva-Action-Callback-Token", token(ComponentId::child(10001, {1}))}});
  EXPECT_EQ(
      catch_error([&] { (void)run(ExtractActionIdentity::extract(orphan, *state_)); }).message,
      "Component " + child + " not found");
}

TEST(CallbackHeaders, ExecutionContext) {
  std::shared_ptr<runtime::TestRuntime> rt = runtime::TestRuntime::make(7);
  const std::string job =
      value::DeveloperDocumentId(value::TableNumber::try_from(10002), value::InternalId{})
          .to_string();
  const std::string component =
      value::DeveloperDocumentId(value::TableNumber::try_from(10003), value::InternalId{})
          .to_string();
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string failure;  // empty: accepted
  };
  const Case refused[] = {
      {{{"Quorva-Request-Id", "r\x7f"}}, "Request id must be a string"},
      {{{"Quorva-Execution-Id", "\xff"}}, "Execution id must be a string"},
      {{{"Quorva-Root-Request", "\x02"}}, "Quorva-Root-Request must be a string"},
      {{{"Quorva-Parent-Scheduled-Job", "\x80"}}, "Parent scheduled job id must be a string"},
      {{{"Quorva-Parent-Scheduled-Job", "nope"}}, "Invalid scheduled job id"},
      {{{"Quorva-Parent-Scheduled-Job-Component-Id", "\x80"}},
       "Parent scheduled job component id must be a string"},
      // Checked also without a job id.
      {{{"Quorva-Parent-Scheduled-Job-Component-Id", "nope"}},
       "Invalid parent scheduled job component id"},
      {{{"Quorva-Request-Client-Ip", "\x80"}}, "Request client IP must be a string"},
      {{{"Quorva-Request-Client-User-Agent", "\x80"}}, "Request User-Agent must be a string"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(catch_error([&] {
                (void)ExtractExecutionContext::extract(request_with(c.headers), *rt);
              }).message,
              c.failure);
  }
  const auto context = [&](std::vector<std::pair<std::string, std::string>> headers) {
    return ExtractExecutionContext::extract(request_with(std::move(headers)), *rt).value;
  };
  // The UUID reader's own message.
  EXPECT_TRUE(catch_error([&] { (void)context({{"Quorva-Execution-Id", "x"}}); }).thrown);
  for (const char* root : {"TRUE", "1", "", "false"}) {
    EXPECT_FALSE(context({{"Quorva-Root-Request", root}}).is_root) << root;
  }
  EXPECT_TRUE(context({{"Quorva-Root-Request", "true"}}).is_root);

  const common::execution_context::ExecutionContext full = context({
      {"Quorva-Request-Id", "req-1"},
      {"Quorva-Execution-Id", "4a4d1d6b-5b2e-4d6f-9e3c-0f1a2b3c4d5e"},
      {"Quorva-Parent-Scheduled-Job", job},
      {"Quorva-Parent-Scheduled-Job-Component-Id", component},
      {"Quorva-Request-Client-Ip", std::string(300, '1')},
      {"Quorva-Request-Client-User-Agent", "agent\tx"},
  });
  EXPECT_EQ(full.request_id.to_string(), "req-1");
  EXPECT_EQ(full.execution_id.to_string(), "4a4d1d6b-5b2e-4d6f-9e3c-0f1a2b3c4d5e");
  ASSERT_TRUE(full.parent_scheduled_job.has_value());
  EXPECT_EQ(full.parent_scheduled_job->job_id.to_string(), job);
  EXPECT_EQ(common::components::serialize_to_string(full.parent_scheduled_job->component_id),
            component);
  EXPECT_EQ(full.request_metadata.ip->as_str().size(), 256u);
  EXPECT_EQ(full.request_metadata.user_agent->as_str(), "agent\tx");

  // No job: no parent, whatever the component; fresh ids differ per request.
  const auto a = context({{"Quorva-Parent-Scheduled-Job-Component-Id", component}});
  const auto b = context({});
  EXPECT_FALSE(a.parent_scheduled_job.has_value());
  EXPECT_NE(a.request_id, b.request_id);
  EXPECT_NE(a.execution_id, b.execution_id);
  EXPECT_FALSE(b.request_metadata.ip.has_value());
}

TEST_P(CallbacksTest, FunctionCallsRunAsTheCaller) {
  const std::string user = "Authorization: " + acting_user();
  EXPECT_EQ(callback("query", R"({"path": "q:whoami", "args": {}})", {user}).body,
            R"({"status":"success","value":"app|user-1"})");
  EXPECT_EQ(callback("query", R"({"path": "q:whoami", "args": {}})").body,
            R"({"status":"success","value":null})");
  // Values in the encoded format whatever the client; an array of one object is that object.
  EXPECT_EQ(callback("query", R"({"path": "q:big", "args": {}})").body,
            R"({"status":"success","value":{"n":{"$integer":"BQAAAAAAAAA="}}})");
  EXPECT_EQ(callback("query", R"({"path": "q:echo", "args": [{"a": 1}]})").body,
            callback("query", R"({"path": "q:echo", "args": {"a": 1}})").body);
  // A thrown error, and a function that does not exist, are 200 answers.
  EXPECT_EQ(
      callback("query", R"({"path": "q:nothing", "args": {}})").body,
      R"({"status":"error","errorMessage":"Could not find public function for 'q:nothing'.\n"})");
  EXPECT_EQ(callback("query", R"({"path": "q:fails", "args": {}})").body,
            R"({"status":"error","errorMessage":"Uncaught Error: with data\n",)"
            R"("errorData":{"n":{"$integer":"BQAAAAAAAAA="}},"logLines":["[LOG] before"]})");
  EXPECT_EQ(callback("mutation", R"({"path": "q:add", "args": {}})", {user}).body,
            R"({"status":"success","value":"app|user-1"})");
  EXPECT_EQ(callback("action", R"({"path": "act:greet", "args": {"a": 1}})", {user}).body,
            R"({"status":"success","value":{"a":1}})");
  EXPECT_EQ(callback("action", R"({"path": "act:fail", "args": {}})").body,
            R"({"status":"error","errorMessage":"Uncaught Error: boom\n",)"
            R"("errorData":{"n":{"$integer":"BQAAAAAAAAA="}},"logLines":["[LOG] before"]})");

  struct Refusal {
    std::string body;
    std::string outcome;
    std::string message;
  };
  const Refusal refusals[] = {
      {R"({"args": {}})", "400 MissingUdfPathOrFunctionReference",
       "Missing UDF path or function reference. One must be provided."},
      {R"({"path": "q:echo", "reference": "_reference/function/q:echo", "args": {}})",
       "400 InvalidUdfPathOrFunctionReference",
       "Both UDF path and function reference provided. Only one must be provided."},
  };
  for (const Refusal& r : refusals) {
    const ClientResponse res = callback("query", r.body);
    EXPECT_EQ(outcome(res), r.outcome) << r.body;
    EXPECT_EQ(message_of(res), r.message) << r.body;
  }
}

TEST_P(CallbacksTest, MutationIdentifierWritesOnce) {
  EXPECT_EQ(notes(), R"({"status":"success","value":0.0})");
  const std::string with_id =
      std::string(R"({"path": "q:add", "args": {}, "mutationIdentifier": )") +
      R"({"sessionId": ")" + std::string(kSession) + R"(", "requestId": 0}})";
  const ClientResponse first = callback("mutation", with_id);
  const ClientResponse again = callback("mutation", with_id);
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(notes(), R"({"status":"success","value":1.0})");
  // The next number writes; an identifier sent to a query is ignored.
  std::string next = with_id;
  next.replace(next.find("\"requestId\": 0"), 14, "\"requestId\": 1");
  EXPECT_EQ(callback("mutation", next).status, 200);
  EXPECT_EQ(notes(), R"({"status":"success","value":2.0})");
  // Without an identifier every delivery writes.
  EXPECT_EQ(callback("mutation", R"({"path": "q:add", "args": {}})").status, 200);
  EXPECT_EQ(callback("mutation", R"({"path": "q:add", "args": {}})").status, 200);
  EXPECT_EQ(notes(), R"({"status":"success","value":4.0})");

  // A session id that is no UUID, and "format", are refused before anything is written.
  EXPECT_EQ(
      outcome(callback("mutation", R"({"path": "q:add", "args": {}, )"
                                   R"("mutationIdentifier": {"sessionId": "s", "requestId": 0}})")),
      "500 InternalServerError");
  EXPECT_EQ(outcome(callback("mutation", R"({"path": "q:add", "args": {}, "format": "json"})")),
            "500 InternalServerError");
  EXPECT_EQ(outcome(callback("query", R"({"path": "q:echo", "args": {}, "format": "json"})")),
            "500 InternalServerError");
  EXPECT_EQ(notes(), R"({"status":"success","value":4.0})");
}

TEST_P(CallbacksTest, FunctionHandles) {
  const ClientResponse made = callback("create_function_handle", R"({"udfPath": "q:echo"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string handle(body(made).find("handle")->as_string());
  EXPECT_EQ(
      callback("create_function_handle", R"({"reference": "_reference/function/q:echo"})").body,
      made.body);
  // A handle decides alone, whatever path comes with it.
  EXPECT_EQ(
      callback("query", R"({"functionHandle": ")" + handle + R"(", "path": "q:whoami", "args": 3})")
          .body,
      R"({"status":"success","value":3.0})");

  struct Case {
    std::string body;
    std::string outcome;
    std::string message;
  };
  const Case cases[] = {
      {"{}", "400 InvalidUdfPath", "Missing UDF path or function reference. One must be provided."},
      {R"({"udfPath": "q:echo", "reference": "_reference/function/q:echo"})", "400 InvalidUdfPath",
       "Both UDF path and function reference provided. Only one must be provided."},
      {R"({"udfPath": "q:nothing"})", "400 FunctionHandleNotFound", "Function handle not found"},
  };
  for (const Case& c : cases) {
    const ClientResponse res = callback("create_function_handle", c.body);
    EXPECT_EQ(outcome(res), c.outcome) << c.body;
    EXPECT_EQ(message_of(res), c.message) << c.body;
  }
}

TEST_P(CallbacksTest, SchedulingAndCancel) {
  const double soon = static_cast<double>(od_->rt->unix_timestamp().seconds()) + 3600.5;
  const ClientResponse scheduled =
      callback("schedule_job", R"({"udfPath": "q:add", "udfArgs": {}, "scheduledTs": )" +
                                   std::to_string(soon) + "}");
  ASSERT_EQ(scheduled.status, 200) << scheduled.body;
  const std::string job(body(scheduled).find("jobId")->as_string());
  EXPECT_EQ(callback("cancel_job", R"({"id": ")" + job + R"("})").body, "null");

  struct Case {
    std::string route;
    std::string body;
    std::string outcome;
    std::string message;  // empty: not compared
  };
  const Case cases[] = {
      {"schedule_job", R"({"udfPath": "q:add", "udfArgs": {}, "scheduledTs": -1})",
       "400 InvalidTimestamp", "Requested scheduled_ts is invalid"},
      // A negative time is refused before the path is looked at.
      {"schedule_job", R"({"udfArgs": {}, "scheduledTs": -1})", "400 InvalidTimestamp", ""},
      {"schedule_job", R"({"udfPath": "q:add", "udfArgs": {}, "scheduledTs": 0})",
       "400 InvalidScheduledFunctionDelay", ""},
      {"schedule_job",
       R"({"udfPath": "q:add", "reference": "_reference/function/q:add", "udfArgs": {}, )"
       R"("scheduledTs": 5})",
       "400 InvalidUdfPath",
       "Both UDF path and function reference provided. Only one must be provided."},
      {"cancel_job", R"({"id": "nope"})", "400 InvalidArgument", "Invalid scheduled function ID"},
      {"cancel_job", R"({"id": ")" + job.substr(0, job.size() - 1) + R"("})", "400 InvalidArgument",
       ""},
      {"schedule_job", R"({"udfPath": "q:add", "scheduledTs": 5})", "400 BadJsonBody", ""},
      {"audit_log", R"({"body": {"any": 1}})", "400 AuditLogNotSupportedInAction",
       "Audit logging is not yet supported in actions"},
      {"audit_log", R"({"body": null})", "400 AuditLogNotSupportedInAction", ""},
  };
  for (const Case& c : cases) {
    const ClientResponse res = callback(c.route, c.body);
    EXPECT_EQ(outcome(res), c.outcome) << c.route << " " << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(message_of(res), c.message) << c.body;
    }
  }
}

TEST_P(CallbacksTest, Storage) {
  const ClientResponse upload = callback("storage_generate_upload_url", "ignored, not JSON");
  ASSERT_EQ(upload.status, 200) << upload.body;
  const std::string url(body(upload).find("url")->as_string());
  EXPECT_EQ(url.rfind("http://127.0.0.1:3210/api/storage/upload?token=", 0), 0u) << url;
  const std::string upload_token = url.substr(url.find('=') + 1);
  EXPECT_TRUE(keybroker::check_store_file_authorization(broker_, *od_->rt, upload_token,
                                                        std::chrono::seconds(60))
                  .is_root());

  // With a canonical API URL, uploads go there.
  {
    database::Transaction tx = begin();
    run(model::canonical_urls::CanonicalUrlsModel(tx).set_canonical_url(
        common::http::RequestDestination::QuorvaCloud, "https://api.quorva.test"));
    commit(std::move(tx));
  }
  const ClientResponse canonical = callback("storage_generate_upload_url", "");
  EXPECT_EQ(std::string(body(canonical).find("url")->as_string())
                .rfind("https://api.quorva.test/api/storage/upload?token=", 0),
            0u)
      << canonical.body;

  std::vector<storage::StreamItem> items;
  items.emplace_back(storage::Bytes(std::string("quorva")));
  const value::DeveloperDocumentId stored = run(state_->application.store_file(
      common::execution_context::RequestId::new_id(*od_->rt), "http://127.0.0.1:3210",
      ComponentId::root(), std::nullopt, std::nullopt, std::nullopt,
      storage::stream_of(std::move(items))));
  const std::string id_body = R"({"storageId": ")" + stored.to_string() + R"("})";

  const ClientResponse got = callback("storage_get_url", id_body);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(std::string(body(got).find("url")->as_string()).rfind("https://api.quorva.test/", 0),
            0u)
      << got.body;
  const ClientResponse meta = callback("storage_get_metadata", id_body);
  ASSERT_EQ(meta.status, 200) << meta.body;
  const json::Value m = body(meta);
  const std::string uuid(m.find("storageId")->as_string());
  EXPECT_EQ(meta.body,
            R"({"storageId":")" + uuid +
                R"(","sha256":"886698344af54fdff7f82b27c0999006ca26c4eea4cca625d72911be71d82f62",)"
                R"("size":6,"contentType":null})");
  EXPECT_EQ(uuid.size(), 36u);
  // The legacy UUID form names the same file.
  EXPECT_EQ(callback("storage_get_metadata", R"({"storageId": ")" + uuid + R"("})").body,
            meta.body);

  const std::string missing = R"({"storageId": "00000000-0000-4000-8000-000000000000"})";
  EXPECT_EQ(callback("storage_get_url", missing).body, R"({"url":null})");
  EXPECT_EQ(callback("storage_get_metadata", missing).body, "null");
  EXPECT_EQ(outcome(callback("storage_get_url", R"({"storageId": "nope"})")),
            "400 InvalidStorageId");

  EXPECT_EQ(callback("storage_delete", id_body).body, "null");
  EXPECT_EQ(callback("storage_get_metadata", id_body).body, "null");
  EXPECT_EQ(outcome(callback("storage_delete", id_body)), "400 StorageIdNotFound");
}

TEST_P(CallbacksTest, VectorSearch) {
  const std::string query =
      R"({"query": {"indexName": "docs.by_embedding", "componentId": null, "limit": 3, )"
      R"("vector": [0.1, 0.2], "expressions": null}})";
  // A table the component does not have: no matches and no traffic. The search's traffic is
  // charged to the named action; it is never counted as a call of its own.
  EXPECT_EQ(callback("vector_search", query, {"Quorva-Request-Id: unnamed"}).body,
            R"({"results":[]})");
  EXPECT_EQ(callback("vector_search", query,
                     {"Quorva-Action-Function-Name: act:run", "Quorva-Request-Id: named",
                      "Quorva-Execution-Id: 4a4d1d6b-5b2e-4d6f-9e3c-0f1a2b3c4d5e"})
                .body,
            R"({"results":[]})");
  EXPECT_TRUE(usage_->calls_of("unnamed").empty());
  EXPECT_TRUE(usage_->calls_of("named").empty());
  // The search ran, but the name is no function path.
  EXPECT_EQ(outcome(callback("vector_search", query, {"Quorva-Action-Function-Name: a:b:"})),
            "500 InternalServerError");
  EXPECT_EQ(outcome(callback("vector_search", R"({"query": {"indexName": 5}})")),
            "400 InvalidVectorQuery");
  EXPECT_EQ(outcome(callback("vector_search", R"({"q": 1})")), "400 BadJsonBody");
}

INSTANTIATE_TEST_SUITE_P(Drivers, CallbacksTest,
                         ::testing::Values(model::testing::Driver::Sqlite,
                                           model::testing::Driver::Postgres),
                         model::testing::driver_test_name);

// Run with V8_ACTION_USER_TIMEOUT_SECS=1: a token lives two seconds.
class CallbackTokenExpiry : public CallbacksTest {};

TEST_P(CallbackTokenExpiry, RefusedFromIssuePlusTwiceTheTimeout) {
  const std::string t = "Quorva-Action-Callback-Token: " + token();
  const uint64_t issued = od_->rt->unix_timestamp().seconds();
  EXPECT_EQ(callback("query", R"({"path": "q:echo", "args": 1})", {t}).status, 200);
  while (od_->rt->unix_timestamp().seconds() < issued + 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(outcome(callback("query", R"({"path": "q:echo", "args": 1})", {t})),
            "500 InternalServerError");
  const common::http::Request r = request_with({{"Quorva-Action-Callback-Token", t.substr(30)}});
  EXPECT_EQ(catch_error([&] { (void)check_actions_token(*state_, r); }).message,
            "Action callback token expired");
}

INSTANTIATE_TEST_SUITE_P(Sqlite, CallbackTokenExpiry,
                         ::testing::Values(model::testing::Driver::Sqlite),
                         model::testing::driver_test_name);

}  // namespace node_action_callbacks_test
}  // namespace
}  // namespace quorva::local_backend
