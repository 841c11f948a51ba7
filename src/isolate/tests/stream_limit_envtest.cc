// Unconsumed stream bytes count towards the request's memory and are bounded: run with
// ISOLATE_MAX_USER_HEAP_SIZE=4194304 (4 MiB).
#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <string>

#include "errors/testing.h"
#include "isolate/tests/request_scope_util.h"

namespace quorva::isolate {
namespace {

constexpr size_t kMiB = 1 << 20;

// A host reader that does not keep up: the bytes sent to it and not yet taken are counted, and
// the stream fails once they pass the limit, so the reader learns that the body broke.
TEST(StreamLimit, ASlowHostReaderFailsTheStreamPastTheHeapLimit) {
  testing::ScopeHarness h;
  v8::HandleScope scope(h.v8());
  StreamId id = create_stream(h.state());
  auto [listener, rx] = StreamListener::host();
  new_stream_listener(h.context(), h.state(), id, std::move(listener));
  const size_t base = h.state().streams_heap_size();
  for (int i = 0; i < 4; ++i)
    extend_stream(h.context(), h.state(), id, make_chunk(std::string(kMiB, 'x')), false);
  EXPECT_EQ(rx.unconsumed_bytes(), 4 * kMiB);
  EXPECT_GE(h.state().streams_heap_size(), base + 4 * kMiB);
  // Taking one frees its bytes.
  ASSERT_TRUE(rx.try_recv().has_value());
  EXPECT_EQ(rx.unconsumed_bytes(), 3 * kMiB);
  extend_stream(h.context(), h.state(), id, make_chunk(std::string(kMiB, 'y')), false);
  auto caught = errors::testing::catch_error([&] {
    extend_stream(h.context(), h.state(), id, make_chunk(std::string(kMiB, 'z')), false);
  });
  EXPECT_TRUE(caught.bad_request);
  EXPECT_EQ(caught.tag, "StreamTooLarge");
  // The reader gets what was sent, then the error: never a silent end.
  std::optional<StreamItem> item;
  size_t chunks = 0;
  while ((item = rx.try_recv()) && std::holds_alternative<Chunk>(*item)) ++chunks;
  EXPECT_EQ(chunks, 5u);
  ASSERT_TRUE(item.has_value());
  EXPECT_NE(std::get<errors::Error>(*item).display().find("not consumed"), std::string::npos);
  EXPECT_FALSE(h.state().streams.contains(id));
}

// Without any reader the queued bytes are bounded the same way; from script code the refusal is
// a catchable error.
TEST(StreamLimit, AStreamWithoutReaderIsBoundedToo) {
  testing::ScopeHarness h;
  EXPECT_EQ(h.eval(R"(
      const id = Quorva.op('stream/create');
      const mib = new Uint8Array(1 << 20);
      let n = 0;
      try { for (; n < 10; ++n) Quorva.op('stream/extend', id, mib, false); 'no limit' }
      catch (e) { n + ' ' + e.message.startsWith('Stream ' + id) })"),
            "4 true");
}

// The body readers of the request ops go through the same count: a script writing a body far
// past the limit into a request whose consumer reads nothing is stopped at the limit, and the
// consumer is told the body broke.
TEST(StreamLimit, RequestBodiesNobodyDrainsStopAtTheHeapLimit) {
  struct Case {
    const char* op;
    const char* call;  // `id` is the body stream
  };
  const Case cases[] = {
      {"form/parseMultiPart",
       "Quorva.asyncOp('form/parseMultiPart', 'multipart/form-data; boundary=x', id)"},
      {"storage/store", "Quorva.asyncOp('storage/store', id, 'text/plain', null, null)"},
      {"fetch",
       "Quorva.asyncOp('fetch', { url: 'https://quorva.example/', method: 'POST', headerPairs: "
       "[], streamId: id, signal: Quorva.op('stream/create') })"},
  };
  for (const Case& c : cases) {
    testing::ScopeHarness h;
    EXPECT_EQ(h.eval(std::string(R"(
        const id = Quorva.op('stream/create');
        )") + c.call +
                     R"(;
        const mib = new Uint8Array(1 << 20);
        let n = 0;
        try { for (; n < 64; ++n) Quorva.op('stream/extend', id, mib, false); 'no limit' }
        catch (e) { n + ' ' + e.message.includes('not consumed') })"),
              "4 true")
        << c.op;
    ASSERT_EQ(h.log->requests.size(), 1u) << c.op;
    AsyncOpRequest& request = h.log->requests[0];
    HostStreamReceiver* rx = nullptr;
    if (auto* r = std::get_if<FormParseRequest>(&request.v)) rx = &r->body;
    if (auto* r = std::get_if<StorageStoreRequest>(&request.v)) rx = &r->body;
    if (auto* r = std::get_if<FetchRequest>(&request.v)) rx = &*r->request.body;
    ASSERT_NE(rx, nullptr) << c.op;
    // What was held stayed within the limit and the chunk that passed it; the stream holds
    // nothing more.
    EXPECT_EQ(rx->unconsumed_bytes(), 5 * kMiB) << c.op;
    EXPECT_LE(h.state().streams_heap_size(), 5 * kMiB + 4096) << c.op;
    size_t chunks = 0;
    std::optional<StreamItem> item;
    while ((item = rx->try_recv()) && std::holds_alternative<Chunk>(*item)) ++chunks;
    EXPECT_EQ(chunks, 5u) << c.op;
    ASSERT_TRUE(item.has_value()) << c.op;
    EXPECT_NE(std::get<errors::Error>(*item).display().find("not consumed"), std::string::npos)
        << c.op;
    // What is left is a fetch's listener on its abort signal.
    const size_t listening =
        std::holds_alternative<FetchRequest>(request.v) ? sizeof(StreamListener) : 0;
    EXPECT_EQ(h.state().streams_heap_size(), listening) << c.op;
  }
}

// A consumer that keeps up is never stopped, however much passes through.
TEST(StreamLimit, AReaderThatKeepsUpTakesAnyAmount) {
  testing::ScopeHarness h;
  std::string id = h.eval(R"(
      globalThis.mib = new Uint8Array(1 << 20);
      const id = Quorva.op('stream/create');
      Quorva.asyncOp('storage/store', id, null, null, null);
      id)");
  ASSERT_EQ(h.log->requests.size(), 1u);
  HostStreamReceiver& rx = std::get<StorageStoreRequest>(h.log->requests[0].v).body;
  size_t taken = 0;
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(h.eval("Quorva.op('stream/extend', '" + id + "', mib, false)"), "undefined") << i;
    while (std::optional<StreamItem> item = rx.try_recv()) taken += std::get<Chunk>(*item)->size();
  }
  EXPECT_EQ(taken, 16 * kMiB);
  EXPECT_EQ(h.state().unconsumed_stream_bytes(), 0u);
}

// The limit holds for the request, not for each stream: bodies spread over many uploads, each
// ended at once (so no reader is registered any more) but none taken by its consumer, still
// count until their consumers take them or go.
TEST(StreamLimit, SpreadingABodyOverStreamsDoesNotEscapeTheLimit) {
  testing::ScopeHarness h;
  EXPECT_EQ(h.eval(R"(
      const mib = new Uint8Array(1 << 20);
      let n = 0;
      try {
        for (; n < 64; ++n) {
          const id = Quorva.op('stream/create');
          Quorva.asyncOp('storage/store', id, null, null, null);
          Quorva.op('stream/extend', id, mib, true);
        }
        'no limit'
      } catch (e) { n + ' ' + e.message.includes('not consumed') })"),
            "4 true");
  EXPECT_TRUE(h.state().stream_listeners.empty());
  EXPECT_EQ(h.state().unconsumed_stream_bytes(), 5 * kMiB);
  // A consumer that goes gives its bytes back.
  h.log->requests.erase(h.log->requests.begin());
  EXPECT_EQ(h.state().unconsumed_stream_bytes(), 4 * kMiB);
}

}  // namespace
}  // namespace quorva::isolate
