// Byte streams between host and script in a real request scope: script readers through the
// stream ops, host readers through their channels, failures and the one-reader rule.
#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <string>
#include <vector>

#include "errors/testing.h"
#include "isolate/tests/request_scope_util.h"

namespace quorva::isolate {
namespace {
namespace streams_test {

using errors::testing::catch_error;
using testing::ScopeHarness;

// Script helpers: `read(id)` records each result of "stream/readPart" in `reads` as
// "chunk:<bytes>", "done" or "error:<message>".
constexpr const char* kReader = R"(
  globalThis.reads = [];
  globalThis.read = (id) => Quorva.asyncOp('stream/readPart', id).then(
      (r) => reads.push(r.done ? 'done' : 'chunk:' + Array.from(r.value).join(',')),
      (e) => reads.push('error:' + e.message));
  'ready')";

struct StreamFixture {
  ScopeHarness h;
  StreamFixture() { EXPECT_EQ(h.eval(kReader), "ready"); }
  std::string create() { return h.eval("Quorva.op('stream/create')"); }
  StreamId id(const std::string& text) { return *parse_stream_id(text); }
  void extend(const std::string& id, std::optional<std::string> bytes, bool done) {
    v8::HandleScope scope(h.v8());
    std::optional<Chunk> chunk;
    if (bytes) chunk = make_chunk(*bytes);
    extend_stream(h.context(), h.state(), this->id(id), std::move(chunk), done);
    h.v8()->PerformMicrotaskCheckpoint();
  }
  std::string reads() { return h.eval("reads.join(' ')"); }
};

TEST(Streams, IdsAreVersionFourFromTheEnvironmentsGenerator) {
  StreamFixture f;
  std::string a = f.create();
  EXPECT_EQ(a, "ffffffff-ffff-4fff-bfff-ffffffffff00");
  EXPECT_EQ(f.create(), "ffffffff-ffff-4fff-bfff-ffffffffff01");
  EXPECT_EQ(stream_id_text(*parse_stream_id("FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFF00")), a);
  for (const char* bad :
       {"", "ffffffff-ffff-4fff-bfff-ffffffffff0", "ffffffffxffff-4fff-bfff-ffffffffff00",
        "gfffffff-ffff-4fff-bfff-ffffffffff00"}) {
    EXPECT_FALSE(parse_stream_id(bad).has_value()) << bad;
  }
}

TEST(Streams, ScriptReadersGetEachChunkThenTheEnd) {
  StreamFixture f;
  std::string id = f.create();
  // Waiting before any chunk exists.
  f.h.eval("read('" + id + "'); 'ok'");
  EXPECT_EQ(f.reads(), "");
  f.extend(id, std::string("\x01\x02", 2), false);
  EXPECT_EQ(f.reads(), "chunk:1,2");
  // Two queued, then the end without a chunk: one per read, then done, again and again.
  f.extend(id, std::string("\x03", 1), false);
  f.extend(id, std::string(), false);
  f.extend(id, std::nullopt, true);
  for (int i = 0; i < 4; ++i) f.h.eval("read('" + id + "'); 'ok'");
  EXPECT_EQ(f.reads(), "chunk:1,2 chunk:3 chunk: done done");
  // From script code, through the op.
  std::string other = f.create();
  EXPECT_EQ(f.h.eval("Quorva.op('stream/extend', '" + other + "', new Uint8Array([9]), true)"),
            "undefined");
  f.h.eval("read('" + other + "'); read; 'ok'");
  EXPECT_EQ(f.reads(), "chunk:1,2 chunk:3 chunk: done done chunk:9");
}

TEST(Streams, ExtendRefusals) {
  StreamFixture f;
  std::string id = f.create();
  f.extend(id, std::nullopt, true);
  EXPECT_EQ(catch_error([&] { f.extend(id, std::string("x"), false); }).message,
            "stream " + id + " is already done");
  std::string unknown = "ffffffff-ffff-4fff-bfff-ffffffffff77";
  EXPECT_EQ(catch_error([&] { f.extend(unknown, std::nullopt, true); }).message,
            "unrecognized stream id " + unknown);
  // The op's argument errors reach the script as catchable errors, naming the argument.
  const auto thrown = [&](const std::string& args) {
    return f.h.eval("try { Quorva.op('stream/extend', " + args + ") } catch (e) { e.message }");
  };
  EXPECT_EQ(thrown("'nope', undefined, true"), "op_stream_extend arg1: invalid UUID: \"nope\"");
  EXPECT_EQ(thrown("5, undefined, true"),
            "op_stream_extend arg1: expected a UUID string, got number");
  EXPECT_EQ(thrown("'" + id + "', 'text', true"),
            "op_stream_extend arg2: expected an ArrayBuffer or ArrayBufferView, got string");
}

// Only the value true ends a stream; null and undefined are no chunk; any buffer is a chunk.
TEST(Streams, TheOpsDoneFlagAndChunkForms) {
  struct Case {
    const char* chunk;
    const char* done;
    const char* reads;  // what two reads see after the call
  };
  const Case cases[] = {
      {"new Uint8Array([1])", "true", "chunk:1 done"},
      {"new Uint8Array([1])", "1", "chunk:1 open"},
      {"new Uint8Array([1])", "'true'", "chunk:1 open"},
      {"new Uint8Array([1])", "{}", "chunk:1 open"},
      {"new Uint8Array([1])", "undefined", "chunk:1 open"},
      {"null", "true", "done done"},
      {"undefined", "false", "open open"},
      {"new Uint8Array([5, 6, 7]).subarray(1, 2)", "true", "chunk:6 done"},
      {"new Uint16Array([0x0201]).buffer", "true", "chunk:1,2 done"},
      {"new DataView(new Uint8Array([3, 4]).buffer, 1)", "true", "chunk:4 done"},
      {"new Uint8Array(0)", "true", "chunk: done"},
  };
  for (const Case& c : cases) {
    StreamFixture f;
    std::string id = f.create();
    EXPECT_EQ(f.h.eval(std::string("Quorva.op('stream/extend', '") + id + "', " + c.chunk + ", " +
                       c.done + ")"),
              "undefined");
    // A second read only once the first has its answer; one still waiting shows as "open".
    f.h.eval("read('" + id + "'); 'ok'");
    f.h.eval("if (reads.length === 1) read('" + id + "'); 'ok'");
    std::string got = f.h.eval("reads.concat(['open', 'open']).slice(0, 2).join(' ')");
    EXPECT_EQ(got, c.reads) << c.chunk << ", " << c.done;
    // A stream left open still takes chunks; a done one refuses them.
    auto again = catch_error([&] { f.extend(id, std::string("x"), false); });
    EXPECT_EQ(again.message, std::string(c.reads).ends_with("done")
                                 ? "stream " + id + " is already done"
                                 : std::string())
        << c.chunk << ", " << c.done;
  }
}

TEST(Streams, HostReadersGetEveryChunkAndSeeTheEndAsTheChannelsClose) {
  StreamFixture f;
  std::string id = f.create();
  f.extend(id, std::string("a"), false);
  f.extend(id, std::string("b"), false);
  f.extend(id, std::string("c"), false);
  auto [listener, rx] = StreamListener::host();
  {
    v8::HandleScope scope(f.h.v8());
    new_stream_listener(f.h.context(), f.h.state(), f.id(id), std::move(listener));
  }
  std::string got;
  while (auto item = rx.try_recv()) got += *std::get<Chunk>(*item);
  EXPECT_EQ(got, "abc");
  EXPECT_EQ(rx.unconsumed_bytes(), 0u);
  f.extend(id, std::string("d"), true);
  auto last = rx.try_recv();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*std::get<Chunk>(*last), "d");
  EXPECT_FALSE(rx.try_recv().has_value());
  EXPECT_TRUE(f.h.state().stream_listeners.empty());
}

TEST(Streams, AFailedStreamDropsItsChunksAndGivesItsReaderTheError) {
  StreamFixture f;
  std::string id = f.create();
  f.extend(id, std::string("lost"), false);
  {
    v8::HandleScope scope(f.h.v8());
    error_stream(f.h.context(), f.h.state(), f.id(id),
                 errors::Error(errors::ErrorMetadata::bad_request("BodyFailed", "the body broke")));
  }
  f.h.eval("read('" + id + "'); 'ok'");
  EXPECT_EQ(f.reads(), "error:the body broke");
  // Delivered once, the failed stream is gone.
  EXPECT_FALSE(f.h.state().streams.contains(f.id(id)));
}

TEST(Streams, OneReaderAtATimeAndNoneForAMissingStream) {
  StreamFixture f;
  std::string id = f.create();
  v8::HandleScope scope(f.h.v8());
  auto [first, first_rx] = StreamListener::host();
  new_stream_listener(f.h.context(), f.h.state(), f.id(id), std::move(first));
  // A second reader is refused; it is told so rather than seeing a closed (ended) body.
  auto [second, second_rx] = StreamListener::host();
  EXPECT_EQ(catch_error([&] {
              new_stream_listener(f.h.context(), f.h.state(), f.id(id), std::move(second));
            }).message,
            "cannot read from the same stream twice");
  auto refused = second_rx.try_recv();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(std::get<errors::Error>(*refused).display(), "cannot read from the same stream twice");
  // The first keeps reading the whole body.
  f.extend(id, std::string("body"), true);
  auto chunk = first_rx.try_recv();
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(*std::get<Chunk>(*chunk), "body");

  // A reader of a stream that does not exist is not kept.
  auto [orphan, orphan_rx] = StreamListener::host();
  StreamId missing = *parse_stream_id("ffffffff-ffff-4fff-bfff-ffffffffff55");
  EXPECT_EQ(catch_error([&] {
              new_stream_listener(f.h.context(), f.h.state(), missing, std::move(orphan));
            }).message,
            "listening on nonexistent stream");
  EXPECT_FALSE(f.h.state().stream_listeners.contains(missing));
  ASSERT_TRUE(orphan_rx.try_recv().has_value());
  // Other streams go on.
  std::string other = f.create();
  f.h.eval("read('" + other + "'); 'ok'");
  f.extend(other, std::string("\x07", 1), false);
  EXPECT_EQ(f.reads(), "chunk:7");
}

}  // namespace streams_test
}  // namespace
}  // namespace quorva::isolate
