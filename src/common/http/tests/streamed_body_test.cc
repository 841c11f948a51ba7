// Streamed answers on the wire: chunked without a declared length; unchunked at a declared
// `Content-Length`, the connection closing when the stream does not add up to it.
#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <string>
#include <vector>

#include "common/http/fetch_client.h"
#include "common/http/tests/test_server.h"

namespace quorva::common::http {
namespace {
namespace streamed_body_test {

using testing::fetch;
using testing::TestServer;

Handler streamed(std::optional<std::string> length, std::vector<std::string> pieces) {
  return [length, pieces](Request&) -> runtime::Future<Response> {
    Response res(Status::ok);
    if (length) res.headers.set(Field::content_length, *length);
    res.stream = chunk_stream(pieces);
    co_return res;
  };
}

TEST(StreamedBody, DeclaredLengthsGoOutUnchunked) {
  Router router;
  router.get("/chunked", streamed(std::nullopt, {"hello ", "world"}));
  router.get("/exact", streamed("11", {"hello ", "world"}));
  router.get("/short", streamed("20", {"hello ", "world"}));
  router.get("/long", streamed("8", {"hello ", "world"}));
  router.get("/unparsable", streamed("eleven", {"hello ", "world"}));
  TestServer server(std::move(router));

  struct Case {
    std::string path;
    CURLcode code;
    std::string body;
    std::string content_length;
    bool chunked;
  };
  const std::vector<Case> cases = {
      {"/chunked", CURLE_OK, "hello world", "", true},
      {"/exact", CURLE_OK, "hello world", "11", false},
      {"/short", CURLE_PARTIAL_FILE, "hello world", "20", false},
      // The piece that would run past the length is not sent.
      {"/long", CURLE_PARTIAL_FILE, "hello ", "8", false},
      {"/unparsable", CURLE_OK, "hello world", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = fetch(server.url(c.path));
    EXPECT_EQ(res.code, c.code);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.header("content-length"), c.content_length);
    EXPECT_EQ(res.header("transfer-encoding") == "chunked", c.chunked);
  }
}

}  // namespace streamed_body_test
}  // namespace
}  // namespace quorva::common::http
