// HTTP actions through the application function runner on the real isolate pool and function
// runner: routing to the component's router module, the response relayed to the client while the
// code runs, the execution log record with its status and lines, and the ends a run can come to
// (a developer error before or after the head, a client that leaves, a missing head, a system
// error). The action side is a small scripted environment that writes through the streamer and
// the log channel the runner gives it.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "application/application_function_runner/application_function_runner.h"
#include "application/application_function_runner/http_routing.h"
#include "application/application_function_runner/tests/http_tree_test_util.h"
#include "application/audit_log_client.h"
#include "errors/testing.h"
#include "function_runner/server.h"
#include "function_runner/tests/function_runner_test_util.h"

namespace quorva::application::application_function_runner {
namespace {
namespace http_action_run_test {

using namespace std::chrono_literals;
using boost::beast::http::verb;
using errors::testing::catch_error;
using events::log_lines::LogLevel;
using function_log::FunctionExecution;
using function_log::FunctionExecutionPart;
using function_log::HttpActionStatusCode;

packed_value::ByteBuffer chunk(std::string text) {
  return packed_value::ByteBuffer(std::move(text));
}

// What the action does: console lines first, then the parts (`gap` before each), then it fails
// with `fail` or ends with `js_result` (streamed without one).
struct HttpScript {
  std::vector<std::string> lines;
  std::vector<udf::HttpActionResponsePart> parts;
  runtime::Duration gap{0};
  std::optional<errors::Error> fail;
  std::optional<errors::JsError> js_result;
};

class ScriptedHttpActions final : public isolate::ActionEnvironments {
 public:
  runtime::Future<isolate::FunctionRunOutcome> run_action(
      isolate::RunContext, isolate::ActionRequest, isolate::Payload, isolate::ConcurrencyPermit,
      std::shared_ptr<runtime::AsyncEvent>) override {
    throw errors::Error("not used");
  }
  runtime::Future<isolate::FunctionRunOutcome> run_http_action(
      isolate::RunContext ctx, isolate::HttpActionRequest request, isolate::Payload,
      isolate::ConcurrencyPermit) override {
    function_runner::HttpActionRunInputs inputs =
        request.inputs.take<function_runner::HttpActionRunInputs>();
    HttpScript s;
    {
      std::lock_guard lock(mu);
      s = script;
      seen_routed_path = inputs.routed_path;
      seen_component = inputs.route.path.component_path.to_string();
    }
    for (const std::string& text : s.lines) {
      events::log_lines::LogLine line = events::log_lines::LogLine::new_developer_log_line(
          LogLevel::Log, {text}, runtime::UnixTimestamp::from_secs(1));
      (void)inputs.log_sender.try_send(line);
    }
    for (udf::HttpActionResponsePart& part : s.parts) {
      if (s.gap.count() > 0) co_await ctx.rt->wait(s.gap);
      (void)inputs.response_streamer.send_part(std::move(part));
    }
    if (s.fail) throw errors::Error(*s.fail);
    udf::HttpActionResult result = udf::HttpActionStreamed{};
    if (s.js_result) result = *s.js_result;
    udf::HttpActionOutcome outcome = udf::HttpActionOutcome::make(
        std::nullopt, inputs.request_head,
        common::identity::InertIdentity::from_identity(common::identity::Identity::system()),
        runtime::UnixTimestamp::from_secs(1), std::move(result), std::nullopt, std::nullopt,
        sync_types::Duration::from_millis(0));
    co_return isolate::FunctionRunOutcome{isolate::Payload::of(std::move(outcome)), false};
  }

  std::mutex mu;
  HttpScript script;
  std::string seen_routed_path;
  std::string seen_component;
};

// The parts a client received, as text ("head 201", then the chunks).
std::vector<std::string> drain(udf::HttpResponseReceiver& client) {
  std::vector<std::string> out;
  while (auto part = client.try_recv()) {
    if (const auto* head = part->head()) {
      std::string h = "head " + std::to_string(head->status);
      for (const auto& [k, v] : head->headers) h += " " + k + ": " + v;
      out.push_back(std::move(h));
    } else {
      const packed_value::ByteBuffer* c = part->body_chunk();
      out.emplace_back(reinterpret_cast<const char*>(c->data()), c->size());
    }
  }
  return out;
}

class HttpActionRunTest : public testing::HttpTreeFixture<function_runner::testing::RunnerFixture> {
 protected:
  void SetUp() override {
    HttpTreeFixture::SetUp();
    isolate::Environments envs;
    envs.action = actions_;
    http_ = make_runner(std::move(envs));
    function_log_.emplace(od_->rt);
    app_ = ApplicationFunctionRunner::create(
        od_->rt, *od_->db, keybroker::KeyBroker("quorva-test", keybroker::Secret({})), http_,
        std::make_shared<node_executor::UnavailableNodeActions>(), nullptr, store_, nullptr,
        *function_log_, std::make_shared<InMemoryAuditLogClient>(), {},
        std::make_shared<cache::QueryCache>());
    http_->set_action_callbacks(app_);
  }
  void TearDown() override {
    app_.reset();
    auto handles = http_->core()->isolate_client().worker_handles();
    http_.reset();
    run(handles->join_all());
    HttpTreeFixture::TearDown();
  }

  void script(HttpScript s) {
    std::lock_guard lock(actions_->mu);
    actions_->script = std::move(s);
  }

  runtime::Future<udf::HttpActionResult> send(verb method, const std::string& path,
                                              udf::HttpResponseSender to_client) {
    udf::HttpActionRequest request{
        udf::HttpActionRequestHead{{}, *url::Url::parse("http://127.0.0.1:3211" + path), method},
        std::nullopt};
    return app_->run_http_action(
        common::execution_context::RequestContext{
            common::execution_context::RequestId::from_str("quorva-request"), {}},
        std::move(request), udf::HttpActionResponseStreamer(std::move(to_client)),
        common::identity::Identity::system(),
        common::functions::FunctionCaller(common::functions::FunctionCaller::HttpEndpoint{}));
  }

  // The one completion the run recorded (fails the test when another count was recorded).
  FunctionExecution completion() {
    auto [parts, cursor] = run(function_log_->stream(0));
    (void)cursor;
    EXPECT_EQ(parts.size(), 1u);
    return parts.at(0);
  }
  // Nothing was recorded within a short wait.
  bool nothing_logged() {
    try {
      (void)run(
          runtime::with_timeout(*od_->rt, "function log", 200ms, function_log_->stream_parts(0)));
      return false;
    } catch (const errors::Error&) {
      return true;
    }
  }
  // The system lines: "<level> <code> <message>".
  static std::vector<std::string> system_lines(const events::log_lines::LogLines& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines.lines()) {
      const events::log_lines::LogLineStructured* s = l.structured();
      if (s == nullptr || !s->system_metadata) continue;
      out.push_back(std::string(events::log_lines::to_string(s->level)) + " " +
                    s->system_metadata->code + " " + s->messages->front());
    }
    return out;
  }
  static std::vector<std::string> texts(const events::log_lines::LogLines& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines.lines()) {
      for (std::string& t : l.to_pretty_strings()) out.push_back(std::move(t));
    }
    return out;
  }

  std::shared_ptr<ScriptedHttpActions> actions_ = std::make_shared<ScriptedHttpActions>();
  std::shared_ptr<function_runner::InProcessFunctionRunner> http_;
  std::optional<FunctionExecutionLog> function_log_;
  std::shared_ptr<ApplicationFunctionRunner> app_;
};

TEST_P(HttpActionRunTest, WithoutRoutesEveryRequestGetsThePlainTextAnswer) {
  auto [sender, client] = udf::http_response_channel();
  udf::HttpActionResult r = run(send(verb::post, "/anything", std::move(sender)));
  EXPECT_TRUE(std::holds_alternative<udf::HttpActionStreamed>(r));
  EXPECT_EQ(drain(client), (std::vector<std::string>{
                               "head 404 content-type: text/plain; charset=utf-8",
                               "This Quorva deployment does not have HTTP actions enabled."}));
  EXPECT_TRUE(nothing_logged());
}

TEST_P(HttpActionRunTest, ForwardsTheResponseAndLogsItsStatusAndLines) {
  (void)build({std::vector<std::string>{"GET /hello"}});
  script({{"first", "second"},
          {udf::HttpActionResponseHead{201, {{"x-app", "1"}}}, chunk("hello "), chunk("world")},
          1ms});
  auto [sender, client] = udf::http_response_channel();
  udf::HttpActionResult r = run(send(verb::get, "/hello", std::move(sender)));
  EXPECT_TRUE(std::holds_alternative<udf::HttpActionStreamed>(r));
  EXPECT_EQ(drain(client), (std::vector<std::string>{"head 201 x-app: 1", "hello ", "world"}));
  EXPECT_TRUE(client.is_finished());

  FunctionExecution e = completion();
  EXPECT_EQ(e.udf_type, UdfType::HttpAction);
  ASSERT_NE(e.params.http(), nullptr);
  EXPECT_EQ(std::get<HttpActionStatusCode>(e.params.http()->result).code, 201);
  EXPECT_EQ(texts(e.log_lines), (std::vector<std::string>{"[LOG] first", "[LOG] second"}));
  // Each line also came as progress while the action ran, before the completion.
  auto [parts, cursor] = run(function_log_->stream_parts(0));
  (void)cursor;
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<function_log::FunctionExecutionProgress>(parts[0]));
  EXPECT_TRUE(std::holds_alternative<function_log::FunctionExecutionProgress>(parts[1]));
  EXPECT_TRUE(std::holds_alternative<FunctionExecution>(parts[2]));
}

TEST_P(HttpActionRunTest, TheRouterModuleOfTheMountedComponentSeesTheRestOfThePath) {
  (void)build(
      {std::vector<std::string>{"GET /api/*"}, {{"/api/c/", "c"}}, {}, {{"c", {"GET /x"}}}});
  script({{}, {udf::HttpActionResponseHead{200, {}}}});
  auto [sender, client] = udf::http_response_channel();
  (void)run(send(verb::get, "/api/c/x", std::move(sender)));
  EXPECT_EQ(actions_->seen_component, "c");
  EXPECT_EQ(actions_->seen_routed_path, "/x");
  auto [sender2, client2] = udf::http_response_channel();
  (void)run(send(verb::head, "/api/d/x", std::move(sender2)));
  EXPECT_EQ(actions_->seen_component, "");
  EXPECT_EQ(actions_->seen_routed_path, "/api/d/x");
}

TEST_P(HttpActionRunTest, ADeveloperErrorAfterTheHeadKeepsTheStatusAndIsRecordedAsALine) {
  (void)build({std::vector<std::string>{"GET /*"}});
  script({{},
          {udf::HttpActionResponseHead{200, {}}, chunk("partial")},
          {},
          errors::Error(errors::ErrorMetadata::bad_request("BadThing", "went wrong"))});
  auto [sender, client] = udf::http_response_channel();
  udf::HttpActionResult r = run(send(verb::get, "/a", std::move(sender)));
  EXPECT_TRUE(std::holds_alternative<udf::HttpActionStreamed>(r));
  EXPECT_EQ(drain(client), (std::vector<std::string>{"head 200", "partial"}));
  FunctionExecution e = completion();
  EXPECT_EQ(std::get<HttpActionStatusCode>(e.params.http()->result).code, 200);
  EXPECT_EQ(system_lines(e.log_lines),
            (std::vector<std::string>{"WARN error:httpAction went wrong\n"}));
}

TEST_P(HttpActionRunTest, ADeveloperErrorBeforeTheHeadIsTheResult) {
  (void)build({std::vector<std::string>{"GET /*"}});
  HttpScript s;
  s.fail = errors::Error(errors::ErrorMetadata::bad_request("BadThing", "went wrong"));
  script(std::move(s));
  auto [sender, client] = udf::http_response_channel();
  udf::HttpActionResult r = run(send(verb::get, "/a", std::move(sender)));
  ASSERT_TRUE(std::holds_alternative<errors::JsError>(r));
  EXPECT_EQ(std::get<errors::JsError>(r).message, "went wrong");
  EXPECT_TRUE(drain(client).empty());
  FunctionExecution e = completion();
  ASSERT_TRUE(std::holds_alternative<errors::JsError>(e.params.http()->result));
  EXPECT_TRUE(e.log_lines.empty());
}

TEST_P(HttpActionRunTest, AClientGoneAfterTheHeadEndsTheRunAsADisconnect) {
  (void)build({std::vector<std::string>{"GET /*"}});
  script({{}, {udf::HttpActionResponseHead{200, {}}, chunk("a"), chunk("b"), chunk("c")}, 300ms});
  auto [sender, client] = udf::http_response_channel();
  auto reader =
      od_->rt->spawn("client", [rx = std::move(client)]() mutable -> runtime::Future<void> {
        // The client reads the head and leaves.
        (void)co_await rx.recv();
      });
  udf::HttpActionResult r = run(send(verb::get, "/a", std::move(sender)));
  run(reader->join());
  // The client has its status: the run reports success.
  EXPECT_TRUE(std::holds_alternative<udf::HttpActionStreamed>(r));
  FunctionExecution e = completion();
  EXPECT_EQ(std::get<HttpActionStatusCode>(e.params.http()->result).code, 200);
  EXPECT_EQ(
      system_lines(e.log_lines),
      (std::vector<std::string>{"INFO info:httpActionClientDisconnect Client disconnected\n"}));
  // Logged under the request's own route: the run has no matched one to report.
  EXPECT_EQ(e.params.http()->route.path(), "/a");
}

TEST_P(HttpActionRunTest, ARunThatEndsWithoutAHeadFailsAndIsNotLogged) {
  (void)build({std::vector<std::string>{"GET /*"}});
  script({});
  auto [sender, client] = udf::http_response_channel();
  EXPECT_EQ(catch_error([&] { (void)run(send(verb::get, "/a", std::move(sender))); }).message,
            "Result should be populated for successfully completed HTTP action");
  EXPECT_TRUE(nothing_logged());
}

TEST_P(HttpActionRunTest, ASystemErrorFailsTheRunAndIsLoggedAsOne) {
  (void)build({std::vector<std::string>{"GET /*"}});
  HttpScript s;
  s.lines = {"before"};
  s.fail = errors::Error("isolate lost");
  script(std::move(s));
  auto [sender, client] = udf::http_response_channel();
  EXPECT_NE(catch_error([&] {
              (void)run(send(verb::get, "/a", std::move(sender)));
            }).message.find("isolate lost"),
            std::string::npos);
  FunctionExecution e = completion();
  EXPECT_TRUE(e.params.has_error());
  EXPECT_EQ(texts(e.log_lines), (std::vector<std::string>{"[LOG] before"}));
}

INSTANTIATE_TEST_SUITE_P(Sqlite, HttpActionRunTest,
                         ::testing::Values(model::testing::Driver::Sqlite));

}  // namespace http_action_run_test
}  // namespace
}  // namespace quorva::application::application_function_runner
