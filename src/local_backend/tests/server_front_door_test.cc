// The front door through the `quorva-backend` binary: one server process for the whole file
// (started on free loopback ports with a temp data dir), asked over real TCP connections what a
// client of the main port sees: the root and meta routes, routing answers, the access log, the
// request metrics in the Prometheus text (checked by promtool), client-version answers, CORS
// preflights and the echo route.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "local_backend/tests/backend_server.h"
#include "metrics/testing/promtool.h"

namespace quorva::local_backend {
namespace {
namespace server_front_door_test {

using testing::BackendOptions;
using testing::BackendServer;
using testing::Connection;
using testing::fetch;
using testing::Reply;
using testing::request_text;

std::string run_command(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int raw = pclose(p);
  if (status != nullptr) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

class FrontDoorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    BackendOptions options;
    // Quiet-path lines are written at debug level: let the access log's target show them.
    // A small body limit on the public function routes, so that it shows quickly.
    options.env = {{"RUST_LOG", "info,common::http=debug"},
                   {"MAX_BACKEND_PUBLIC_API_REQUEST_SIZE", "65536"}};
    server_ = std::make_unique<BackendServer>(options);
  }
  static void TearDownTestSuite() { server_.reset(); }

  static BackendServer& server() { return *server_; }
  static uint16_t port() { return server_->port(); }

  // The access-log lines (of the main listener) for one request line, e.g. "GET /x HTTP/1.1".
  static std::vector<std::string> access_lines(const std::string& request_line) {
    return server().log_lines_with("\"" + request_line + "\"");
  }

  // Waits until the access log holds a line for `request_line`.
  static std::string wait_access_line(const std::string& request_line) {
    server().wait_for_log("\"" + request_line + "\"", std::chrono::seconds(10));
    auto lines = access_lines(request_line);
    return lines.empty() ? std::string() : lines.back();
  }

  static std::unique_ptr<BackendServer> server_;
};
std::unique_ptr<BackendServer> FrontDoorTest::server_;

TEST_F(FrontDoorTest, RootAndMetaRoutesAndRoutingAnswers) {
  // The version the binary prints is the one /version and /instance_version answer.
  const std::string printed =
      run_command(std::string(std::getenv("QUORVA_BACKEND_BINARY")) + " --version");
  ASSERT_EQ(printed.rfind("local_backend ", 0), 0u) << printed;
  const std::string version = printed.substr(14, printed.find('\n') - 14);
  ASSERT_FALSE(version.empty());

  struct Case {
    std::string method, target;
    int status;
    std::string body;  // exact, unless `prefix`
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {"GET", "/version", 200, version},
      {"GET", "/instance_name", 200, std::string(testing::kInstanceName)},
      {"GET", "/instance_version", 200, version},
      {"GET", "/instance_version", 200, version},
      {"GET", "/", 200, "This Quorva deployment is running. See ", true},
      {"HEAD", "/", 200, ""},
      {"HEAD", "/instance_name", 200, ""},
      {"GET", "/no/such/path", 404, ""},
      {"POST", "/instance_name", 405, ""},
      {"DELETE", "/", 405, ""},
  };
  for (const Case& c : cases) {
    const std::string what = c.method + " " + c.target;
    Reply r = fetch(port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status) << what;
    if (c.prefix) {
      EXPECT_EQ(r.body.rfind(c.body, 0), 0u) << what << ": " << r.body;
      EXPECT_EQ(r.body.back(), '.') << what << ": " << r.body;
    } else {
      EXPECT_EQ(r.body, c.body) << what;
    }
    if (c.status == 200 && c.method == "GET") {
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << what;
    }
  }
  // HEAD gives the length GET would have, without the body.
  Reply head = fetch(port(), "HEAD", "/instance_name");
  EXPECT_EQ(head.header("Content-Length"), std::to_string(testing::kInstanceName.size()));
}

TEST_F(FrontDoorTest, MetricsPassPromtoolAndCarryTheRequestLabels) {
  // A matched route, one under a client version, an unmatched path.
  ASSERT_EQ(fetch(port(), "GET", "/instance_name").status, 200);
  ASSERT_EQ(fetch(port(), "GET", "/instance_name", {"quorva-client: npm-1.5.0"}).status, 200);
  ASSERT_EQ(fetch(port(), "GET", "/labels/unmatched?x=1").status, 404);
  // The HTTP-action mount, on the main port and through the site proxy (the deployment has no
  // HTTP routes, so the application answers 404 itself).
  const std::string no_actions = "This Quorva deployment does not have HTTP actions enabled.";
  EXPECT_EQ(fetch(port(), "GET", "/http/hook/1").body, no_actions);
  EXPECT_EQ(fetch(server().site_port(), "POST", "/hook/2").body, no_actions);

  Reply metrics = fetch(port(), "GET", "/metrics");
  ASSERT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.header("Content-Type").rfind("text/plain", 0), 0u);
  const std::string& text = metrics.body;

  // The process registry names every metric with the server's prefix. Each expected sample line
  // holds these label pairs (in any order).
  struct Sample {
    std::string name;
    std::vector<std::string> labels;
  };
  const std::vector<Sample> samples = {
      {"quorva_backend_http_handle_duration_seconds_count",
       {"endpoint=\"/instance_name\"", "method=\"GET\"", "status=\"200\"",
        "client_version=\"unknown\"", "is_test=\"false\""}},
      {"quorva_backend_http_handle_duration_seconds_count",
       {"endpoint=\"/instance_name\"", "client_version=\"npm-1.5.0\""}},
      {"quorva_backend_http_handle_duration_seconds_count",
       {"endpoint=\"unknown\"", "status=\"404\""}},
      {"quorva_backend_http_handle_duration_seconds_count",
       {"endpoint=\"/http/:user_http_action\"", "method=\"GET\"", "status=\"404\""}},
      {"quorva_backend_http_handle_duration_seconds_count",
       {"endpoint=\"/http/:user_http_action\"", "method=\"POST\"", "status=\"404\""}},
      {"quorva_backend_http_service_max_concurrent_requests", {"service_name=\"backend\""}},
      {"quorva_backend_http_service_max_concurrent_requests",
       {"service_name=\"backend_http_proxy\""}},
  };
  std::vector<std::string> lines;
  {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  for (const Sample& s : samples) {
    bool found = false;
    for (const auto& line : lines) {
      if (line.rfind(s.name + "{", 0) != 0) continue;
      bool all = true;
      for (const auto& l : s.labels) all = all && line.find(l) != std::string::npos;
      found = found || all;
    }
    EXPECT_TRUE(found) << s.name << " with " << ::testing::PrintToString(s.labels);
  }
  EXPECT_NE(
      text.find(
          "quorva_backend_http_service_max_concurrent_requests{service_name=\"backend\"} 128"),
      std::string::npos);
  EXPECT_NE(text.find("quorva_backend_http_service_max_concurrent_requests{service_name=\"backend_"
                      "http_proxy\"} 4"),
            std::string::npos);
  // The pulling gauges: this scrape itself bypasses the limit, so nothing is in flight.
  EXPECT_NE(text.find("\nquorva_backend_backend_http_service_concurrent_requests 0"),
            std::string::npos);
  EXPECT_NE(text.find("\nquorva_backend_backend_http_proxy_http_service_concurrent_requests 0"),
            std::string::npos);
  // The meta routes leave no sample.
  EXPECT_EQ(text.find("endpoint=\"/metrics\""), std::string::npos);
  EXPECT_EQ(text.find("endpoint=\"/version\""), std::string::npos);

  const std::string promtool = QUORVA_PROMTOOL;
  ASSERT_FALSE(promtool.empty()) << "promtool is unpacked by scripts/install-deps";
  const auto [status, report] = quorva::metrics::testing::promtool_check(promtool, text);
  // 0: clean; 3: naming lint only. Format errors (1) fail, and the lint must not name the
  // front door's own metrics.
  EXPECT_TRUE(status == 0 || status == 3) << report;
  for (std::string_view own : {"http_handle_duration_seconds", "concurrent_requests"}) {
    EXPECT_EQ(report.find(own), std::string::npos) << report;
  }
}

TEST_F(FrontDoorTest, AccessLogLines) {
  struct Case {
    std::string target;
    std::string logged;  // the request line's target as logged
  };
  const std::vector<Case> cases = {
      {"/log/plain", "/log/plain"},
      {"/log/admin?adminKey=secret-admin", "/log/admin"},
      {"/log/upload?token=secret-token&x=1", "/log/upload"},
      {"/log/kept?key=visible", "/log/kept?key=visible"},
      {"/api/deployment/local-app/x", "/api/deployment/local-*/x"},
  };
  for (const Case& c : cases) {
    Connection conn(port());
    conn.send(request_text("GET", c.target,
                           {"Referer: http://localhost/from", "User-Agent: quorva-test/1"}));
    ASSERT_EQ(conn.read().status, 404) << c.target;
    const std::string line = wait_access_line("GET " + c.logged + " HTTP/1.1");
    ASSERT_FALSE(line.empty()) << c.target << "\n" << server().log();
    EXPECT_NE(line.find(" INFO "), std::string::npos) << line;
    // Status, referer, user agent, content type and length of the empty 404, elapsed time.
    EXPECT_NE(line.find("\" 404 \"http://localhost/from\" \"quorva-test/1\" - 0 "),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("ms"), std::string::npos) << line;
    // The peer address of the connection.
    EXPECT_NE(line.find("127.0.0.1:" + std::to_string(conn.socket().local_endpoint().port())),
              std::string::npos)
        << line;
  }
  const std::string log = server().log();
  for (std::string_view hidden : {"secret-admin", "secret-token"}) {
    const size_t at = log.find(hidden);
    EXPECT_EQ(at, std::string::npos) << log.substr(log.rfind('\n', at) + 1, 300);
  }

  // Quiet paths at debug level; the meta routes leave no line at all.
  ASSERT_EQ(fetch(port(), "GET", "/instance_name").status, 200);
  ASSERT_EQ(fetch(port(), "GET", "/version").status, 200);
  const std::string quiet = wait_access_line("GET /instance_name HTTP/1.1");
  EXPECT_NE(quiet.find("DEBUG"), std::string::npos) << quiet;
  EXPECT_TRUE(access_lines("GET /version HTTP/1.1").empty());
}

TEST_F(FrontDoorTest, ClientVersionRefusalAndDeprecationHeaders) {
  struct Case {
    std::string client;
    int status;
    std::string state;  // empty: no deprecation headers
    std::string code;   // the error tag of a refusal
  };
  const std::vector<Case> cases = {
      {"npm-1.5.0", 200, "", ""},
      {"python-0.1.0", 200, "UpgradeRequired", ""},
      {"npm-0.19.0", 400, "Unsupported", "ClientVersionUnsupported"},
      {"client", 400, "", "InvalidClientVersion"},
  };
  for (const Case& c : cases) {
    Reply r = fetch(port(), "GET", "/instance_name", {"quorva-client: " + c.client});
    EXPECT_EQ(r.status, c.status) << c.client;
    EXPECT_EQ(r.header("x-quorva-deprecation-state"), c.state) << c.client;
    EXPECT_EQ(r.has_header("x-quorva-deprecation-message"), !c.state.empty()) << c.client;
    if (c.code.empty()) {
      EXPECT_EQ(r.body, testing::kInstanceName) << c.client;
    } else {
      EXPECT_EQ(r.header("Content-Type"), "application/json") << c.client;
      EXPECT_EQ(r.body.rfind("{\"code\":\"" + c.code + "\",\"message\":\"", 0), 0u) << r.body;
    }
  }
}

TEST_F(FrontDoorTest, CorsPreflightMirrorsOriginAndHeaders) {
  Reply r = fetch(port(), "OPTIONS", "/instance_name",
                  {"Origin: http://localhost:5173", "Access-Control-Request-Method: GET",
                   "Access-Control-Request-Headers: x-app-header,content-type"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "http://localhost:5173");
  EXPECT_EQ(r.header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "x-app-header,content-type");
  EXPECT_EQ(r.header("Access-Control-Max-Age"), "86400");
  const std::string methods = r.header("Access-Control-Allow-Methods");
  for (std::string_view m : {"GET", "POST", "OPTIONS", "PATCH", "DELETE", "PUT"}) {
    EXPECT_NE(methods.find(m), std::string::npos) << methods;
  }
  // An ordinary cross-origin request gets the origin back too.
  Reply get = fetch(port(), "GET", "/instance_name", {"Origin: http://localhost:5173"});
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.header("Access-Control-Allow-Origin"), "http://localhost:5173");
}

TEST_F(FrontDoorTest, JsonBodyOverItsLimitIsRefused) {
  // Over the route's limit: 400, not 413.
  const std::string big = "{\"path\":\"" + std::string(70000, 'a') + "\",\"args\":{}}";
  Reply over = fetch(port(), "POST", "/api/query", {"Content-Type: application/json"}, big);
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body.rfind("{\"code\":\"BadJsonBody\",\"message\":\"", 0), 0u) << over.body;
  EXPECT_NE(over.body.find("length limit exceeded"), std::string::npos) << over.body;
}

TEST_F(FrontDoorTest, EchoStreamsTheBodyBack) {
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7) % 26);
  for (const std::string& body : {std::string(), std::string("hello"), big}) {
    Reply r = fetch(port(), "POST", "/echo", {}, body);
    EXPECT_EQ(r.status, 200) << body.size();
    EXPECT_FALSE(r.cut) << body.size();
    EXPECT_EQ(r.body.size(), body.size());
    EXPECT_TRUE(r.body == body) << body.size();
    EXPECT_FALSE(r.has_header("Content-Type")) << body.size();
  }
}

// The sync route's WebSocket handshake through the binary, with and without permessage-deflate
// (Node.js ws, our sync client): the extension is answered as offered, and a frame that is no
// client message ends the session with a FatalError and a close frame either way.
TEST_F(FrontDoorTest, SyncWebSocketHandshakeWithAndWithoutDeflate) {
  for (const std::string deflate : {"on", "off"}) {
    const std::string out = run_command(
        std::string(QUORVA_NODE) + " " + QUORVA_SYNC_CLIENT_DIR +
        "/scenarios.mjs handshake http://127.0.0.1:" + std::to_string(port()) + " " + deflate);
    const json::Value v = json::parse(out);
    EXPECT_EQ(json::to_string(*v.find("extensions")),
              deflate == "on" ? "\"permessage-deflate\"" : "\"\"")
        << out;
    const json::Value* fatal = v.find("fatal");
    ASSERT_TRUE(fatal != nullptr && fatal->is_object()) << out;
    EXPECT_EQ(json::to_string(*fatal->find("error")),
              "\"Received Invalid JSON on websocket: missing field `type`\"")
        << out;
    EXPECT_NE(v.find("close")->find("code"), nullptr) << out;
  }
}

}  // namespace server_front_door_test
}  // namespace
}  // namespace quorva::local_backend
