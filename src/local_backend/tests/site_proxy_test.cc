// The HTTP-actions port over a real main-port listener on 127.0.0.1 whose "/http/" routes echo
// what reached them: targets arrive byte for byte, bodies whole both ways, the proxy's own
// answers (405, /version) never reach the main port, and an unreachable main port gives the
// internal-error answer while the proxy keeps serving.
#include "local_backend/site_proxy.h"

#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "common/http/fetch_client.h"
#include "common/http/tests/test_server.h"

namespace quorva::local_backend {
namespace {
namespace site_proxy_test {

using common::http::Request;
using common::http::Response;
using common::http::testing::ClientRequest;
using common::http::testing::fetch;
using common::http::testing::TestServer;

// What the main port's HTTP-action routes saw: method, target, Host and body length in
// headers, the body itself echoed back. "x-answer-status" picks the status of the answer.
struct EchoRoutes {
  std::atomic<int> hits = 0;

  common::http::Router router() {
    common::http::Router r;
    auto handler = [this](Request& request) -> runtime::Future<Response> {
      ++hits;
      std::string body;
      if (auto stream = request.take_body()) {
        while (auto piece = co_await stream->next()) body += *piece;
      }
      Response res(common::http::Status::ok);
      if (auto want = request.header("x-answer-status")) {
        res.status = static_cast<common::http::Status>(std::stoi(std::string(*want)));
        res.headers.set("x-answer-kept", "yes");
      }
      res.headers.set("x-seen-method", request.method_name);
      res.headers.set("x-seen-target", request.target);
      res.headers.set("x-seen-host", std::string(request.header("host").value_or("")));
      res.headers.set("x-seen-length", std::to_string(body.size()));
      if (request.method == common::http::Verb::head) {
        // The length a GET would have had.
        res.headers.set(common::http::Field::content_length, "1234");
      } else if (request.header("x-answer-chunked")) {
        // Chunked, no length declared.
        const size_t half = body.size() / 2;
        res.stream = common::http::chunk_stream({body.substr(0, half), body.substr(half)});
      } else {
        res.body = std::move(body);
      }
      co_return res;
    };
    const std::vector<common::http::Verb> all = {
        common::http::Verb::get,   common::http::Verb::post,    common::http::Verb::put,
        common::http::Verb::patch, common::http::Verb::delete_, common::http::Verb::options,
        common::http::Verb::head};
    r.methods(all, "/http/", handler, {common::http::kNoBodyLimit});
    r.methods(all, "/http/*rest", handler, {common::http::kNoBodyLimit});
    return r;
  }
};

class ProxyFixture {
 public:
  explicit ProxyFixture(std::string forward_prefix)
      : rt_(runtime::ProdRuntime::make(common::http::testing::shared_executor())) {
    std::promise<uint16_t> port;
    auto port_future = port.get_future();
    auto serve = dev_site_proxy(
        rt_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0),
        std::move(forward_prefix), broadcast_,
        [&port](boost::asio::ip::tcp::endpoint e) { port.set_value(e.port()); });
    rt_->spawn_background("site_proxy", [serve, this]() -> runtime::Future<void> {
      try {
        co_await serve();
        done_.set_value();
      } catch (...) {
        done_.set_exception(std::current_exception());
      }
    });
    port_ = port_future.get();
  }
  ~ProxyFixture() {
    broadcast_.send();
    done_.get_future().wait_for(std::chrono::seconds(30));
  }
  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + target;
  }
  uint16_t port() const { return port_; }

 private:
  runtime::RuntimePtr rt_;
  ShutdownBroadcast broadcast_;
  std::promise<void> done_;
  uint16_t port_ = 0;
};

// Sends `request` as written and reads the answer until the server closes.
std::string raw_exchange(uint16_t port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return "";
  }
  (void)!write(fd, request.data(), request.size());
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// A loopback port with no listener.
uint16_t closed_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

class SiteProxyTest : public ::testing::Test {
 protected:
  EchoRoutes echo_;
  TestServer main_{echo_.router()};
  ProxyFixture proxy_{"http://127.0.0.1:" + std::to_string(main_.port()) + "/http"};
};

TEST_F(SiteProxyTest, TargetsReachTheHttpActionRoutesByteForByte) {
  struct Case {
    std::string target;
    std::string forwarded;
  };
  const std::vector<Case> cases = {
      {"/", "/http/"},
      {"/hooks/x?y=1", "/http/hooks/x?y=1"},
      {"/a%2Fb/%E2%82%AC?q=%20x+y&q=2&z", "/http/a%2Fb/%E2%82%AC?q=%20x+y&q=2&z"},
      {"/a/../b/./c", "/http/a/../b/./c"},
      {"/..", "/http/.."},
      {"/?", "/http/?"},
      {"//double//slash", "/http//double//slash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string answer = raw_exchange(
        proxy_.port(),
        "GET " + c.target + " HTTP/1.1\r\nHost: app.quorva.test\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_NE(answer.find("x-seen-target: " + c.forwarded + "\r\n"), std::string::npos) << answer;
    // The Host header goes on as the client sent it.
    EXPECT_NE(answer.find("x-seen-host: app.quorva.test\r\n"), std::string::npos) << answer;
  }
}

TEST_F(SiteProxyTest, MethodsStatusesAndHeadersPassBothWays) {
  struct Case {
    std::string method;
    std::vector<std::string> headers;
    long status;
  };
  const std::vector<Case> cases = {
      {"GET", {}, 200},
      {"DELETE", {}, 200},
      {"OPTIONS", {}, 200},
      {"PATCH", {"x-answer-status: 418"}, 418},
      {"PUT", {"x-answer-status: 404"}, 404},
      {"POST", {"x-answer-status: 500"}, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    ClientRequest req;
    req.method = c.method;
    req.headers = c.headers;
    if (c.method != "GET") req.body = "body of " + c.method;
    auto res = fetch(proxy_.url("/m"), req);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.header("x-seen-method"), c.method);
    EXPECT_EQ(res.header("x-seen-target"), "/http/m");
    EXPECT_EQ(res.body, req.body.value_or(""));
    EXPECT_EQ(res.has_header("x-answer-kept"), c.status != 200);
  }

  // HEAD goes on as HEAD; the answer's length survives without a body.
  ClientRequest head;
  head.head = true;
  auto res = fetch(proxy_.url("/h"), head);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("x-seen-method"), "HEAD");
  EXPECT_EQ(res.header("content-length"), "1234");
  EXPECT_EQ(res.body, "");
}

TEST_F(SiteProxyTest, LargeStreamedBodiesArriveWhole) {
  std::string body(6 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  for (const bool chunked : {true, false}) {
    SCOPED_TRACE(chunked ? "chunked" : "content-length");
    ClientRequest req;
    req.method = "POST";
    req.body = body;
    req.timeout_ms = 60000;
    // The answer comes back in the main port's framing too.
    if (chunked) req.headers = {"Transfer-Encoding: chunked", "x-answer-chunked: 1"};
    auto res = fetch(proxy_.url("/upload"), req);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("x-seen-length"), std::to_string(body.size()));
    EXPECT_TRUE(res.body == body) << "echoed " << res.body.size() << " bytes";
    EXPECT_EQ(res.header("content-length"), chunked ? "" : std::to_string(body.size()));
    EXPECT_EQ(res.header("transfer-encoding"), chunked ? "chunked" : "");
  }
  // A client waiting for "100 Continue" gets it, and its body too arrives.
  ClientRequest expect;
  expect.method = "PUT";
  expect.body = body.substr(0, 3 * 1024 * 1024);
  expect.headers = {"Expect: 100-continue"};
  auto res = fetch(proxy_.url("/continue"), expect);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("x-seen-length"), std::to_string(expect.body->size()));
}

TEST_F(SiteProxyTest, TheProxyAnswersVersionAndRefusedMethodsItself) {
  auto version = fetch(proxy_.url("/version"));
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.body, "unknown");

  for (const std::string target : {"/", "/hooks/x"}) {
    const std::string answer =
        raw_exchange(proxy_.port(), "TRACE " + target + " HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 405")) << answer;
  }
  EXPECT_EQ(echo_.hits, 0);

  // The same paths under a forwarded method do reach it.
  EXPECT_EQ(fetch(proxy_.url("/hooks/x")).status, 200);
  EXPECT_EQ(echo_.hits, 1);
}

TEST(SiteProxy, UnreachableMainPortGivesTheInternalErrorAnswerAndServingGoesOn) {
  log::CapturedLogs logs;
  ProxyFixture proxy("http://127.0.0.1:" + std::to_string(closed_port()) + "/http");
  for (int i = 0; i < 2; ++i) {
    auto res = fetch(proxy.url("/hooks/x?token=abc"));
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(
        res.body,
        R"({"code":"InternalServerError","message":"Your request couldn't be completed. Try again later."})");
  }
  EXPECT_EQ(fetch(proxy.url("/version")).body, "unknown");
  bool logged_start = false;
  for (const auto& r : logs.records()) {
    // The failure's log line names the step, never the query.
    EXPECT_EQ(r.message.find("token=abc"), std::string::npos) << r.message;
    logged_start |= r.message.starts_with("Starting dev site proxy at 127.0.0.1:0...");
  }
  EXPECT_TRUE(logged_start);
}

TEST(SiteProxy, BindFailureCarriesTheServiceContext) {
  EchoRoutes echo;
  TestServer taken(echo.router());
  auto rt = runtime::ProdRuntime::make(common::http::testing::shared_executor());
  auto serve = dev_site_proxy(
      rt,
      boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), taken.port()),
      "http://127.0.0.1:1/http", ShutdownBroadcast());
  std::promise<std::string> failure;
  rt->spawn_background("site_proxy", [serve, &failure]() -> runtime::Future<void> {
    try {
      co_await serve();
      failure.set_value("");
    } catch (const errors::Error& e) {
      failure.set_value(e.chain());
    }
  });
  auto f = failure.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(f.get().starts_with("Could not start backend_http_proxy on 127.0.0.1:" +
                                  std::to_string(taken.port())));
}

}  // namespace site_proxy_test
}  // namespace
}  // namespace quorva::local_backend
