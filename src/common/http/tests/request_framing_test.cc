// Where a request ends, as the HTTP service decides it: Transfer-Encoding forms that a proxy in
// front could read differently are refused and their connection closed, so that the bytes after
// the head are never read as a request of their own; a body that stops arriving is answered 408.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/log/log.h"
#include "common/http/service.h"
#include "common/http/tests/test_server.h"

namespace quorva::common::http {
namespace {
namespace request_framing_test {

using testing::ClientRequest;
using testing::eventually;
using testing::fetch;
using testing::RawClient;
using testing::ServiceOptions;
using testing::TestServer;
using namespace std::chrono_literals;

// The body as it arrives, read whole.
runtime::Future<std::string> read_all(Request& r) {
  std::string all;
  auto body = r.take_body();
  while (body) {
    auto piece = co_await body->next();
    if (!piece) break;
    all += *piece;
  }
  co_return all;
}

Router reading_router() {
  Router router;
  router.post("/read", [](Request& r) -> runtime::Future<Response> {
    std::string all = co_await read_all(r);
    co_return Response::text("read " + all);
  });
  // Turns a failed body read into an answer of its own, as a forwarding handler does.
  router.post("/swallow", [](Request& r) -> runtime::Future<Response> {
    try {
      (void)co_await read_all(r);
    } catch (const std::exception&) {
      co_return Response(Status::bad_gateway);
    }
    co_return Response::text("whole");
  });
  // The same with a streamed answer, as an HTTP action gives one.
  router.post("/swallow_streamed", [](Request& r) -> runtime::Future<Response> {
    std::string what = "whole";
    try {
      (void)co_await read_all(r);
    } catch (const std::exception&) {
      what = "failed";
    }
    Response res(Status::ok);
    res.stream = std::shared_ptr<BodyStream>(body_from_string(what));
    co_return res;
  });
  router.get("/next", [](Request&) -> runtime::Future<Response> {
    co_return Response::text("second answer");
  });
  return router;
}

// How many responses `text` holds.
size_t responses_in(const std::string& text) {
  size_t n = 0;
  for (size_t at = text.find("HTTP/1."); at != std::string::npos; at = text.find("HTTP/1.", at + 1)) {
    ++n;
  }
  return n;
}

TEST(RequestFramingTest, TransferEncodingFormsAreRefusedAndTheConnectionClosed) {
  TestServer server(reading_router());
  // Each request is followed by bytes that would be a second request if the first one's body were
  // taken to end where a lenient reading puts it.
  const std::string second = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name;
    std::string head_fields;
    std::string status_line;
  } cases[] = {
      {"unknown coding", "Transfer-Encoding: cow\r\n", "HTTP/1.1 400 "},
      {"final coding not chunked", "Transfer-Encoding: chunked, cow\r\n", "HTTP/1.1 400 "},
      {"content coding before chunked", "Transfer-Encoding: gzip, chunked\r\n", "HTTP/1.1 501 "},
      {"unknown coding before chunked", "Transfer-Encoding: cow, chunked\r\n", "HTTP/1.1 501 "},
      {"chunked twice in one line", "Transfer-Encoding: chunked, chunked\r\n", "HTTP/1.1 400 "},
      {"chunked twice in two lines",
       "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1 400 "},
      {"gzip and chunked in two lines", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
       "HTTP/1.1 501 "},
      {"empty value", "Transfer-Encoding: \r\n", "HTTP/1.1 400 "},
      {"only commas", "Transfer-Encoding: , ,\r\n", "HTTP/1.1 400 "},
      {"chunked with a parameter", "Transfer-Encoding: chunked;x=1\r\n", "HTTP/1.1 400 "},
      {"chunked with Content-Length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
       "HTTP/1.1 400 "},
      {"Content-Length with chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
       "HTTP/1.1 400 "},
  };
  for (const Case& c : cases) {
    RawClient client(server.port());
    timeval tv{10, 0};
    setsockopt(client.socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    client.send("POST /read HTTP/1.1\r\nHost: x\r\n" + c.head_fields + "\r\n5\r\nhello\r\n0\r\n\r\n" +
                second);
    const std::string got = client.read_all();  // ends when the server closes
    EXPECT_TRUE(got.starts_with(c.status_line)) << c.name << ": " << got;
    EXPECT_EQ(responses_in(got), 1u) << c.name << ": " << got;
    EXPECT_EQ(got.find("second answer"), std::string::npos) << c.name;
    EXPECT_EQ(got.find("read "), std::string::npos) << c.name << ": no handler ran";
  }

  // HTTP/1.0 has no transfer codings: the same refusal.
  RawClient old(server.port());
  old.send("POST /read HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + second);
  const std::string got = old.read_all();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << got;
  EXPECT_EQ(responses_in(got), 1u) << got;

  // Exactly chunked (in any case) is read as it should be, and the connection goes on.
  for (const std::string coding : {"chunked", " Chunked"}) {
    RawClient ok(server.port());
    ok.send("POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:" + coding +
            "\r\n\r\n5\r\nhello\r\n0\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string both = ok.read_all();
    EXPECT_NE(both.find("read hello"), std::string::npos) << coding << ": " << both;
    EXPECT_NE(both.find("second answer"), std::string::npos) << coding << ": " << both;
  }
}

// The connection's read time-out for a piece of body is far shorter than the request time-out
// (60 s against 300 s by default): a body that stops within it is answered 408 then, and the
// connection closes, also when the handler turned its failed read into an answer of its own,
// streamed or not. The access log records the 408.
TEST(RequestFramingTest, BodyStalledPastTheReadTimeoutIsAnswered408) {
  ServiceOptions options;
  options.timeout = 30s;
  options.header_read_timeout = 700ms;
  TestServer server(reading_router(), options);
  log::CapturedLogs logs;

  for (const std::string path : {"/read", "/swallow", "/swallow_streamed"}) {
    for (const std::string framing : {"Content-Length: 1000\r\n\r\nab",
                                      "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n"}) {
      RawClient client(server.port());
      timeval tv{20, 0};
      setsockopt(client.socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      client.send("POST " + path + " HTTP/1.1\r\nHost: x\r\n" + framing);
      const auto before = std::chrono::steady_clock::now();
      const std::string got = client.read_all();
      const auto waited = std::chrono::steady_clock::now() - before;
      EXPECT_TRUE(got.starts_with("HTTP/1.1 408")) << path << " " << framing << ": " << got;
      EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
      EXPECT_EQ(responses_in(got), 1u) << got;
      EXPECT_GE(waited, 600ms);
      EXPECT_LT(waited, 10s) << "the request time-out is 30 s";
    }
  }
  EXPECT_TRUE(eventually([&] { return logs.contains("\"POST /read HTTP/1.1\" 408"); }));

  // A body that keeps coming, however slowly, is read to its end.
  RawClient slow(server.port());
  slow.send("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nConnection: close\r\n\r\nab");
  std::this_thread::sleep_for(400ms);
  slow.send("c");
  std::this_thread::sleep_for(400ms);
  slow.send("d");
  EXPECT_NE(slow.read_all().find("read abcd"), std::string::npos);
}

// A body whose framing breaks (a chunk size that does not parse, a chunk that is not followed by
// its line end, a body cut short by the client's half-close) is answered 400 and the connection
// closed, whatever the handler made of the failed read; nothing after it is read as a request.
TEST(RequestFramingTest, MalformedBodyIsAnswered400AndTheConnectionClosed) {
  TestServer server(reading_router());
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const std::string path : {"/read", "/swallow", "/swallow_streamed"}) {
    for (const std::string framing :
         {"Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\nffffffffffffffffff\r\n",
          "Transfer-Encoding: chunked\r\n\r\n2\r\nabcd\r\n0\r\n\r\n"}) {
      SCOPED_TRACE(path + " " + framing);
      RawClient client(server.port());
      client.send("POST " + path + " HTTP/1.1\r\nHost: x\r\n" + framing + next);
      const std::string got = client.read_all();
      EXPECT_TRUE(got.starts_with("HTTP/1.1 400")) << got;
      EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
      EXPECT_EQ(responses_in(got), 1u) << got;
    }
    SCOPED_TRACE(path);
    RawClient half(server.port());
    half.send("POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab");
    half.socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send);
    const std::string got = half.read_all();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400")) << got;
  }
}

}  // namespace request_framing_test
}  // namespace
}  // namespace quorva::common::http
