// What a hostile client can send the `quorva-backend` binary, on both of its ports: requests
// whose end a proxy in front could see elsewhere are refused and their connection closed (the
// bytes after them are never read as a request); a body that stops arriving, is malformed or
// passes its route's limit is answered 408, 400 or 413 and its connection closed, on every way in
// that takes a body; a body declared over its limit is refused on its head, before any of it is
// sent; a WebSocket client that floods pings and never reads costs a few MiB; control characters
// in a client's text reach the server's log escaped.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "local_backend/tests/backend_server.h"
#include "local_backend/tests/limits_app.h"

namespace quorva::local_backend {
namespace {
namespace server_client_input_test {

using testing::BackendOptions;
using testing::BackendServer;
using testing::Connection;
using namespace std::chrono_literals;

class ClientInputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The echo's limit small, so that a body passes it within what the echo reads ahead. A short
    // request time-out, and beside it a server with the usual one for bodies of tens of MiB
    // (which a sanitizer build takes seconds to read).
    for (const char* timeout : {"3", "300"}) {
      BackendOptions options;
      options.env = {{"HTTP_SERVER_TIMEOUT_SECONDS", timeout}, {"MAX_ECHO_BYTES", "65536"}};
      auto server = std::make_unique<BackendServer>(options);
      const testing::Reply pushed = testing::push_limits_app(*server);
      ASSERT_EQ(pushed.status, 200) << pushed.body;
      (server_ ? roomy_ : server_) = std::move(server);
    }
  }
  static void TearDownTestSuite() {
    server_.reset();
    roomy_.reset();
  }

  // Sends `bytes` on a fresh connection and reads until the server closes it (or 15 s pass:
  // `closed` is then false). A server that answers and closes before it has all of them is
  // read all the same: sending just stops.
  struct Exchange {
    std::string text;
    bool closed = false;
    // Until the close, and until the first byte of the answer.
    std::chrono::steady_clock::duration took{};
    std::chrono::steady_clock::duration answered{};
  };
  static Exchange exchange(uint16_t port, const std::string& bytes) {
    Connection c(port, 15s);
    timeval limit{15, 0};
    ::setsockopt(c.socket().native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    for (size_t at = 0; at < bytes.size();) {
      boost::system::error_code ec;
      at += c.socket().write_some(boost::asio::buffer(bytes.data() + at, bytes.size() - at), ec);
      if (ec) break;
    }
    Exchange out;
    const auto start = std::chrono::steady_clock::now();
    char buf[4096];
    for (;;) {
      boost::system::error_code ec;
      const size_t n = c.socket().read_some(boost::asio::buffer(buf), ec);
      if (ec) {
        out.closed = ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
        break;
      }
      if (out.text.empty()) out.answered = std::chrono::steady_clock::now() - start;
      out.text.append(buf, n);
    }
    out.took = std::chrono::steady_clock::now() - start;
    return out;
  }

  static size_t responses_in(const std::string& text) {
    size_t n = 0;
    for (size_t at = text.find("HTTP/1.1 "); at != std::string::npos;
         at = text.find("HTTP/1.1 ", at + 1)) {
      ++n;
    }
    return n;
  }

  static std::unique_ptr<BackendServer> server_;
  static std::unique_ptr<BackendServer> roomy_;
};
std::unique_ptr<BackendServer> ClientInputTest::server_;
std::unique_ptr<BackendServer> ClientInputTest::roomy_;

TEST_F(ClientInputTest, TransferEncodingThatCouldBeReadTwoWaysIsRefusedOnBothPorts) {
  struct Port {
    std::string name;
    uint16_t port;
    std::string target;
  };
  const std::vector<Port> ports = {{"API", server_->port(), "/echo"},
                                   {"HTTP actions", server_->site_port(), "/echo"}};
  struct Case {
    std::string fields;
    std::string status_line;
  };
  const std::vector<Case> cases = {
      {"Transfer-Encoding: cow\r\n", "HTTP/1.1 400 "},
      {"Transfer-Encoding: chunked, cow\r\n", "HTTP/1.1 400 "},
      {"Transfer-Encoding: gzip, chunked\r\n", "HTTP/1.1 501 "},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1 400 "},
      {"Transfer-Encoding: chunked, chunked\r\n", "HTTP/1.1 400 "},
      {"Transfer-Encoding:\r\n", "HTTP/1.1 400 "},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "HTTP/1.1 400 "},
  };
  // A second request hides after each head, where a reading that ignores the coding puts the
  // end of the first; it must never be answered.
  const std::string smuggled = "GET /instance_name HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (const Port& p : ports) {
    for (const Case& c : cases) {
      SCOPED_TRACE(p.name + ": " + c.fields);
      const Exchange got = exchange(
          p.port, "POST " + p.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.fields +
                      "\r\n5\r\nhello\r\n0\r\n\r\n" + smuggled);
      EXPECT_TRUE(got.text.starts_with(c.status_line)) << got.text;
      EXPECT_EQ(responses_in(got.text), 1u) << got.text;
      EXPECT_EQ(got.text.find(std::string(testing::kInstanceName)), std::string::npos) << got.text;
      EXPECT_TRUE(got.closed);
    }
    // The control: plain chunked is read, and the next request on the connection answered.
    const Exchange fine = exchange(
        p.port, "POST " + p.target +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "5\r\nhello\r\n0\r\n\r\nGET /instance_name HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    "Connection: close\r\n\r\n");
    EXPECT_EQ(responses_in(fine.text), 2u) << fine.text;
  }
}

TEST_F(ClientInputTest, ShortBodyIsAnswered408WithinTheRequestTimeoutOnBothPorts) {
  // Content-Length 1000, two bytes, then silence: a mutation on the API port, an HTTP action
  // through the HTTP-actions port. The request time-out is 3 s here.
  const std::vector<std::pair<uint16_t, std::string>> requests = {
      {server_->port(), "POST /api/mutation HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\""},
      {server_->site_port(), "POST /hook HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Content-Type: text/plain\r\nContent-Length: 1000\r\n\r\nab"},
  };
  for (const auto& [port, bytes] : requests) {
    SCOPED_TRACE(port);
    const Exchange got = exchange(port, bytes);
    EXPECT_TRUE(got.text.starts_with("HTTP/1.1 408 ")) << got.text;
    EXPECT_EQ(responses_in(got.text), 1u) << got.text;
    EXPECT_TRUE(got.closed);
    EXPECT_GE(got.took, 2500ms);
    EXPECT_LT(got.took, 12s);
  }
}

// A chunked body of `size` bytes.
std::string chunked_body(size_t size) {
  std::string out;
  constexpr size_t kPiece = 1 << 16;
  const std::string piece(kPiece, 'q');
  for (size_t left = size; left > 0;) {
    const size_t n = std::min(left, kPiece);
    out += fmt::format("{:x}\r\n", n);
    out.append(piece, 0, n);
    out += "\r\n";
    left -= n;
  }
  return out + "0\r\n\r\n";
}

TEST_F(ClientInputTest, BodyThatStallsIsMalformedOrIsOverItsLimitIsRefusedOnEveryWayIn) {
  // Each way in that takes a body: an HTTP action that reads it whole, the same through the HTTP
  // actions port, the echo, which streams it back, and a mutation, whose JSON body is read whole
  // under its route's limit (a body over it is refused as any unreadable JSON body is: 400).
  struct Way {
    std::string name;
    bool site_port;
    std::string target;
    std::string content_type;
    size_t limit;
    std::string over_limit_status_line;
  };
  const std::vector<Way> ways = {
      {"HTTP action", false, "/http/read", "text/plain", 20971520, "HTTP/1.1 413 "},
      {"HTTP actions port", true, "/read", "text/plain", 20971520, "HTTP/1.1 413 "},
      {"echo", false, "/echo", "text/plain", 65536, "HTTP/1.1 413 "},
      {"mutation", false, "/api/mutation", "application/json", 16779216, "HTTP/1.1 400 "},
  };
  struct Case {
    std::string name;
    // The framing fields and the body.
    std::function<std::string(const Way&)> rest;
    std::function<std::string(const Way&)> status_line;
    // The server it goes to.
    BackendServer* server;
  };
  const std::vector<Case> cases = {
      // Content-Length 1000, two bytes, then silence (the request time-out is 3 s there).
      {"stalled", [](const Way&) { return std::string("Content-Length: 1000\r\n\r\n{\""); },
       [](const Way&) { return std::string("HTTP/1.1 408 "); }, server_.get()},
      {"malformed chunk size",
       [](const Way&) {
         return std::string("Transfer-Encoding: chunked\r\n\r\n2\r\n{\"\r\nffffffffffffffffff\r\n");
       },
       [](const Way&) { return std::string("HTTP/1.1 400 "); }, server_.get()},
      // Well over it, so that what is left unread is more than the server would read and drop
      // to keep the connection.
      {"chunked over the limit",
       [](const Way& w) {
         return "Transfer-Encoding: chunked\r\n\r\n" + chunked_body(w.limit + (4 << 20));
       },
       [](const Way& w) { return w.over_limit_status_line; }, roomy_.get()},
  };
  for (const Way& way : ways) {
    for (const Case& c : cases) {
      SCOPED_TRACE(way.name + ": " + c.name);
      const Exchange got =
          exchange(way.site_port ? c.server->site_port() : c.server->port(),
                   "POST " + way.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " +
                       way.content_type + "\r\n" + c.rest(way));
      EXPECT_TRUE(got.text.starts_with(c.status_line(way))) << got.text.substr(0, 2000);
      EXPECT_EQ(responses_in(got.text), 1u) << got.text.substr(0, 2000);
      EXPECT_TRUE(got.closed);
    }
  }
}

TEST_F(ClientInputTest, BodyDeclaredOverItsLimitIsRefusedOnItsHead) {
  // An upload URL of the app's mutation: its target on the main port.
  const testing::Reply url = testing::fetch(server_->port(), "POST", "/api/mutation",
                                            {"Content-Type: application/json"},
                                            R"({"path":"bodies:uploadUrl","args":{}})");
  ASSERT_EQ(url.status, 200) << url.body;
  const std::string upload = json::parse(url.body).find("value")->as_string();
  const size_t path = upload.find("/api/storage/upload");
  ASSERT_NE(path, std::string::npos) << upload;

  struct Case {
    std::string name;
    uint16_t port;
    std::string target;
    std::string status_line;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"upload URL", server_->port(), upload.substr(path), "HTTP/1.1 413 ", "FileTooLarge"},
      {"HTTP action", server_->port(), "/http/read", "HTTP/1.1 413 ", "PayloadTooLarge"},
      {"HTTP actions port", server_->site_port(), "/read", "HTTP/1.1 413 ", "PayloadTooLarge"},
      // The JSON routes refuse a body over their limit as they refuse any unreadable body.
      {"mutation", server_->port(), "/api/mutation", "HTTP/1.1 400 ", "length limit exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 6 GiB declared, and only the head sent: the answer waits for none of the body.
    const Exchange got = exchange(c.port, "POST " + c.target +
                                              " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                              "Content-Type: application/json\r\n"
                                              "Content-Length: 6442450944\r\n\r\n");
    EXPECT_TRUE(got.text.starts_with(c.status_line)) << got.text;
    EXPECT_NE(got.text.find(c.says), std::string::npos) << got.text;
    EXPECT_TRUE(got.closed);
    // Within the request time-out (3 s): answered on the head, not timed out.
    EXPECT_LT(got.answered, 2500ms);
  }
}

// The resident memory of process `pid`, in bytes.
size_t resident_bytes(pid_t pid) {
  std::istringstream in(testing::slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// A client that opens the sync WebSocket, then sends Ping frames as fast as it can and never
// reads: each Ping is answered as it is read, and reading waits while the answer cannot be
// written, so the server holds nothing for the Pings it has taken (the kernel's socket buffers
// hold the answers). What the server holds is measured across a second run of Pings, after a
// first that warms the connection's thread up. (Under AddressSanitizer freed memory is held back
// for a while before reuse, up to 256 MiB: the server runs with that quarantine small, so that
// what it holds shows.)
TEST(PingFloodTest, AClientThatNeverReadsCostsAFewMiB) {
  BackendOptions options;
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.env = {{"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") +
                                      ":quarantine_size_mb=1:thread_local_quarantine_size_kb=64"}};
  BackendServer server(options);
  Connection c(server.port(), 15s);
  c.send("GET /api/sync HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
         "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\n\r\n");
  std::string head;
  char byte;
  while (!head.ends_with("\r\n\r\n") && c.socket().read_some(boost::asio::buffer(&byte, 1))) {
    head += byte;
  }
  ASSERT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;

  // Masked Pings without payload, many to a write. Sending stops after `count` more, or when the
  // server stops taking them (a write that waits 3 s).
  std::string pings;
  for (int i = 0; i < 8192; ++i) pings += std::string("\x89\x80\0\0\0\0", 6);
  timeval limit{3, 0};
  ::setsockopt(c.socket().native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  size_t sent = 0;
  auto flood = [&](size_t count) {
    const size_t until = sent + count;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (sent < until && std::chrono::steady_clock::now() < deadline) {
      boost::system::error_code ec;
      const size_t n = c.socket().write_some(boost::asio::buffer(pings), ec);
      if (ec) return;
      sent += n / 6;
    }
  };
  flood(500'000);
  std::this_thread::sleep_for(1s);
  const size_t before = resident_bytes(server.pid());
  const size_t warm = sent;
  flood(2'000'000);
  std::this_thread::sleep_for(1s);
  const size_t after = resident_bytes(server.pid());
  EXPECT_GT(sent, 100'000u);
  EXPECT_LT(after, before + (16u << 20)) << "pings sent: " << warm << " then " << sent - warm
                                          << ", resident " << before << " -> " << after
                                          << " bytes";
  // The server still serves others.
  EXPECT_EQ(testing::fetch(server.port(), "GET", "/instance_name").body, testing::kInstanceName);
}

TEST_F(ClientInputTest, ControlCharactersInAFunctionPathAreEscapedInTheLog) {
  // NUL and ESC (the start of a colour sequence) in the path of a function that does not exist.
  const std::string body = R"({"path":"m\u0000x\u001b[31m:send","args":{},"format":"json"})";
  testing::Reply reply = testing::fetch(server_->port(), "POST", "/api/mutation",
                                        {"Content-Type: application/json"}, body);
  EXPECT_NE(reply.status, 200);
  ASSERT_TRUE(server_->wait_for_log("[31m:send", 10s)) << server_->log();
  const std::string log = server_->log();
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << "a raw ESC in the log";
  EXPECT_EQ(log.find(std::string(1, '\0')), std::string::npos) << "a raw NUL in the log";
  EXPECT_NE(log.find("\\u{1b}[31m:send"), std::string::npos) << log;
}

}  // namespace server_client_input_test
}  // namespace
}  // namespace quorva::local_backend
