// The relay of a streamed HTTP action response: parts reach the caller's streamer in order and
// before the result, a client that goes away ends the call at once, and the identity the action
// sees depends on the component its route is in. The action side here is a small scripted
// environment on the real pool that writes through the streamer the runner gave it.
#include <atomic>
#include <chrono>

#include "errors/testing.h"
#include "function_runner/tests/function_runner_test_util.h"

namespace quorva::function_runner {
namespace {
namespace http_relay_test {

using namespace std::chrono_literals;
using common::functions::UdfType;
using errors::testing::catch_error;

// Writes a head and two chunks, then waits `linger` before it ends (the client may leave
// meanwhile). Records whether the action saw an identity.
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
    HttpActionRunInputs inputs = request.inputs.take<HttpActionRunInputs>();
    saw_identity = inputs.identity.has_value();
    (void)inputs.response_streamer.send_part(udf::HttpActionResponseHead{201, {{"x-app", "1"}}});
    (void)inputs.response_streamer.send_part(packed_value::ByteBuffer(std::string("hello ")));
    co_await ctx.rt->wait(linger);
    (void)inputs.response_streamer.send_part(packed_value::ByteBuffer(std::string("world")));
    finished = true;
    udf::HttpActionOutcome outcome = udf::HttpActionOutcome::make(
        std::nullopt, inputs.request_head,
        common::identity::InertIdentity::from_identity(common::identity::Identity::system()),
        runtime::UnixTimestamp::from_secs(1), udf::HttpActionStreamed{}, std::nullopt, std::nullopt,
        sync_types::Duration::from_millis(0));
    co_return isolate::FunctionRunOutcome{isolate::Payload::of(std::move(outcome)), false};
  }
  runtime::Duration linger = runtime::Duration(0);
  std::atomic<bool> saw_identity{false};
  std::atomic<bool> finished{false};
};

class HttpRelayTest : public testing::RunnerFixture {
 protected:
  void SetUp() override {
    RunnerFixture::SetUp();
    isolate::Environments envs;
    envs.action = actions_;
    http_ = make_runner(std::move(envs));
    http_->set_action_callbacks(callbacks_);
  }
  void TearDown() override {
    auto handles = http_->core()->isolate_client().worker_handles();
    http_.reset();
    run(handles->join_all());
    RunnerFixture::TearDown();
  }

  RunFunctionArgs http_args(udf::HttpResponseSender sender,
                            common::components::ComponentId component,
                            common::identity::Identity identity) {
    RunFunctionArgs a = args(UdfType::HttpAction, od_->db->now_ts_for_reads(), std::nullopt);
    a.identity = std::move(identity);
    a.log_sender.emplace(runtime::unbounded_channel<events::log_lines::LogLine>().first);
    udf::HttpActionRequestHead head{
        {}, *url::Url::parse("http://127.0.0.1:3211/hello"), boost::beast::http::verb::get};
    a.http_metadata.emplace(HttpActionMetadata{
        udf::HttpActionResponseStreamer(std::move(sender)),
        udf::ValidatedHttpPath{
            common::components::ResolvedComponentFunctionPath{
                component, sync_types::CanonicalizedUdfPath::from_str("http.js:default"),
                common::components::ComponentPath::root()},
            std::nullopt},
        std::move(head), "/hello", std::nullopt});
    return a;
  }

  std::shared_ptr<ScriptedHttpActions> actions_ = std::make_shared<ScriptedHttpActions>();
  std::shared_ptr<InProcessFunctionRunner> http_;
};

TEST_P(HttpRelayTest, EveryPartReachesTheCallerBeforeTheResult) {
  actions_->linger = 100ms;
  auto [sender, receiver] = udf::http_response_channel();
  FunctionRunResult r =
      run(http_->run_function(http_args(std::move(sender), common::components::ComponentId::root(),
                                        common::identity::Identity::system())));
  EXPECT_EQ(r.outcome.kind(), UdfType::HttpAction);
  EXPECT_FALSE(r.transaction);
  // All three parts are queued for the client by the time the result is back, in order.
  std::vector<std::string> seen;
  while (auto part = receiver.try_recv()) {
    if (const auto* head = part->head()) {
      seen.push_back("head " + std::to_string(head->status));
    } else {
      const packed_value::ByteBuffer* chunk = part->body_chunk();
      seen.emplace_back(reinterpret_cast<const char*>(chunk->data()), chunk->size());
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"head 201", "hello ", "world"}));
  EXPECT_TRUE(actions_->saw_identity);
}

TEST_P(HttpRelayTest, AClientThatLeavesEndsTheCallWithoutWaitingForTheAction) {
  actions_->linger = 3s;
  auto [sender, receiver] = udf::http_response_channel();
  auto started = std::chrono::steady_clock::now();
  auto reader =
      od_->rt->spawn("client", [rx = std::move(receiver)]() mutable -> runtime::Future<void> {
        // The client reads the head and leaves.
        (void)co_await rx.recv();
      });
  auto caught = catch_error([&] {
    (void)run(
        http_->run_function(http_args(std::move(sender), common::components::ComponentId::root(),
                                      common::identity::Identity::system())));
  });
  run(reader->join());
  EXPECT_EQ(caught.tag, "ClientDisconnected");
  EXPECT_EQ(caught.message, "Client disconnected");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
  EXPECT_FALSE(actions_->finished);
}

TEST_P(HttpRelayTest, ARouteOutsideTheRootRunsWithoutTheCallersIdentity) {
  auto [sender, receiver] = udf::http_response_channel();
  (void)run(http_->run_function(http_args(std::move(sender),
                                          common::components::ComponentId::child(7, {1}),
                                          common::identity::Identity::system())));
  EXPECT_FALSE(actions_->saw_identity);
  (void)receiver;
}

INSTANTIATE_TEST_SUITE_P(Sqlite, HttpRelayTest, ::testing::Values(model::testing::Driver::Sqlite));

}  // namespace http_relay_test
}  // namespace
}  // namespace quorva::function_runner
