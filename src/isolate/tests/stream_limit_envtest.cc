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
  EXPECT_NE(std::get<errors::Error>(*item).display().find("has not consumed"), std::string::npos);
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

}  // namespace
}  // namespace quorva::isolate
