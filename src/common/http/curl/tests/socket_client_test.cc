// The Unix-socket client against a peer of the test's own on a socket in a temporary directory:
// a request with its body reaches the peer and its connection is kept for the next one, a body
// is handed out while the peer is still sending it, one limit covers the whole exchange, and the
// failures callers act on (limit before the head, no connection, anything else) are told apart.
#include "common/http/curl/socket_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/http/fetch/tests/loopback.h"
#include "runtime/prod.h"

namespace quorva::common::http::curl {
namespace {
namespace socket_client_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using local = asio::local::stream_protocol;
using testing::Gate;
using Request = bhttp::request<bhttp::string_body>;

runtime::ProdRuntime& rt() {
  static auto r = runtime::ProdRuntime::make(runtime::init_executor());
  return *r;
}

template <typename T>
T run(runtime::Future<T> f) {
  return rt().block_on("socket_client_test", std::move(f));
}

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/qsock-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

void write(local::socket& s, std::string_view text) { asio::write(s, asio::buffer(text)); }

void write_chunk(local::socket& s, std::string_view data) {
  write(s, fmt::format("{:x}\r\n{}\r\n", data.size(), data));
}

// Serves HTTP/1.1 on a socket: one thread per connection, requests read one after another on
// it until the client closes; the handler writes each answer itself.
class SocketServer {
 public:
  using Handler = std::function<void(const Request&, local::socket&)>;

  SocketServer(std::string path, Handler handler)
      : path_(std::move(path)), handler_(std::move(handler)), acceptor_(io_, local::endpoint(path_)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~SocketServer() {
    stopping_ = true;
    boost::system::error_code ec;
    local::socket s(io_);
    s.connect(local::endpoint(path_), ec);
    thread_.join();
    // The client keeps idle connections open: end them so their threads return.
    for (auto& socket : sockets_) socket->shutdown(local::socket::shutdown_both, ec);
    for (auto& c : connections_) c.join();
  }
  int accepted() const { return accepted_; }

 private:
  void serve() {
    while (!stopping_) {
      auto socket = std::make_shared<local::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      if (ec || stopping_) continue;
      ++accepted_;
      sockets_.push_back(socket);
      connections_.emplace_back([this, socket] {
        beast::flat_buffer buffer;
        while (true) {
          Request req;
          boost::system::error_code ec;
          bhttp::read(*socket, buffer, req, ec);
          if (ec) return;
          try {
            handler_(req, *socket);
          } catch (const std::exception&) {
            return;
          }
        }
      });
    }
  }

  std::string path_;
  Handler handler_;
  asio::io_context io_;
  local::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::vector<std::shared_ptr<local::socket>> sockets_;
  std::vector<std::thread> connections_;
};

TEST(UnixSocketClient, ARequestReachesThePeerAndItsConnectionIsKept) {
  TempDir dir;
  const std::string sock = dir.path + "/s.sock";
  std::vector<std::string> seen;
  SocketServer server(sock, [&](const Request& req, local::socket& s) {
    seen.push_back(fmt::format("{} {} {} {}", std::string(req.method_string()),
                               std::string(req.target()), std::string(req["Content-Type"]),
                               req.body()));
    const std::string body = "got " + std::to_string(req.body().size());
    write(s, fmt::format("HTTP/1.1 201 Created\r\nX-Peer: app\r\nContent-Length: {}\r\n\r\n{}",
                         body.size(), body));
  });
  UnixSocketClient client(sock);
  for (int i = 0; i < 3; ++i) {
    SocketRequest req;
    req.method = "POST";
    req.path = "/invoke";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = R"({"quorva":1})";
    req.time_limit = std::chrono::seconds(10);
    auto [status, peer, body] = run([&]() -> runtime::Future<std::tuple<int, std::string, std::string>> {
      SocketResponse resp = co_await client.send(req);
      std::string body = co_await resp.read_all();
      co_return std::make_tuple(int(resp.status()), std::string(resp.header("x-peer").value_or("")),
                                body);
    }());
    EXPECT_EQ(status, 201);
    EXPECT_EQ(peer, "app");
    EXPECT_EQ(body, "got 12");
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], R"(POST /invoke application/json {"quorva":1})");
  // A copy of the client shares the cached connection.
  UnixSocketClient copy = client;
  run([&]() -> runtime::Future<void> {
    // Named: g++ 12 mis-copies braced temporaries around a co_await.
    SocketRequest req;
    SocketResponse resp = co_await copy.send(req);
    co_await resp.read_all();
  }());
  EXPECT_EQ(server.accepted(), 1);
}

TEST(UnixSocketClient, TheBodyIsHandedOutWhileThePeerStillSendsIt) {
  TempDir dir;
  const std::string sock = dir.path + "/s.sock";
  Gate second;
  SocketServer server(sock, [&](const Request&, local::socket& s) {
    write(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    write_chunk(s, "line one\n");
    second.wait();
    write_chunk(s, "line two");
    write_chunk(s, "");
  });
  UnixSocketClient client(sock);
  std::vector<std::string> chunks = run([&]() -> runtime::Future<std::vector<std::string>> {
    SocketRequest req;
    SocketResponse resp = co_await client.send(req);
    std::vector<std::string> out;
    // The first piece arrives while the peer holds the rest back.
    std::optional<std::string> first = co_await resp.next_chunk();
    out.push_back(first.value_or("<end>"));
    second.open();
    while (auto chunk = co_await resp.next_chunk()) out.push_back(*chunk);
    co_return out;
  }());
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks[0], "line one\n");
  std::string rest;
  for (size_t i = 1; i < chunks.size(); ++i) rest += chunks[i];
  EXPECT_EQ(rest, "line two");
}

struct Outcome {
  std::string stage;  // "send" or "body" or "ok"
  std::optional<ExchangeFailure::Kind> kind;
  bool head_received = false;
  double seconds = 0;
};

// Runs one GET of `path` to its end: where it stopped, and the failure's kind.
Outcome exchange(const UnixSocketClient& client, std::string path,
                 std::chrono::milliseconds limit) {
  Outcome out;
  out.stage = "send";
  const auto start = std::chrono::steady_clock::now();
  try {
    run([&]() -> runtime::Future<void> {
      SocketRequest req;
      req.path = path;
      req.time_limit = limit;
      SocketResponse resp = co_await client.send(req);
      out.stage = "body";
      co_await resp.read_all();
      out.stage = "ok";
    }());
  } catch (const errors::Error& e) {
    if (const auto* f = e.find<ExchangeFailure>()) {
      out.kind = f->kind();
      out.head_received = f->head_received();
    }
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return out;
}

TEST(UnixSocketClient, FailuresAreToldApart) {
  using Kind = ExchangeFailure::Kind;
  TempDir dir;
  Gate release;
  const std::string sock = dir.path + "/s.sock";
  SocketServer server(sock, [&](const Request&, local::socket&) { release.wait(); });
  // A peer that never answers: the limit expires before the head, after about the limit.
  Outcome silent = exchange(UnixSocketClient(sock), "/health", std::chrono::milliseconds(300));
  EXPECT_EQ(silent.stage, "send");
  EXPECT_EQ(silent.kind, Kind::TimedOut);
  EXPECT_FALSE(silent.head_received);
  EXPECT_GE(silent.seconds, 0.25);
  EXPECT_LT(silent.seconds, 3.0);
  release.open();

  // No socket file, and a socket file nobody listens on: no connection.
  Outcome missing = exchange(UnixSocketClient(dir.path + "/none.sock"), "/health", std::chrono::seconds(5));
  EXPECT_EQ(missing.stage, "send");
  EXPECT_EQ(missing.kind, Kind::ConnectFailed);
  const std::string stale = dir.path + "/stale.sock";
  {
    asio::io_context io;
    local::acceptor gone(io, local::endpoint(stale));
  }
  ASSERT_TRUE(std::filesystem::exists(stale));
  Outcome refused = exchange(UnixSocketClient(stale), "/health", std::chrono::seconds(5));
  EXPECT_EQ(refused.kind, Kind::ConnectFailed);
  EXPECT_LT(refused.seconds, 3.0);
}

TEST(UnixSocketClient, TheLimitCoversTheBodyAndABrokenReplyIsAnotherFailure) {
  using Kind = ExchangeFailure::Kind;
  TempDir dir;
  Gate release;
  const std::string sock = dir.path + "/s.sock";
  SocketServer server(sock, [&](const Request& req, local::socket& s) {
    if (req.target() == "/stall") {
      write(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
      write_chunk(s, "early\n");
      release.wait();
      throw std::runtime_error("done");
    }
    // Cut off in the middle of a body of known length.
    write(s, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
    s.shutdown(local::socket::shutdown_both);
    throw std::runtime_error("closed");
  });
  UnixSocketClient client(sock);
  Outcome stalled = exchange(client, "/stall", std::chrono::milliseconds(400));
  release.open();
  EXPECT_EQ(stalled.stage, "body");
  EXPECT_EQ(stalled.kind, Kind::TimedOut);
  EXPECT_TRUE(stalled.head_received);
  EXPECT_GE(stalled.seconds, 0.35);
  EXPECT_LT(stalled.seconds, 3.0);

  Outcome cut = exchange(client, "/cut", std::chrono::seconds(5));
  EXPECT_EQ(cut.stage, "body");
  EXPECT_EQ(cut.kind, Kind::Other);
  EXPECT_TRUE(cut.head_received);
}

TEST(UnixSocketClient, ARequestThatIsNotHttpIsRefusedBeforeSending) {
  UnixSocketClient client("/nonexistent/s.sock");
  for (const char* path : {"", "health", "/a b", "/a\r\nX: y"}) {
    SocketRequest req;
    req.path = path;
    EXPECT_THROW(run(client.send(req)), errors::Error) << path;
  }
  SocketRequest bad_header;
  bad_header.headers = {{"X-Bad", "a\r\nb"}};
  EXPECT_THROW(run(client.send(bad_header)), errors::Error);
}

}  // namespace socket_client_test
}  // namespace
}  // namespace quorva::common::http::curl
