// HTTP/2 (cleartext, prior knowledge) on the HTTP service, through libcurl as
// `curl --http2-prior-knowledge` speaks it, on 127.0.0.1: requests and streamed bodies both ways,
// concurrent streams on one connection, the layers (access log, time-out, cookies, body limit),
// malformed input, idle connections and the drain.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <set>
#include <thread>

#include "base/log/log.h"
#include "common/http/extract/extract.h"
#include "common/http/h2_connection.h"
#include "common/http/middleware.h"
#include "common/http/tests/h2_client.h"
#include "common/http/tests/test_server.h"
#include "common/runtime/sync.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorva::common::http {
namespace {
namespace h2_test {

using testing::ClientRequest;
using testing::ClientResponse;
using testing::eventually;
using testing::fetch;
using testing::H2Client;
using testing::RawClient;
using testing::ServiceOptions;
using testing::TestServer;
using namespace std::chrono_literals;

std::vector<std::string> access_lines(const log::CapturedLogs& logs) {
  // The lines are written by the access-log writer: wait for what is queued.
  flush_access_log();
  std::vector<std::string> out;
  for (auto& r : logs.records()) {
    if (r.target == kLogTarget && r.message.starts_with("[")) out.push_back(r.message);
  }
  return out;
}

ClientRequest h2(std::string method = "GET") {
  ClientRequest r;
  r.method = std::move(method);
  r.http2 = true;
  return r;
}

// A response body produced in `count` pieces of `size` bytes, each piece its own letter.
struct Pieces final : BodyStream {
  int count;
  size_t size;
  int made = 0;
  Pieces(int c, size_t s) : count(c), size(s) {}
  runtime::Future<std::optional<std::string>> next() override {
    if (made == count) co_return std::nullopt;
    const char letter = static_cast<char>('a' + made++ % 26);
    co_return std::string(size, letter);
  }
};

std::string expected_pieces(int count, size_t size) {
  std::string out;
  for (int i = 0; i < count; ++i) out += std::string(size, static_cast<char>('a' + i % 26));
  return out;
}

// The frame types in a run of server frames (after the 9-byte headers).
std::vector<int> frame_types(std::string_view bytes) {
  std::vector<int> out;
  while (bytes.size() >= 9) {
    const size_t len = (static_cast<uint8_t>(bytes[0]) << 16) |
                       (static_cast<uint8_t>(bytes[1]) << 8) | static_cast<uint8_t>(bytes[2]);
    out.push_back(static_cast<uint8_t>(bytes[3]));
    if (bytes.size() < 9 + len) break;
    bytes.remove_prefix(9 + len);
  }
  return out;
}
constexpr int kGoaway = 7;
const std::string kEmptySettings("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);

Router test_router() {
  Router router;
  router.get("/hello", [](Request& r) -> runtime::Future<Response> {
    co_return Response::text("hello over " + std::to_string(r.version) + " host " +
                             std::string(r.header("host").value_or("-")));
  });
  // Echoes the request body piece by piece as a streamed response.
  router.post("/echo", [](Request& r) -> runtime::Future<Response> {
    struct Echo final : BodyStream {
      BodyStreamPtr in;
      runtime::Future<std::optional<std::string>> next() override {
        if (!in) co_return std::nullopt;
        auto piece = co_await in->next();
        co_return piece;
      }
    };
    auto echo = std::make_shared<Echo>();
    echo->in = r.take_body();
    Response res(Status::ok, "application/octet-stream", "");
    res.stream = echo;
    co_return res;
  });
  router.get("/stream", [](Request&) -> runtime::Future<Response> {
    Response res(Status::ok, "text/plain", "");
    res.stream = std::make_shared<Pieces>(40, 10000);
    co_return res;
  });
  router.post("/ignore",
              [](Request&) -> runtime::Future<Response> { co_return Response::text("ignored"); });
  router.post(
      "/limited",
      [](Request& r) -> runtime::Future<Response> {
        std::string body = co_await buffer_body(r);
        co_return Response::text(std::to_string(body.size()));
      },
      RouteOptions{.body_limit = 1000});
  router.get("/cookies", [](Request& r) -> runtime::Future<Response> {
    Cookie c;
    c.name = "seen";
    c.value =
        r.cookie_jar().get("a").value_or("none") + "-" + r.cookie_jar().get("b").value_or("none");
    r.cookie_jar().add(c);
    co_return Response::text("ok");
  });
  return router;
}

TEST(H2Test, RequestsAndStreamedBodiesBothWaysBesideHttp11) {
  TestServer server(test_router());
  log::CapturedLogs logs;

  auto hello = fetch(server.url("/hello"), h2());
  EXPECT_EQ(hello.code, CURLE_OK);
  EXPECT_EQ(hello.http_version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(hello.status, 200);
  EXPECT_EQ(hello.body, "hello over 20 host 127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(hello.header("content-length"), std::to_string(hello.body.size()));

  // HEAD through the GET route: the length, no body.
  ClientRequest head = h2();
  head.head = true;
  auto headed = fetch(server.url("/hello"), head);
  EXPECT_EQ(headed.status, 200);
  EXPECT_EQ(headed.body, "");
  EXPECT_EQ(headed.header("content-length"), hello.header("content-length"));

  // Bodies larger than the flow-control windows, streamed in and out.
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('0' + i % 43);
  ClientRequest post = h2("POST");
  post.body = big;
  auto echoed = fetch(server.url("/echo"), post);
  EXPECT_EQ(echoed.status, 200);
  EXPECT_EQ(echoed.http_version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(echoed.body.size(), big.size());
  EXPECT_TRUE(echoed.body == big);
  EXPECT_FALSE(echoed.has_header("content-length"));

  auto streamed = fetch(server.url("/stream"), h2());
  EXPECT_TRUE(streamed.body == expected_pieces(40, 10000));

  // HTTP/1.1 on the same port.
  auto plain = fetch(server.url("/hello"));
  EXPECT_EQ(plain.http_version, CURL_HTTP_VERSION_1_1);
  EXPECT_EQ(plain.body, "hello over 11 host 127.0.0.1:" + std::to_string(server.port()));

  ASSERT_TRUE(eventually([&] { return access_lines(logs).size() == 5; }));
  const auto lines = access_lines(logs);
  EXPECT_NE(lines[0].find("\"GET /hello HTTP/2.0\" 200"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\"HEAD /hello HTTP/2.0\" 200"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("\"POST /echo HTTP/2.0\" 200"), std::string::npos) << lines[2];
  EXPECT_NE(lines[4].find("\"GET /hello HTTP/1.1\" 200"), std::string::npos) << lines[4];
}

TEST(H2Test, LayersApplyAsForHttp11) {
  runtime::RuntimePtr rt;
  Router router = test_router();
  router.get("/slow", [&rt](Request&) -> runtime::Future<Response> {
    co_await rt->wait(5s);
    co_return Response::text("late");
  });
  ServiceOptions options;
  options.timeout = 300ms;
  TestServer server(std::move(router), options);
  rt = server.rt();

  auto timed_out = fetch(server.url("/slow"), h2());
  EXPECT_EQ(timed_out.status, 408);
  EXPECT_EQ(timed_out.body, "");

  // Cookies in several headers (as HTTP/2 may split them), and Set-Cookie back.
  ClientRequest cookies = h2();
  cookies.headers = {"Cookie: a=1", "Cookie: b=2"};
  auto jar = fetch(server.url("/cookies"), cookies);
  EXPECT_EQ(jar.header("set-cookie"), "seen=1-2");

  // The route's body limit: over it a 400, and the unread rest does not stop the connection.
  ClientRequest small = h2("POST");
  small.body = std::string(1000, 'x');
  EXPECT_EQ(fetch(server.url("/limited"), small).body, "1000");
  ClientRequest over = h2("POST");
  over.body = std::string(900000, 'x');  // past the stream's window, within the drain
  auto refused = fetch(server.url("/limited"), over);
  EXPECT_EQ(refused.code, CURLE_OK);
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("BadJsonBody"), std::string::npos) << refused.body;
  auto ignored = fetch(server.url("/ignore"), over);
  EXPECT_EQ(ignored.code, CURLE_OK);
  EXPECT_EQ(ignored.status, 200);
  EXPECT_EQ(ignored.body, "ignored");
}

// A stream whose body stops arriving gets its 408 at the request time-out (the rest of the body
// is not waited for), and the connection goes on serving.
TEST(H2Test, StalledRequestBodyIsAnswered408AtTheTimeout) {
  runtime::RuntimePtr rt;
  Router router = test_router();
  router.post("/read", [](Request& r) -> runtime::Future<Response> {
    std::string all;
    auto body = r.take_body();
    while (auto piece = co_await body->next()) all += *piece;
    co_return Response::text(all);
  });
  router.post("/wait", [&rt](Request&) -> runtime::Future<Response> {
    co_await rt->wait(20s);
    co_return Response::text("late");
  });
  ServiceOptions options;
  options.timeout = 500ms;
  options.header_read_timeout = 6s;  // the wait for each body piece: what a stall waited for
  TestServer server(std::move(router), options);
  rt = server.rt();
  H2Client client(server.port());
  for (const char* path : {"/read", "/wait"}) {
    const int32_t id = client.submit(
        {{":method", "POST"}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", path}},
        true);
    client.send(id, "the first part only");
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.run_until([&] { return client.answer(id).closed; })) << path;
    EXPECT_LT(std::chrono::steady_clock::now() - before, 4s) << path;
    EXPECT_EQ(client.answer(id).status, 408) << path;
  }
  const int32_t after = client.get("/hello");
  ASSERT_TRUE(client.run_until([&] { return client.answer(after).closed; }));
  EXPECT_EQ(client.answer(after).status, 200);
}

TEST(H2Test, ConcurrentStreamsShareOneConnection) {
  constexpr int kStreams = 8;
  std::mutex mu;
  std::set<uint16_t> peers;
  std::atomic<int> arrived = 0;
  auto all_here = runtime::AsyncEvent::make();
  Router router;
  // Answers only once every stream has arrived: served one after another they would never end.
  router.get("/gate/:n", [&](Request& r) -> runtime::Future<Response> {
    {
      std::lock_guard lock(mu);
      peers.insert(r.peer->port());
    }
    if (++arrived == kStreams) all_here->set();
    co_await all_here->wait();
    Response res(Status::ok, "text/plain", "");
    res.stream = std::make_shared<Pieces>(5, 20000);
    co_return res;
  });
  TestServer server(std::move(router));

  H2Client client(server.port());
  std::vector<int32_t> ids;
  for (int i = 0; i < kStreams; ++i) ids.push_back(client.get("/gate/" + std::to_string(i)));
  ASSERT_TRUE(client.run_until([&] {
    return std::all_of(ids.begin(), ids.end(),
                       [&](int32_t id) { return client.answer(id).closed; });
  }));
  for (int32_t id : ids) {
    EXPECT_EQ(client.answer(id).status, 200);
    EXPECT_EQ(client.answer(id).error, 0u);
    EXPECT_EQ(client.answer(id).body.size(), 100000u);
    EXPECT_TRUE(client.answer(id).body == expected_pieces(5, 20000));
  }
  EXPECT_EQ(arrived.load(), kStreams);
  EXPECT_EQ(peers.size(), 1u);

  // The connection serves streams opened after the first ones ended (libcurl 7.88 cannot be used
  // for this: it fails a second transfer on a reused prior-knowledge connection before sending).
  const int32_t later = client.get("/gate/again");
  ASSERT_TRUE(client.run_until([&] { return client.answer(later).closed; }));
  EXPECT_EQ(client.answer(later).status, 200);
  EXPECT_EQ(client.answer(later).body.size(), 100000u);
  EXPECT_EQ(peers.size(), 1u);
}

TEST(H2Test, MalformedInputClosesTheConnectionOnly) {
  TestServer server(test_router());
  struct Case {
    std::string name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      // A frame of an unknown length on stream 0 that claims to be DATA.
      {"DATA on stream 0", std::string(kH2Preface) + kEmptySettings +
                               std::string("\x00\x00\x03\x00\x00\x00\x00\x00\x00xyz", 12)},
      // HEADERS with a header block that does not decode.
      {"bad header block",
       std::string(kH2Preface) + kEmptySettings +
           std::string("\x00\x00\x04\x01\x05\x00\x00\x00\x01\xff\xff\xff\xff", 13)},
      // A SETTINGS frame of a length that is no multiple of 6.
      {"bad settings",
       std::string(kH2Preface) +
           std::string("\x00\x00\x05\x04\x00\x00\x00\x00\x00\x01\x02\x03\x04\x05", 14)},
  };
  for (const auto& c : cases) {
    RawClient client(server.port());
    client.send(c.bytes);
    const std::string got = client.read_all();  // returns once the server closed
    const auto types = frame_types(got);
    ASSERT_FALSE(types.empty()) << c.name;
    EXPECT_EQ(types.back(), kGoaway) << c.name;
  }
  // Bytes that start like the preface and then turn into something else are HTTP/1.1's; a
  // preface cut short by the end of the connection is no request at all.
  RawClient other(server.port());
  other.send("PRI /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(other.read_all().starts_with("HTTP/1.1 404"));
  RawClient cut(server.port());
  cut.send(kH2Preface.substr(0, 10));
  cut.socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send);
  EXPECT_EQ(cut.read_all(), "");
  // The server goes on serving.
  EXPECT_EQ(fetch(server.url("/hello"), h2()).status, 200);
}

TEST(H2Test, IdleConnectionsAreClosedWithGoaway) {
  ServiceOptions options;
  options.header_read_timeout = 300ms;
  TestServer server(test_router(), options);
  RawClient idle(server.port());
  idle.send(std::string(kH2Preface) + kEmptySettings);
  const auto before = std::chrono::steady_clock::now();
  const auto types = frame_types(idle.read_all());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), 4);  // the server's SETTINGS
  EXPECT_EQ(types.back(), kGoaway);
}

TEST(H2Test, ClientResetIsLoggedAs499) {
  runtime::RuntimePtr rt;
  std::atomic<int> started = 0;
  Router router;
  router.get("/forever", [&](Request&) -> runtime::Future<Response> {
    ++started;
    co_await rt->wait(60s);
    co_return Response::text("late");
  });
  TestServer server(std::move(router));
  rt = server.rt();
  log::CapturedLogs logs;
  ClientRequest req = h2();
  req.timeout_ms = 500;
  auto gave_up = fetch(server.url("/forever"), req);
  EXPECT_EQ(gave_up.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(started.load(), 1);
  ASSERT_TRUE(eventually([&] { return access_lines(logs).size() == 1; }));
  EXPECT_NE(access_lines(logs)[0].find("\"GET /forever HTTP/2.0\" 499"), std::string::npos)
      << access_lines(logs)[0];
}

TEST(H2Test, ShutdownFinishesTheStreamInFlight) {
  runtime::RuntimePtr rt;
  std::atomic<int> started = 0;
  Router router;
  router.get("/slow", [&](Request&) -> runtime::Future<Response> {
    ++started;
    co_await rt->wait(800ms);
    Response res(Status::ok, "text/plain", "");
    res.stream = std::make_shared<Pieces>(10, 50000);
    co_return res;
  });
  TestServer server(std::move(router));
  rt = server.rt();

  ClientResponse slow;
  std::thread client([&] { slow = fetch(server.url("/slow"), h2()); });
  ASSERT_TRUE(eventually([&] { return started.load() == 1; }));
  // An idle HTTP/2 connection is told to go and closed.
  RawClient idle(server.port());
  idle.send(std::string(kH2Preface) + kEmptySettings);
  // The server's SETTINGS: the connection is served.
  uint8_t head[9];
  boost::asio::read(idle.socket, boost::asio::buffer(head));
  ASSERT_EQ(head[3], 4);
  std::string payload((head[0] << 16) | (head[1] << 8) | head[2], '\0');
  boost::asio::read(idle.socket, boost::asio::buffer(payload));

  auto stopped = server.stopped_future();
  server.begin_stop();
  const auto idle_types = frame_types(idle.read_all());
  ASSERT_FALSE(idle_types.empty());
  EXPECT_EQ(idle_types.back(), kGoaway);
  client.join();
  EXPECT_EQ(slow.code, CURLE_OK);
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(slow.body.size(), 500000u);
  EXPECT_TRUE(slow.body == expected_pieces(10, 50000));
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  stopped.get();
}

}  // namespace h2_test
}  // namespace
}  // namespace quorva::common::http
