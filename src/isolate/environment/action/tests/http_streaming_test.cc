// The streams of an HTTP action: the response parts handed to the caller under the 20 MiB body
// limit, the error lines once the response began, the script's response record turned into
// parts, and the request body and abort sources the task executor reads.
#include "isolate/environment/action/http_streaming.h"

#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <string>
#include <vector>

#include "base/log/log.h"
#include "isolate/testing/request_scope_harness.h"

namespace quorva::isolate::action {
namespace {
namespace http_streaming_test {

using events::log_lines::LogLine;
using isolate::testing::ScopeHarness;

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const errors::Error& e) {
    return e.display();
  }
  return "ok";
}

// A sink over a streamer whose receiving end the test reads; lines are collected.
struct SinkFixture {
  std::optional<udf::HttpResponseReceiver> rx;
  std::optional<udf::HttpActionResponseStreamer> streamer;
  std::vector<LogLine> lines;
  HttpResponseSink sink;

  SinkFixture()
      : sink(
            &streamer, [this](LogLine line) { lines.push_back(std::move(line)); },
            [] { return runtime::UnixTimestamp::from_secs(7); }) {
    auto [tx, r] = udf::http_response_channel();
    rx.emplace(std::move(r));
    streamer.emplace(std::move(tx));
  }
  void head(uint16_t status = 200) {
    sink.handle(udf::HttpActionResponsePart(udf::HttpActionResponseHead{status, {}}));
  }
  void chunk(uint64_t n) {
    sink.handle(udf::HttpActionResponsePart(packed_value::ByteBuffer(std::string(n, 'x'))));
  }
  // The body bytes the caller received, after checking that the first part was a head.
  uint64_t received() {
    uint64_t bytes = 0;
    bool first = true;
    while (std::optional<udf::HttpActionResponsePart> part = rx->try_recv()) {
      EXPECT_EQ(part->is_head(), first);
      if (part->body_chunk()) bytes += part->body_chunk()->size();
      first = false;
    }
    return bytes;
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const LogLine& line : lines) {
      const auto* s = line.structured();
      EXPECT_TRUE(s != nullptr);
      EXPECT_EQ(s->level, events::log_lines::LogLevel::Error);
      EXPECT_EQ(s->system_metadata, events::log_lines::SystemLogMetadata{"error:httpAction"});
      EXPECT_EQ(s->timestamp, runtime::UnixTimestamp::from_secs(7));
      out.push_back(s->joined_messages());
    }
    return out;
  }
};

constexpr const char* kTooLarge =
    "HttpResponseTooLarge: HTTP actions support responses up to 20 MiB\n";

TEST(HttpResponseSink, TheBodyIsCutAtTwentyMebibytes) {
  {
    // Exactly the limit passes with no line; one byte more is refused with one line, and every
    // later chunk is dropped however small.
    SinkFixture f;
    f.head();
    f.chunk(kHttpResponseBodyLimit - 10);
    f.chunk(10);
    EXPECT_TRUE(f.lines.empty());
    f.chunk(1);
    f.chunk(1);
    f.chunk(0);
    EXPECT_EQ(f.received(), kHttpResponseBodyLimit);
    EXPECT_EQ(f.messages(), std::vector<std::string>{kTooLarge});
    EXPECT_GT(f.sink.response_size(), kHttpResponseBodyLimit);
    EXPECT_EQ(f.streamer->total_body_size(), kHttpResponseBodyLimit);
  }
  {
    // A first chunk over the limit: the head and an empty body.
    SinkFixture f;
    f.head();
    f.chunk(kHttpResponseBodyLimit + 1);
    f.chunk(5);
    EXPECT_EQ(f.received(), 0u);
    EXPECT_EQ(f.messages(), std::vector<std::string>{kTooLarge});
  }
}

TEST(HttpResponseSink, ScriptErrorsAreLinesAndMisorderedPartsFailTheRun) {
  SinkFixture f;
  EXPECT_EQ(error_of([&] { f.chunk(1); }), "Sending response body before response head");
  f.head(201);
  EXPECT_EQ(error_of([&] { f.head(); }), "Sending HTTP response head after other response parts");
  f.chunk(3);
  errors::JsError late("Uncaught Error: late");
  f.sink.handle(late);
  EXPECT_EQ(f.messages(), std::vector<std::string>{"Uncaught Error: late\n"});
  EXPECT_EQ(f.received(), 3u);
  // The caller went away: the next part fails the run.
  f.rx.reset();
  EXPECT_NE(error_of([&] { f.chunk(1); }), "ok");
  // Without a streamer nothing can be handled.
  f.streamer.reset();
  EXPECT_EQ(error_of([&] { f.sink.handle(late); }), "No HTTP response streamer for HTTP action");
}

// Every item of `stream` as text: "head {status} {headers}", "chunk {bytes}", "error {text}".
std::vector<std::string> drain(runtime::ProdRuntime& rt,
                               CollectStream<udf::HttpActionResponsePart>& stream) {
  std::vector<std::string> out;
  while (true) {
    std::optional<CollectItem<udf::HttpActionResponsePart>> item =
        rt.block_on("next", stream.next());
    if (!item) return out;
    if (auto* part = std::get_if<udf::HttpActionResponsePart>(&*item)) {
      if (const auto* head = part->head()) {
        std::string text = "head " + std::to_string(head->status);
        for (const auto& [name, value] : head->headers) text += " " + name + "=" + value;
        out.push_back(text);
      } else {
        out.push_back("chunk " +
                      std::string(reinterpret_cast<const char*>(part->body_chunk()->data()),
                                  part->body_chunk()->size()));
      }
    } else if (auto* error = std::get_if<errors::Error>(&*item)) {
      out.push_back("error " + error->display());
    } else {
      out.push_back("js error");
    }
  }
}

TEST(StreamHttpResult, TheRecordBecomesTheHeadThenItsBodyStream) {
  auto rt = isolate::testing::prod_runtime();
  ScopeHarness h;
  v8::HandleScope scope(h.v8());
  const StreamId body = create_stream(h.state());
  extend_stream(h.context(), h.state(), body, make_chunk("hello "), false);
  const std::string record =
      R"({"status":201,"headerPairs":[["X-App","caf\u00c3\u00a9"]],"streamId":")" +
      stream_id_text(body) + R"("})";
  std::unique_ptr<CollectStream<udf::HttpActionResponsePart>> stream =
      stream_http_result(h.context(), h.state(), record);
  extend_stream(h.context(), h.state(), body, make_chunk("world"), true);
  EXPECT_EQ(drain(*rt, *stream), (std::vector<std::string>{"head 201 x-app=caf\xC3\xA9",
                                                           "chunk hello ", "chunk world"}));

  // Without a body stream: the head, then the end.
  std::unique_ptr<CollectStream<udf::HttpActionResponsePart>> empty =
      stream_http_result(h.context(), h.state(), R"({"status":204,"headerPairs":[]})");
  EXPECT_EQ(drain(*rt, *empty), std::vector<std::string>{"head 204"});

  // A body stream that fails: a system failure item after what it carried.
  const StreamId failing = create_stream(h.state());
  std::unique_ptr<CollectStream<udf::HttpActionResponsePart>> failed = stream_http_result(
      h.context(), h.state(),
      R"({"status":200,"headerPairs":[],"streamId":")" + stream_id_text(failing) + R"("})");
  extend_stream(h.context(), h.state(), failing, make_chunk("part"), false);
  error_stream(h.context(), h.state(), failing, errors::Error("the body broke"));
  std::vector<std::string> items = drain(*rt, *failed);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1], "chunk part");
  EXPECT_NE(items[2].find("the body broke"), std::string::npos) << items[2];

  // Records that cannot become a response, and a body stream that already has a reader.
  EXPECT_EQ(error_of([&] { (void)stream_http_result(h.context(), h.state(), R"([1, 2])"); }),
            "invalid length 2, expected struct HttpResponseV8 with 5 elements");
  EXPECT_EQ(error_of([&] {
              (void)stream_http_result(h.context(), h.state(),
                                       R"({"status":1000,"headerPairs":[]})");
            }),
            "invalid status code");
  EXPECT_NE(error_of([&] { (void)stream_http_result(h.context(), h.state(), "not json"); }), "ok");
  const StreamId taken = create_stream(h.state());
  const std::string again =
      R"({"status":200,"headerPairs":[],"streamId":")" + stream_id_text(taken) + R"("})";
  std::unique_ptr<CollectStream<udf::HttpActionResponsePart>> first =
      stream_http_result(h.context(), h.state(), again);
  EXPECT_EQ(error_of([&] { (void)stream_http_result(h.context(), h.state(), again); }),
            "cannot read from the same stream twice");
}

TEST(HttpStreamSources, RequestBodyAndAbortSignal) {
  auto rt = isolate::testing::prod_runtime();
  // The request body: chunks, a failure, then the end.
  auto [tx, rx] = runtime::bounded_channel<udf::HttpBodyItem>(8);
  udf::HttpBodyItem chunk(packed_value::ByteBuffer(std::string("ab")));
  udf::HttpBodyItem cut(errors::Error("cut"));
  ASSERT_EQ(tx.try_send(chunk), runtime::TrySendStatus::Sent);
  ASSERT_EQ(tx.try_send(cut), runtime::TrySendStatus::Sent);
  tx.close();
  std::unique_ptr<HostByteSource> body = http_request_body_source(std::move(rx));
  std::optional<StreamItem> first = rt->block_on("body", body->next());
  ASSERT_TRUE(first && std::holds_alternative<Chunk>(*first));
  EXPECT_EQ(*std::get<Chunk>(*first), "ab");
  std::optional<StreamItem> second = rt->block_on("body", body->next());
  ASSERT_TRUE(second && std::holds_alternative<errors::Error>(*second));
  EXPECT_EQ(std::get<errors::Error>(*second).display(), "cut");
  EXPECT_FALSE(rt->block_on("body", body->next()).has_value());

  // The abort source ends only once the response's receiver is gone.
  auto [sender, receiver] = udf::http_response_channel();
  std::optional<udf::HttpActionResponseStreamer> streamer(std::move(sender));
  std::unique_ptr<HostByteSource> abort = http_abort_source(*streamer);
  auto pending = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<runtime::AsyncEvent> done = runtime::AsyncEvent::make();
  std::unique_ptr<runtime::SpawnHandle> task =
      rt->spawn("abort",
                [](std::unique_ptr<HostByteSource> source, std::shared_ptr<std::atomic<bool>> p,
                   std::shared_ptr<runtime::AsyncEvent> d) -> runtime::Future<void> {
                  std::optional<StreamItem> item = co_await source->next();
                  EXPECT_FALSE(item.has_value());
                  p->store(false);
                  d->set();
                }(std::move(abort), pending, done));
  rt->block_on("wait", rt->wait(runtime::Duration(std::chrono::milliseconds(50))));
  EXPECT_TRUE(pending->load());
  { udf::HttpResponseReceiver gone = std::move(receiver); }
  rt->block_on("done", done->wait());
  EXPECT_FALSE(pending->load());
}

TEST(HttpActionRoute, TheCellKeepsTheFirstRouteAndWarnsOfASecond) {
  using common::functions::HttpActionRoute;
  RouteCell cell;
  log::CapturedLogs logs;
  set_http_action_route(cell, HttpActionRoute::from_str("GET /first"));
  EXPECT_FALSE(logs.contains("already set"));
  set_http_action_route(cell, HttpActionRoute::from_str("POST /second"));
  ASSERT_TRUE(cell.get().has_value());
  EXPECT_EQ(cell.get()->to_string(), "GET /first");
  EXPECT_TRUE(
      logs.contains(log::Level::warn, "HTTP action route was already set for this request"));
}

}  // namespace http_streaming_test
}  // namespace
}  // namespace quorva::isolate::action
