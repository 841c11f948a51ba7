// The task that carries an HTTP action's response parts to the client: order, status and body
// digest, a client that leaves mid-response, and parts the client's streamer refuses.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "application/application_function_runner/http_routing.h"
#include "common/runtime/task_manager.h"
#include "common/runtime/task_names.h"
#include "runtime/testing.h"

namespace quorva::application::application_function_runner {
namespace {
namespace http_forwarding_test {

using namespace std::chrono_literals;
using runtime::Future;
using runtime::TestRuntime;
using udf::HttpActionResponseHead;
using udf::HttpActionResponsePart;
using udf::HttpActionResponseStreamer;

packed_value::ByteBuffer chunk(std::string text) {
  return packed_value::ByteBuffer(std::move(text));
}

std::string describe(const HttpActionResponsePart& part) {
  if (const auto* head = part.head()) return "head " + std::to_string(head->status);
  const packed_value::ByteBuffer* c = part.body_chunk();
  return std::string(reinterpret_cast<const char*>(c->data()), c->size());
}

value::Sha256Digest digest_of(std::string_view body) { return value::Sha256::hash(body); }

// The producer side of a run (the streamer the running code writes through), the client's
// receiving end, and the forwarding task between them.
struct Relay {
  explicit Relay(TestRuntime& rt) {
    auto [inner_tx, inner_rx] = udf::http_response_channel();
    auto [client_tx, client_rx] = udf::http_response_channel();
    producer.emplace(std::move(inner_tx));
    client.emplace(std::move(client_rx));
    task.emplace(runtime::executor_spawn<ForwardedHttpResponse>(
        rt.executor(), runtime::task_names::kHttpActionResponseStreamer,
        forward_http_action_stream(std::move(inner_rx),
                                   HttpActionResponseStreamer(std::move(client_tx)), rt.rng())));
  }
  std::vector<std::string> received() {
    std::vector<std::string> out;
    while (auto part = client->try_recv()) out.push_back(describe(*part));
    return out;
  }

  std::optional<HttpActionResponseStreamer> producer;
  std::optional<udf::HttpResponseReceiver> client;
  std::optional<runtime::JoinHandle<ForwardedHttpResponse>> task;
};

TEST(HttpForwardingTest, CarriesTheHeadAndChunksInOrderWithTheirDigest) {
  auto rt = TestRuntime::make();
  Relay relay(*rt);
  ForwardedHttpResponse out = rt->block_on([&]() -> Future<ForwardedHttpResponse> {
    EXPECT_FALSE(relay.producer->send_part(HttpActionResponseHead{201, {{"x-app", "1"}}}));
    EXPECT_FALSE(relay.producer->send_part(chunk("hello ")));
    co_await rt->wait(1ms);
    EXPECT_FALSE(relay.producer->send_part(chunk("world")));
    (void)std::move(*relay.producer).complete();
    co_return co_await relay.task->join();
  }());
  EXPECT_EQ(out.status, 201);
  EXPECT_EQ(out.body_digest, digest_of("hello world"));
  EXPECT_EQ(relay.received(), (std::vector<std::string>{"head 201", "hello ", "world"}));
  // The client's stream has ended.
  EXPECT_TRUE(relay.client->is_finished());
}

TEST(HttpForwardingTest, ARunThatSendsNothingHasNoStatusAndAnEmptyBody) {
  auto rt = TestRuntime::make();
  Relay relay(*rt);
  relay.producer.reset();
  ForwardedHttpResponse out = rt->block_on(relay.task->join());
  EXPECT_EQ(out.status, std::nullopt);
  EXPECT_EQ(out.body_digest, digest_of(""));
  EXPECT_TRUE(relay.received().empty());
}

TEST(HttpForwardingTest, AClientGoneAfterTheHeadStopsTheProducerAndKeepsTheStatus) {
  auto rt = TestRuntime::make();
  Relay relay(*rt);
  ForwardedHttpResponse out = rt->block_on([&]() -> Future<ForwardedHttpResponse> {
    EXPECT_FALSE(relay.producer->send_part(HttpActionResponseHead{201, {}}));
    co_await rt->wait(1ms);
    // The client reads the head and leaves.
    EXPECT_EQ(relay.received(), (std::vector<std::string>{"head 201"}));
    relay.client->close();
    co_await rt->wait(1ms);
    // The running code learns of it through its own sends: the chunk comes back.
    EXPECT_TRUE(relay.producer->receiver_gone());
    EXPECT_TRUE(relay.producer->send_part(chunk("late")));
    relay.producer.reset();
    co_return co_await relay.task->join();
  }());
  EXPECT_EQ(out.status, 201);
  // The late chunk never reached the forwarder.
  EXPECT_EQ(out.body_digest, digest_of(""));
}

TEST(HttpForwardingTest, PartsBufferedWhenTheClientLeavesAreCountedAndDropped) {
  // Whichever of a ready part and the gone client the task looks at first, the buffered head's
  // status and every buffered chunk are accounted for.
  for (uint64_t seed = 0; seed < 8; ++seed) {
    SCOPED_TRACE(seed);
    auto rt = TestRuntime::make(seed);
    Relay relay(*rt);
    // Everything is queued and the client gone before the task first runs.
    EXPECT_FALSE(relay.producer->send_part(HttpActionResponseHead{202, {}}));
    EXPECT_FALSE(relay.producer->send_part(chunk("a")));
    EXPECT_FALSE(relay.producer->send_part(chunk("b")));
    relay.client->close();
    relay.producer.reset();
    ForwardedHttpResponse out = rt->block_on(relay.task->join());
    EXPECT_EQ(out.status, 202);
    EXPECT_EQ(out.body_digest, digest_of("ab"));
  }
}

TEST(HttpForwardingTest, APartTheClientsStreamerRefusesEndsTheTaskWithItsError) {
  struct Case {
    std::vector<HttpActionResponsePart> parts;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{chunk("body first")}, "Sending response body before response head"},
      {{HttpActionResponseHead{200, {}}, HttpActionResponseHead{500, {}}},
       "Sending HTTP response head after other response parts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto rt = TestRuntime::make();
    // Raw sends: the producer's own streamer would refuse these orders itself.
    auto [inner_tx, inner_rx] = udf::http_response_channel();
    auto [client_tx, client_rx] = udf::http_response_channel();
    for (HttpActionResponsePart p : c.parts)
      ASSERT_EQ(inner_tx.try_send(p), runtime::TrySendStatus::Sent);
    inner_tx.close();
    try {
      (void)rt->block_on(forward_http_action_stream(
          std::move(inner_rx), HttpActionResponseStreamer(std::move(client_tx)), rt->rng()));
      ADD_FAILURE() << "expected an error";
    } catch (const errors::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // The client's stream has ended with what was accepted before the refusal.
    std::vector<std::string> got;
    while (auto part = client_rx.try_recv()) got.push_back(describe(*part));
    EXPECT_EQ(got.size(), c.parts.size() - 1);
    EXPECT_TRUE(client_rx.is_finished());
  }
}

}  // namespace http_forwarding_test
}  // namespace
}  // namespace quorva::application::application_function_runner
