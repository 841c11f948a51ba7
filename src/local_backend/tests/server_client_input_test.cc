// What a hostile client can send the `quorva-backend` binary, on both of its ports: requests
// whose end a proxy in front could see elsewhere are refused and their connection closed (the
// bytes after them are never read as a request); a body that stops arriving is answered 408
// within the request time-out; control characters in a client's text reach the server's log
// escaped.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "local_backend/tests/backend_server.h"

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
    BackendOptions options;
    options.env = {{"HTTP_SERVER_TIMEOUT_SECONDS", "3"}};
    server_ = std::make_unique<BackendServer>(options);
  }
  static void TearDownTestSuite() { server_.reset(); }

  // Sends `bytes` on a fresh connection and reads until the server closes it (or 15 s pass:
  // `closed` is then false).
  struct Exchange {
    std::string text;
    bool closed = false;
    std::chrono::steady_clock::duration took{};
  };
  static Exchange exchange(uint16_t port, const std::string& bytes) {
    Connection c(port, 15s);
    c.send(bytes);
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
};
std::unique_ptr<BackendServer> ClientInputTest::server_;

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
