// HTTP actions end to end on a real isolate pool: a router bundled with our server library,
// pushed into a whole database, run from the request to the outcome while the test reads the
// response part by part and feeds the request body chunk by chunk.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "isolate/client.h"
#include "isolate/environment/action/action_environment.h"
#include "isolate/environment/action/http_streaming.h"
#include "isolate/environment/action/tests/http_app_bundle.h"
#include "isolate/environment/udf/tests/udf_test_fixture.h"
#include "isolate/isolate_worker.h"
#include "isolate/testing/script_environment.h"

namespace quorva::isolate::action {
namespace {
namespace http_action_run_test {

using common::components::ComponentId;
using events::log_lines::LogLine;
using model::config::ModuleConfig;

const bool kUtc = isolate::testing::kUtcBeforeThreads;

using ::quorva::isolate::testing::http_app_bundle;

// One HTTP action request in flight: its response and log lines as they come.
struct Call {
  std::shared_ptr<runtime::AsyncEvent> done = runtime::AsyncEvent::make();
  std::optional<udf::HttpResponseReceiver> response;
  std::optional<runtime::BoundedReceiver<LogLine>> log;
  std::optional<runtime::BoundedSender<udf::HttpBodyItem>> body;
  std::optional<FunctionRunOutcome> outcome;
  std::optional<errors::Error> failure;
  std::unique_ptr<runtime::SpawnHandle> task;
  std::vector<std::string> lines;

  // The next response part within `wait`, none when none came.
  std::optional<udf::HttpActionResponsePart> next_part(
      std::chrono::milliseconds wait = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::optional<udf::HttpActionResponsePart> part = response->try_recv()) return part;
      if (done->is_set() && response->try_recv() == std::nullopt) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::nullopt;
  }
  static std::string text(const udf::HttpActionResponsePart& part) {
    const packed_value::ByteBuffer* chunk = part.body_chunk();
    return chunk ? std::string(reinterpret_cast<const char*>(chunk->data()), chunk->size()) : "";
  }
  void send_body(std::string bytes) {
    udf::HttpBodyItem item(packed_value::ByteBuffer(std::move(bytes)));
    ASSERT_EQ(body->try_send(item), runtime::TrySendStatus::Sent);
  }
  std::vector<std::string> codes;
};

class HttpActionRunTest : public isolate::testing::UdfRunFixture {
 protected:
  void SetUp() override {
    initialize_v8();
    model::testing::StoreTest::SetUp();
    store_ = storage::LocalDirStorage::for_use_case(od_->rt, storage_dir_.path(),
                                                    storage::StorageUseCase::Modules);
    Environments envs;
    envs.udf = make_udf_environments();
    envs.action = make_action_environments();
    IsolateConfig config{"ostrel", std::nullopt, ConcurrencyLimiter::unlimited(od_->rt), envs};
    client_.emplace(IsolateClient::create(od_->rt, 100, 2,
                                          FunctionRunnerIsolateWorker(od_->rt, std::move(config))));
    set_udf_config(runtime::UnixTimestamp::from_secs(1700000000));
    std::vector<ModuleConfig> modules{
        ModuleConfig{sync_types::ModulePath::from_str("http.js"),
                     model::modules::ModuleSource(http_app_bundle("http.js")),
                     http_app_bundle("http.js.map"), common::functions::ModuleEnvironment::Isolate},
        isolate::testing::module("not_router.js", "export default { isRouter: 'yes' };"),
        isolate::testing::module("trace_router.js",
                        "export default { isRouter: true, lookup: (path, method) =>"
                        " method === 'PROPFIND' ? [null, 'TRACE', '/x'] : null,"
                        " runRequest: async () => '{}' };"),
    };
    push(std::move(modules), {});
  }

  // Starts `method` `path` on the router of `module`; with `with_body` the test feeds the body.
  std::unique_ptr<Call> start(boost::beast::http::verb method, std::string target,
                              bool with_body = false, std::string module = "http.js",
                              udf::HttpHeaders headers = {}, std::string method_text = {}) {
    auto call = std::make_unique<Call>();
    auto [response_tx, response_rx] = udf::http_response_channel();
    call->response.emplace(std::move(response_rx));
    auto [log_tx, log_rx] = runtime::bounded_channel<LogLine>(1000);
    call->log.emplace(std::move(log_rx));
    std::optional<runtime::BoundedReceiver<udf::HttpBodyItem>> body;
    if (with_body) {
      auto [body_tx, body_rx] = runtime::bounded_channel<udf::HttpBodyItem>(64);
      call->body.emplace(std::move(body_tx));
      body.emplace(std::move(body_rx));
    }
    const std::optional<url::Url> url = url::Url::parse("https://app.quorva.test" + target);
    EXPECT_TRUE(url.has_value()) << target;
    const std::string routed_path(url->path());
    udf::ValidatedHttpPath route{
        common::components::ResolvedComponentFunctionPath{
            ComponentId::root(), sync_types::CanonicalizedUdfPath::from_str(module),
            common::components::ComponentPath::root()},
        semver::Version::parse("1.0.0")};
    HttpActionRunInputs inputs{
        route,
        udf::HttpActionRequestHead{std::move(headers), *url, method, std::move(method_text)},
        common::identity::Identity::system(),
        nullptr,
        nullptr,
        std::move(log_tx),
        udf::HttpActionResponseStreamer(std::move(response_tx)),
        begin(),
        common::execution_context::ExecutionContext::new_context(
            *od_->rt, common::execution_context::RequestId::from_str("quorva-test"), {},
            common::functions::FunctionCaller::HttpEndpoint{}),
        routed_path,
        std::move(body),
        {},
        nullptr,
        nullptr};
    HttpActionRequest request{route.path.for_logging(), Payload::of(std::move(inputs))};
    UdfEnvironmentData data{std::make_shared<model::config::UncachedModuleLoader>(store_), nullptr,
                            DeploymentMetadata{"quorva-test", std::nullopt, "s16"}, nullptr,
                            std::nullopt, {}};
    Call* raw = call.get();
    call->task = od_->rt->spawn("http_action",
                                [this, raw, request = std::move(request),
                                 data = std::move(data)]() mutable -> runtime::Future<void> {
                                  try {
                                    HttpActionRequest r = std::move(request);
                                    Payload d = Payload::of(std::move(data));
                                    raw->outcome.emplace(co_await client_->execute_http_action(
                                        std::move(r), std::move(d), "app"));
                                  } catch (...) {
                                    raw->failure.emplace(errors::current_exception_as_error());
                                  }
                                  raw->done->set();
                                });
    return call;
  }

  // Waits for the run's end and collects its log lines; the outcome of a run that did not fail.
  udf::HttpActionOutcome finish(Call& call) {
    run(call.done->wait());
    while (std::optional<LogLine> line = call.log->try_recv()) {
      for (const std::string& s : line->to_pretty_strings()) call.lines.push_back(s);
      if (const auto* structured = line->structured(); structured && structured->system_metadata)
        call.codes.push_back(structured->system_metadata->code);
    }
    if (call.failure) {
      ADD_FAILURE() << "the run failed: " << call.failure->chain();
      throw *call.failure;
    }
    return call.outcome->outcome.take<udf::HttpActionOutcome>();
  }

  // The whole response: "{status} {headers}|{body}".
  static std::string read_all(Call& call) {
    std::string out;
    while (std::optional<udf::HttpActionResponsePart> part = call.next_part()) {
      if (const auto* head = part->head()) {
        out += std::to_string(head->status);
        for (const auto& [name, value] : head->headers) out += " " + name + "=" + value;
        out += "|";
      } else {
        out += Call::text(*part);
      }
    }
    return out;
  }
};

using boost::beast::http::verb;

TEST_P(HttpActionRunTest, RoutesAnswersAndUnmatchedPaths) {
  struct Case {
    verb method;
    std::string target;
    std::string response;
    std::string route;
  };
  const Case cases[] = {
      {verb::get, "/hello?name=quorva",
       "201 x-app=app content-type=text/plain;charset=UTF-8 content-length=12|hello quorva",
       "GET /hello"},
      // HEAD takes the GET route and is recorded as GET.
      {verb::head, "/hello?name=head",
       "201 x-app=app content-type=text/plain;charset=UTF-8 content-length=10|hello head",
       "GET /hello"},
      // No route: the 404 text, the script's handler not called, the route derived from the head.
      {verb::get, "/nope", "404 content-type=text/plain; charset=utf-8|No matching routes found",
       "GET /nope"},
      {verb::put, "/hello", "404 content-type=text/plain; charset=utf-8|No matching routes found",
       "PUT /hello"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Call> call = start(c.method, c.target, false, "http.js", {{"X-App", "app"}});
    EXPECT_EQ(read_all(*call), c.response) << c.target;
    udf::HttpActionOutcome outcome = finish(*call);
    EXPECT_FALSE(outcome.is_error()) << c.target;
    EXPECT_EQ(outcome.route.to_string(), c.route) << c.target;
    EXPECT_EQ(outcome.route.matched(), c.response.starts_with("201")) << c.target;
  }
}

TEST_P(HttpActionRunTest, FailuresBeforeTheResponseAreTheResult) {
  struct Case {
    std::string module;
    std::string target;
    std::string error;
  };
  const Case cases[] = {
      {"http.js", "/fail", "the handler failed"},
      {"not_router.js", "/x", "The default export of `quorva/http.js` is not a Router."},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Call> call = start(verb::get, c.target, false, c.module);
    EXPECT_FALSE(call->next_part().has_value()) << c.module;
    udf::HttpActionOutcome outcome = finish(*call);
    ASSERT_TRUE(outcome.is_error()) << c.module;
    EXPECT_NE(std::get<errors::JsError>(outcome.result).message.find(c.error), std::string::npos)
        << std::get<errors::JsError>(outcome.result).message;
  }
  // A route the router reports with a method that cannot be routed fails the run. The router
  // answers only an extension method's own text: `lookup` is given it, not a placeholder.
  std::unique_ptr<Call> trace =
      start(verb::unknown, "/x", false, "trace_router.js", {}, "PROPFIND");
  run(trace->done->wait());
  ASSERT_TRUE(trace->failure.has_value());
  EXPECT_NE(trace->failure->chain().find("Expected routable HTTP method"), std::string::npos)
      << trace->failure->chain();
}

TEST_P(HttpActionRunTest, TheRequestBodyStreamsInAndTheResponseOutBeforeTheirEnds) {
  std::unique_ptr<Call> call = start(verb::post, "/echo", true);
  call->send_body("first ");
  std::optional<udf::HttpActionResponsePart> head = call->next_part();
  ASSERT_TRUE(head && head->is_head());
  // Each chunk comes back before the next one is sent: nothing waits for the whole body.
  for (const char* chunk : {"first ", "second ", "third"}) {
    if (std::string(chunk) != "first ") call->send_body(chunk);
    std::optional<udf::HttpActionResponsePart> part = call->next_part();
    ASSERT_TRUE(part && part->body_chunk()) << chunk;
    std::string upper(chunk);
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(Call::text(*part), upper);
    EXPECT_FALSE(call->done->is_set());
  }
  call->body.reset();
  EXPECT_FALSE(call->next_part().has_value());
  EXPECT_FALSE(finish(*call).is_error());
}

TEST_P(HttpActionRunTest, TheBodyIsCutAtTwentyMebibytesWithOneErrorLine) {
  struct Case {
    uint64_t size;
    uint64_t received;
    size_t lines;
  };
  for (const Case& c : {Case{kHttpResponseBodyLimit, kHttpResponseBodyLimit, 0},
                        Case{kHttpResponseBodyLimit + 1, kHttpResponseBodyLimit, 1}}) {
    std::unique_ptr<Call> call =
        start(verb::get, "/bytes/?size=" + std::to_string(c.size) + "&chunk=1048576");
    uint64_t received = 0;
    while (std::optional<udf::HttpActionResponsePart> part = call->next_part()) {
      if (part->body_chunk()) received += part->body_chunk()->size();
    }
    EXPECT_EQ(received, c.received);
    EXPECT_FALSE(finish(*call).is_error());
    EXPECT_EQ(std::count(call->codes.begin(), call->codes.end(), "error:httpAction"), c.lines);
    if (c.lines == 1) {
      EXPECT_TRUE(std::any_of(call->lines.begin(), call->lines.end(), [](const std::string& l) {
        return l.find("HttpResponseTooLarge: HTTP actions support responses up to 20 MiB") !=
               std::string::npos;
      }));
    }
  }
}

TEST_P(HttpActionRunTest, AClientThatGoesAwayFiresTheRequestSignal) {
  std::unique_ptr<Call> call = start(verb::get, "/wait");
  std::optional<udf::HttpActionResponsePart> head = call->next_part();
  ASSERT_TRUE(head && head->is_head());
  std::optional<udf::HttpActionResponsePart> first = call->next_part();
  ASSERT_TRUE(first && first->body_chunk());
  EXPECT_EQ(Call::text(*first), "first");
  // The script waits on its signal: nothing more comes while the client reads.
  EXPECT_FALSE(call->next_part(std::chrono::milliseconds(300)).has_value());
  EXPECT_FALSE(call->done->is_set());
  call->response.reset();
  udf::HttpActionOutcome outcome = finish(*call);
  EXPECT_FALSE(outcome.is_error());
  EXPECT_TRUE(std::any_of(call->lines.begin(), call->lines.end(), [](const std::string& l) {
    return l.find("request aborted") != std::string::npos;
  })) << ::testing::PrintToString(call->lines);
}

TEST_P(HttpActionRunTest, AFailingResponseBodyEndsTheResponseAndTheRunAtOnce) {
  // Failing after the head went out: the client keeps what it got, the error is the run's one
  // error line. Failing before the host took the response: the error is the result.
  struct Case {
    std::string target;
    std::string response;
    bool streamed;
  };
  const Case cases[] = {
      {"/broken?wait=200", "200|first", true},
      {"/broken?wait=0", "", false},
  };
  for (const Case& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    std::unique_ptr<Call> call = start(verb::get, c.target);
    EXPECT_EQ(read_all(*call), c.response) << c.target;
    udf::HttpActionOutcome outcome = finish(*call);
    // Well within the run's time limit: nothing waited for a chunk that never comes.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << c.target;
    const std::string error = "Uncaught Error: the body failed";
    if (c.streamed) {
      EXPECT_FALSE(outcome.is_error()) << c.target;
      EXPECT_EQ(std::count(call->codes.begin(), call->codes.end(), "error:httpAction"), 1);
      EXPECT_TRUE(std::any_of(call->lines.begin(), call->lines.end(), [&](const std::string& l) {
        return l.find(error) != std::string::npos;
      })) << ::testing::PrintToString(call->lines);
    } else {
      ASSERT_TRUE(outcome.is_error()) << c.target;
      EXPECT_EQ(std::get<errors::JsError>(outcome.result).message, error);
    }
  }
}

// Run with a user time limit of one second (V8_ACTION_USER_TIMEOUT_SECS=1).
TEST_P(HttpActionRunTest, UserTimeLimitBeforeAndAfterTheHead) {
  const std::string timed_out = "Function execution timed out (maximum duration: 1s)";
  // Before the script answered: the termination is the result, nothing reached the client.
  std::unique_ptr<Call> before = start(verb::get, "/spin?when=before");
  EXPECT_EQ(read_all(*before), "");
  udf::HttpActionOutcome failed = finish(*before);
  ASSERT_TRUE(failed.is_error());
  EXPECT_EQ(std::get<errors::JsError>(failed.result).message, timed_out);
  EXPECT_TRUE(before->codes.empty()) << ::testing::PrintToString(before->codes);
  // After the head: the client keeps what it got, the termination is one error line.
  std::unique_ptr<Call> after = start(verb::get, "/spin?when=after");
  EXPECT_EQ(read_all(*after), "200|first");
  udf::HttpActionOutcome streamed = finish(*after);
  EXPECT_FALSE(streamed.is_error());
  EXPECT_EQ(std::count(after->codes.begin(), after->codes.end(), "error:httpAction"), 1);
  EXPECT_TRUE(std::any_of(after->lines.begin(), after->lines.end(), [&](const std::string& l) {
    return l.find(timed_out) != std::string::npos;
  })) << ::testing::PrintToString(after->lines);
}

INSTANTIATE_TEST_SUITE_P(Drivers, HttpActionRunTest,
                         ::testing::Values(model::testing::Driver::Sqlite),
                         model::testing::driver_test_name);

}  // namespace http_action_run_test
}  // namespace
}  // namespace quorva::isolate::action
