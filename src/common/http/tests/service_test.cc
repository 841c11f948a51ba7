// The HTTP service end to end on 127.0.0.1: routing answers, the layer stack (access log,
// request metric, client version, concurrency limit, time-out), the meta routes and the drain.
#include "common/http/service.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <set>
#include <thread>
#include <tuple>

#include "base/log/log.h"
#include "common/http/http_response_error.h"
#include "common/http/middleware.h"
#include "common/http/tests/test_server.h"
#include "common/knobs/knobs.h"
#include "errors/error_chain.h"
#include "metrics/reporting.h"
#include "metrics/testing/promtool.h"
#include "runtime/testing.h"

namespace quorva::common::http {
namespace {
namespace service_test {

using testing::ClientRequest;
using testing::eventually;
using testing::fetch;
using testing::RawClient;
using testing::ServiceOptions;
using testing::TestServer;
using namespace std::chrono_literals;
namespace errs = ::quorva::errors;

Handler text(std::string body) {
  return [body](Request&) -> runtime::Future<Response> { co_return Response::text(body); };
}

// A handler that waits `d` on the runtime's clock, then answers "slow done".
Handler slow(runtime::RuntimePtr* rt, runtime::Duration d, std::atomic<int>* started = nullptr) {
  return [rt, d, started](Request&) -> runtime::Future<Response> {
    if (started) ++*started;
    co_await (*rt)->wait(d);
    co_return Response::text("slow done");
  };
}

// The access-log lines captured so far.
std::vector<log::Record> access_lines(const log::CapturedLogs& logs) {
  // The lines are written by the access-log writer: wait for what is queued.
  flush_access_log();
  std::vector<log::Record> out;
  for (auto& r : logs.records()) {
    if (r.target == kLogTarget && r.message.starts_with("[")) out.push_back(r);
  }
  return out;
}

TEST(HttpServiceTest, RoutingAnswersNotFoundMethodNotAllowedHeadAndParams) {
  Router router;
  router.get("/items/:id", [](Request& r) -> runtime::Future<Response> {
    co_return Response::text("item " + r.path_params.at(0).second + " via " + *r.matched_route);
  });
  router.get("/items/special", text("special"));
  router.post("/items/:id", text("posted"));
  router.put("/items/:id", [](Request& r) -> runtime::Future<Response> {
    co_return Response::text("put " + r.path_params.at(0).second);
  });
  router.get("/files/*rest", [](Request& r) -> runtime::Future<Response> {
    co_return Response::text("rest=" + r.path_params.at(0).second);
  });
  TestServer server(std::move(router));

  struct Case {
    std::string method, path;
    long status;
    std::string body;
  } cases[] = {
      {"GET", "/items/a%20b", 200, "item a b via /items/:id"},
      {"GET", "/items/special", 200, "special"},  // a literal outranks a parameter
      {"POST", "/items/7", 200, "posted"},
      {"GET", "/files/x/y.txt", 200, "rest=x/y.txt"},
      {"GET", "/files/", 200, "rest="},
      {"GET", "/nothing", 404, ""},
      {"GET", "/items", 404, ""},
      {"DELETE", "/items/7", 405, ""},
      // A path that is a literal pattern is matched against the other routes too.
      {"POST", "/items/special", 200, "posted"},
      {"DELETE", "/items/special", 405, ""},
      // The parameter of a route found through that path's index entry, on every request.
      {"PUT", "/items/special", 200, "put special"},
      {"PUT", "/items/special", 200, "put special"},
  };
  for (const auto& c : cases) {
    ClientRequest req;
    req.method = c.method;
    auto res = fetch(server.url(c.path), req);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.path;
  }
  ClientRequest del;
  del.method = "DELETE";
  EXPECT_EQ(fetch(server.url("/items/7"), del).header("allow"), "GET,HEAD,POST,PUT");
  EXPECT_EQ(fetch(server.url("/items/special"), del).header("allow"), "GET,HEAD,POST,PUT");

  ClientRequest head;
  head.head = true;
  auto res = fetch(server.url("/items/special"), head);
  EXPECT_EQ(res.code, CURLE_OK);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(res.header("content-length"), "7");
}

// A dispatch indexes the routes: what it sees are still the router's current routes, after
// routes were added, merged or nested, and a copy changed apart keeps its own.
TEST(RouterTest, DispatchSeesTheRoutesAsTheyAreNow) {
  auto rt = runtime::TestRuntime::make();
  auto answer = [&rt](const Router& router, Verb method, std::string target) {
    Request request;
    request.method = method;
    request.method_name = std::string(beast_http::to_string(method));
    request.target = std::move(target);
    Response res = rt->block_on(router.dispatch(request));
    return std::to_string(res.status_code()) + " " + res.body;
  };
  Router router;
  router.get("/a", text("a"));
  EXPECT_EQ(answer(router, Verb::get, "/a"), "200 a");
  EXPECT_EQ(answer(router, Verb::get, "/b"), "404 ");
  router.get("/b", text("b"));
  router.post("/:name", text("posted"));
  Router nested;
  nested.get("/c", text("c"));
  router.nest("/n", std::move(nested));
  Router copy = router;
  copy.put("/a", text("put"));
  const std::pair<Verb, std::string> requests[] = {
      {Verb::get, "/b"}, {Verb::post, "/a"}, {Verb::get, "/n/c"}, {Verb::put, "/a"}};
  const std::string in_router[] = {"200 b", "200 posted", "200 c", "405 "};
  const std::string in_copy[] = {"200 b", "200 posted", "200 c", "200 put"};
  for (size_t i = 0; i < std::size(requests); ++i) {
    EXPECT_EQ(answer(router, requests[i].first, requests[i].second), in_router[i]) << i;
    EXPECT_EQ(answer(copy, requests[i].first, requests[i].second), in_copy[i]) << i;
  }
}

// Layers run outermost the last added, whether they catch failures (`layer`) or answer their own
// (`layer_answering`, no frame of its own); a handler's failure, a 405 and the fallback pass them
// all as ordinary answers.
TEST(RouterTest, LayersThatAnswerTheirOwnFailuresKeepTheirPlace) {
  auto rt = runtime::TestRuntime::make();
  Router router;
  router.get("/ok", text("ok"));
  router.get("/fails", [](Request&) -> runtime::Future<Response> {
    throw errs::Error("handler failed");
    co_return Response();
  });
  auto mark = [](std::string name) -> Middleware {
    return [name](Request& r, const Handler& next) -> runtime::Future<Response> {
      Response res = co_await next(r);
      res.body += name;
      co_return res;
    };
  };
  router.layer_answering(mark("<inner"));
  router.layer(mark("<middle"));
  router.layer_answering(mark("<outer"));
  struct Case {
    Verb method;
    std::string target;
    std::string answer;
  } cases[] = {
      {Verb::get, "/ok", "200 ok<inner<middle<outer"},
      {Verb::post, "/ok", "405 <inner<middle<outer"},
      {Verb::get, "/none", "404 <inner<middle<outer"},
  };
  for (const auto& c : cases) {
    Request request;
    request.method = c.method;
    request.method_name = std::string(beast_http::to_string(c.method));
    request.target = c.target;
    Response res = rt->block_on(router.dispatch(request));
    EXPECT_EQ(std::to_string(res.status_code()) + " " + res.body, c.answer) << c.target;
  }
  Request failing;
  failing.method = Verb::get;
  failing.method_name = "GET";
  failing.target = "/fails";
  Response res = rt->block_on(router.dispatch(failing));
  EXPECT_EQ(res.status, Status::internal_server_error);
  EXPECT_TRUE(res.body.ends_with("<inner<middle<outer")) << res.body;
}

TEST(HttpServiceTest, ErrorsAreAnsweredInTheErrorForm) {
  Router router;
  router.get("/bad", [](Request&) -> runtime::Future<Response> {
    throw errs::into_error(errs::ErrorMetadata::bad_request("BadPathArgs", "no \"such\" path\n"))
        .context("while routing");
    co_return Response();
  });
  router.get("/internal", [](Request&) -> runtime::Future<Response> {
    throw errs::Error("database password is hunter2");
    co_return Response();
  });
  TestServer server(std::move(router));
  log::CapturedLogs logs;

  auto bad = fetch(server.url("/bad"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.header("content-type"), "application/json");
  EXPECT_EQ(bad.body, R"({"code":"BadPathArgs","message":"no \"such\" path\n"})");

  auto internal = fetch(server.url("/internal"));
  EXPECT_EQ(internal.status, 500);
  EXPECT_EQ(
      internal.body,
      R"({"code":"InternalServerError","message":"Your request couldn't be completed. Try again later."})");
  // The error's own text goes to the log, never to the client.
  EXPECT_TRUE(logs.contains("hunter2"));
  // The answers pass the access log like any other.
  auto lines = access_lines(logs);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].message.find("\"GET /bad HTTP/1.1\" 400"), std::string::npos)
      << lines[0].message;
}

TEST(HttpServiceTest, AccessLogLines) {
  Router router;
  router.get("/health", text("ok"));
  router.get("/health/", text("ok"));
  router.get("/api/deployment/:name/files", text("files"));
  router.get("/api/storage", text("stored"));
  TestServer server(std::move(router));
  log::CapturedLogs logs;

  struct Case {
    std::string target;
    std::vector<std::string> headers;
    log::Level level;
    std::string expected;  // the line from the path on, up to the elapsed time
  } cases[] = {
      {"/health",
       {},
       log::Level::debug,
       "\"GET /health HTTP/1.1\" 200 \"-\" \"ua\" text/plain; charset=utf-8 2 "},
      {"/health/", {}, log::Level::info, "\"GET /health/ HTTP/1.1\" 200"},
      {"/api/storage?adminKey=secret&x=1", {}, log::Level::info, "\"GET /api/storage HTTP/1.1\""},
      {"/api/storage?token=abc", {}, log::Level::info, "\"GET /api/storage HTTP/1.1\""},
      {"/api/storage?key=1", {}, log::Level::info, "\"GET /api/storage?key=1 HTTP/1.1\""},
      {"/api/deployment/local-app/files",
       {},
       log::Level::info,
       "\"GET /api/deployment/local-*/files HTTP/1.1\""},
      {"/api/storage", {"Referer: http://x/\xc3\xa9"}, log::Level::info, "200 \"-\" \"ua\""},
      {"/api/storage", {"Referer: http://app/"}, log::Level::info, "200 \"http://app/\" \"ua\""},
  };
  for (const auto& c : cases) {
    logs.clear();
    ClientRequest req;
    req.headers = c.headers;
    req.headers.push_back("User-Agent: ua");
    ASSERT_EQ(fetch(server.url(c.target), req).status, 200) << c.target;
    auto lines = access_lines(logs);
    ASSERT_EQ(lines.size(), 1u) << c.target;
    EXPECT_EQ(lines[0].level, c.level) << c.target;
    EXPECT_NE(lines[0].message.find(c.expected), std::string::npos) << lines[0].message;
    EXPECT_TRUE(lines[0].message.starts_with("[")) << lines[0].message;
    EXPECT_NE(lines[0].message.find("] 127.0.0.1:"), std::string::npos) << lines[0].message;
    EXPECT_TRUE(lines[0].message.ends_with("ms")) << lines[0].message;
    EXPECT_EQ(lines[0].message.find("secret"), std::string::npos);
    EXPECT_EQ(lines[0].message.find("abc"), std::string::npos);
  }
}

TEST(HttpServiceTest, AbandonedRequestIsLoggedAndMeasuredAs499) {
  runtime::RuntimePtr rt;
  Router router;
  std::atomic<int> started = 0;
  router.get("/slow499", slow(&rt, 30s, &started));
  TestServer server(std::move(router));
  rt = server.rt();
  log::CapturedLogs logs;
  {
    RawClient client(server.port());
    client.send("GET /slow499 HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return started.load() == 1; }));
  }  // the client goes away
  ASSERT_TRUE(eventually([&] { return access_lines(logs).size() == 1; }));
  const std::string line = access_lines(logs)[0].message;
  EXPECT_NE(line.find("\"GET /slow499 HTTP/1.1\" 499 \"-\" \"-\" - - "), std::string::npos) << line;
  const std::string text = metrics::QUORVA_METRICS_REGISTRY->gather_text();
  EXPECT_NE(text.find("endpoint=\"/slow499\",is_test=\"false\",method=\"GET\",status=\"499\""),
            std::string::npos);
}

TEST(HttpServiceTest, RequestMetricLabelsAndMetaRoutes) {
  Router router;
  router.get("/http/*path", text("action"));
  router.get("/plain", text("plain"));
  ServiceOptions options;
  options.name = "label-check";
  options.mapper = std::make_shared<HttpActionRouteMapper>();
  TestServer server(std::move(router), options);
  log::CapturedLogs logs;

  EXPECT_EQ(fetch(server.url("/http/a/b")).status, 200);
  ClientRequest with_client;
  with_client.headers = {"quorva-client: npm-1.5.0", "Host: test-app.quorva.cloud"};
  EXPECT_EQ(fetch(server.url("/plain"), with_client).status, 200);
  EXPECT_EQ(fetch(server.url("/none?q=1")).status, 404);
  EXPECT_TRUE(
      logs.contains(log::Level::info, "stats_middleware: matched_path is None, uri: /none?q=1"));

  // The lines of the requests above are written by the access-log writer: all of them before
  // the slate is cleared.
  flush_access_log();
  logs.clear();
  auto version = fetch(server.url("/version"));
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.body, "1.2.3-test");
  EXPECT_EQ(version.header("content-type"), "text/plain; charset=utf-8");
  auto scrape = fetch(server.url("/metrics"));
  ASSERT_EQ(scrape.status, 200);
  EXPECT_TRUE(access_lines(logs).empty()) << "the meta routes bypass the access log";

  const std::string& text = scrape.body;
  auto has = [&](std::string_view needle) { return text.find(needle) != std::string::npos; };
  EXPECT_TRUE(
      has("endpoint=\"/http/:user_http_action\",is_test=\"false\",method=\"GET\",status=\"200\""));
  EXPECT_TRUE(has("client_version=\"npm-1.5.0\",endpoint=\"/plain\",is_test=\"true\""));
  EXPECT_TRUE(has("endpoint=\"unknown\",is_test=\"false\",method=\"GET\",status=\"404\""));
  EXPECT_FALSE(has("endpoint=\"/version\""));
  EXPECT_FALSE(has("endpoint=\"/metrics\""));
  EXPECT_TRUE(has("label_check_http_service_concurrent_requests 0"));
  EXPECT_TRUE(has("http_service_max_concurrent_requests{service_name=\"label-check\"} 16"));

  const std::string promtool = QUORVA_PROMTOOL;
  ASSERT_FALSE(promtool.empty()) << "promtool is unpacked by scripts/install-deps";
  const auto [status, report] = quorva::metrics::testing::promtool_check(promtool, text);
  // promtool exits 1 on a format error, 3 on naming lint alone; the task monitors' names are
  // fixed elsewhere, but the names of this service's metrics must pass the lint too.
  EXPECT_TRUE(status == 0 || status == 3) << report;
  for (std::string_view own : {"http_handle_duration_seconds", "concurrent_requests"}) {
    EXPECT_EQ(report.find(own), std::string::npos) << report;
  }
}

TEST(HttpServiceTest, CliCorsMirrorsOriginAndHeaders) {
  Router cli;
  cli.post("/api/push", text("pushed"));
  cli.layer(cli_cors());
  Router router;
  router.get("/other", text("other"));
  router.merge(std::move(cli));
  TestServer server(std::move(router));

  ClientRequest preflight;
  preflight.method = "OPTIONS";
  preflight.headers = {"Origin: http://localhost:6790", "Access-Control-Request-Method: POST",
                       "Access-Control-Request-Headers: authorization,content-type"};
  auto res = fetch(server.url("/api/push"), preflight);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("access-control-allow-origin"), "http://localhost:6790");
  EXPECT_EQ(res.header("access-control-allow-headers"), "authorization,content-type");
  EXPECT_EQ(res.header("access-control-allow-credentials"), "true");
  EXPECT_EQ(res.header("access-control-allow-methods"), "GET,POST,PUT,OPTIONS,DELETE");
  EXPECT_EQ(res.header("access-control-max-age"), "86400");

  ClientRequest post;
  post.method = "POST";
  post.headers = {"Origin: http://localhost:6790"};
  auto posted = fetch(server.url("/api/push"), post);
  EXPECT_EQ(posted.body, "pushed");
  EXPECT_EQ(posted.header("access-control-allow-origin"), "http://localhost:6790");
  // Routes outside the layer get no CORS headers.
  preflight.method = "GET";
  EXPECT_FALSE(fetch(server.url("/other"), preflight).has_header("access-control-allow-origin"));
}

TEST(TraceparentTest, DecodedOnlyWhenWellFormed) {
  struct Case {
    std::optional<std::string> header;
    bool decoded;
  } cases[] = {
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01", true},
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331", false},
      {"00-00000000000000000000000000000000-b7ad6b7169203331-01", false},
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01\xc3", false},
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b71692033\xe9-01", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    Request r;
    if (c.header) r.headers.insert("traceparent", *c.header);
    const auto ctx = ExtractTraceparent::extract(r);
    EXPECT_EQ(ctx.has_value(), c.decoded) << c.header.value_or("(none)");
    if (ctx && c.decoded) {
      EXPECT_EQ(ctx->span_id, 0xb7ad6b7169203331u);
      EXPECT_TRUE(ctx->sampled);
    }
  }
}

// Run twice by ctest: as it stands, and with DISABLE_METRICS_ENDPOINT=true.
TEST(HttpServiceTest, MetricsEndpointFollowsTheKnob) {
  TestServer server{Router()};
  auto res = fetch(server.url("/metrics"));
  if (*common::knobs::DISABLE_METRICS_ENDPOINT) {
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, R"({"code":"MetricsDisabled","message":"/metrics endpoint disabled"})");
  } else {
    EXPECT_EQ(res.status, 200);
    EXPECT_NE(res.body.find("# TYPE "), std::string::npos);
  }
}

TEST(HttpServiceTest, ClientVersionRefusalAndDeprecationHeaders) {
  Router router;
  std::atomic<int> handled = 0;
  router.get("/call", [&handled](Request&) -> runtime::Future<Response> {
    ++handled;
    co_return Response::text("called");
  });
  TestServer server(std::move(router));

  struct Case {
    std::string client;
    long status;
    std::string state;  // empty: no deprecation headers
    std::string code;   // the error tag, for refusals
    int handled;
  } cases[] = {
      {"npm-1.5.0", 200, "", "", 1},
      {"python-0.1.0", 200, "UpgradeRequired", "", 1},
      {"npm-0.19.0", 400, "Unsupported", "ClientVersionUnsupported", 0},
      {"client", 400, "", "InvalidClientVersion", 0},
  };
  for (const auto& c : cases) {
    handled = 0;
    ClientRequest req;
    req.headers = {"quorva-client: " + c.client};
    auto res = fetch(server.url("/call"), req);
    EXPECT_EQ(res.status, c.status) << c.client;
    EXPECT_EQ(handled.load(), c.handled) << c.client;
    EXPECT_EQ(res.header("x-quorva-deprecation-state"), c.state) << c.client;
    if (!c.state.empty()) {
      const std::string msg = res.header("x-quorva-deprecation-message");
      EXPECT_NE(msg.find(c.client.substr(c.client.rfind('-') + 1)), std::string::npos) << msg;
      EXPECT_EQ(msg.find('\n'), std::string::npos);
    } else {
      EXPECT_FALSE(res.has_header("x-quorva-deprecation-message")) << c.client;
    }
    if (c.code.empty()) {
      EXPECT_EQ(res.body, "called");
    } else {
      EXPECT_NE(res.body.find("\"code\":\"" + c.code + "\""), std::string::npos) << res.body;
    }
  }
}

TEST(HttpServiceTest, TimeoutAndBoundedPermitWait) {
  runtime::RuntimePtr rt;
  std::atomic<int> started = 0;
  std::atomic<int> stuck_started = 0;
  Router router;
  router.get("/slow", slow(&rt, 600ms, &started));
  router.get("/forever", slow(&rt, 60s));
  // Makes an answer of its cancellation: the time-out still answers 408.
  router.get("/stubborn", [&rt](Request&) -> runtime::Future<Response> {
    try {
      co_await rt->wait(60s);
    } catch (const std::exception&) {
    }
    co_return Response::text("late");
  });
  router.get("/fast", text("fast"));
  // Blocks its thread, so the time-out cannot stop it: it keeps its permit past the time-out.
  router.get("/stuck", [&stuck_started](Request&) -> runtime::Future<Response> {
    ++stuck_started;
    std::this_thread::sleep_for(3500ms);
    co_return Response::text("unstuck");
  });
  ServiceOptions options;
  options.name = "limit-check";
  options.max_concurrency = 1;
  options.timeout = 1500ms;
  TestServer server(std::move(router), options);
  rt = server.rt();
  log::CapturedLogs logs;

  // A handler slower than the time-out: 408, empty body, logged with 408.
  auto timed_out = fetch(server.url("/forever"));
  EXPECT_EQ(timed_out.status, 408);
  EXPECT_EQ(timed_out.body, "");
  EXPECT_TRUE(logs.contains("\"GET /forever HTTP/1.1\" 408"));

  // Timed-out requests on a keep-alive connection, one whose handler answers its cancellation:
  // each is answered 408, and the connection goes on serving the request after them.
  {
    RawClient client(server.port());
    client.send(
        "GET /forever HTTP/1.1\r\nHost: localhost\r\n\r\n"
        "GET /stubborn HTTP/1.1\r\nHost: localhost\r\n\r\n"
        "GET /fast HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    const std::string got = client.read_all();
    const size_t first = got.find("HTTP/1.1 408");
    const size_t second = got.find("HTTP/1.1 408", first + 1);
    const size_t last = got.find("HTTP/1.1 200");
    ASSERT_NE(first, std::string::npos) << got;
    ASSERT_NE(second, std::string::npos) << got;
    ASSERT_NE(last, std::string::npos) << got;
    EXPECT_LT(second, last);
    EXPECT_TRUE(got.ends_with("\r\n\r\nfast")) << got;
    EXPECT_EQ(got.find("late"), std::string::npos) << got;
  }

  // One permit: while /stuck holds it, a second request waits at most the time-out, counted
  // from its arrival, and is then refused 503 "Overloaded" instead of waiting without end.
  std::thread holder([&] { fetch(server.url("/stuck")); });
  ASSERT_TRUE(eventually([&] { return stuck_started.load() == 1; }));
  EXPECT_NE(metrics::QUORVA_METRICS_REGISTRY->gather_text().find(
                "limit_check_http_service_concurrent_requests 1"),
            std::string::npos);
  const auto before = std::chrono::steady_clock::now();
  auto refused = fetch(server.url("/slow"));
  const auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find("\"code\":\"Overloaded\""), std::string::npos) << refused.body;
  EXPECT_GE(waited, 1400ms);
  EXPECT_LT(waited, 3400ms);
  holder.join();

  // A request that waited for its permit has only the rest of the time-out left.
  started = 0;
  std::thread first([&] { EXPECT_EQ(fetch(server.url("/slow")).status, 200); });
  ASSERT_TRUE(eventually([&] { return started.load() == 1; }));
  EXPECT_EQ(fetch(server.url("/slow")).status, 200);  // waits ~600 ms, then runs 600 ms
  first.join();
}

// A request whose body stops arriving is answered 408 at the request time-out, not after the
// connection's far longer read time-out, and the connection then closes: the rest of that body
// is never waited for. Both a handler that reads the body and one that has not begun to are
// covered, on HTTP/1.1 with a declared length and chunked.
TEST(HttpServiceTest, StalledRequestBodyIsAnswered408AtTheTimeout) {
  Router router;
  router.post("/read", [](Request& r) -> runtime::Future<Response> {
    std::string all;
    auto body = r.take_body();
    while (body) {
      auto piece = co_await body->next();
      if (!piece) break;
      all += *piece;
    }
    co_return Response::text(all);
  });
  runtime::RuntimePtr rt;
  router.post("/unread", slow(&rt, 60s));
  ServiceOptions options;
  options.timeout = 800ms;
  options.header_read_timeout = 6s;  // the connection's read time-out: what a stall waited for
  TestServer server(std::move(router), options);
  rt = server.rt();
  log::CapturedLogs logs;

  const std::string heads[] = {
      "POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly part",
      "POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
      "POST /unread HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly part",
  };
  for (const auto& head : heads) {
    RawClient client(server.port());
    client.send(head);
    const auto before = std::chrono::steady_clock::now();
    const std::string got = client.read_all();
    const auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_TRUE(got.starts_with("HTTP/1.1 408")) << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
    EXPECT_GE(waited, 700ms);
    EXPECT_LT(waited, 4s) << head;
  }
  EXPECT_TRUE(eventually([&] { return logs.contains("\"POST /read HTTP/1.1\" 408"); }));
  // The server still serves complete requests.
  ClientRequest post;
  post.method = "POST";
  post.body = "whole";
  EXPECT_EQ(fetch(server.url("/read"), post).body, "whole");
}

TEST(HttpServiceTest, BodiesAreReadOnDemandAndUnreadOnesDrained) {
  Router router;
  router.post("/echo", [](Request& r) -> runtime::Future<Response> {
    std::string all;
    auto body = r.take_body();
    while (body) {
      auto piece = co_await body->next();
      if (!piece) break;
      all += *piece;
    }
    co_return Response::text(all);
  });
  router.post("/ignore", text("ignored"));
  router.get("/stream", [](Request&) -> runtime::Future<Response> {
    struct Pieces final : BodyStream {
      int left = 3;
      runtime::Future<std::optional<std::string>> next() override {
        if (left == 0) co_return std::nullopt;
        co_return "piece" + std::to_string(left--) + ";";
      }
    };
    Response res(Status::ok, "text/plain", "");
    res.stream = std::make_shared<Pieces>();
    co_return res;
  });
  TestServer server(std::move(router));

  const std::string big(300000, 'x');
  ClientRequest post;
  post.method = "POST";
  post.body = big;
  post.headers = {"Content-Type: text/plain"};
  auto echoed = fetch(server.url("/echo"), post);
  EXPECT_EQ(echoed.status, 200);
  EXPECT_EQ(echoed.body.size(), big.size());
  EXPECT_EQ(echoed.body, big);

  // A large body that the handler leaves unread: curl waits for "100 Continue", which is never
  // sent; the answer comes at once and the body is never asked for.
  post.headers.push_back("Expect: 100-continue");
  auto ignored = fetch(server.url("/ignore"), post);
  EXPECT_EQ(ignored.status, 200);
  EXPECT_EQ(ignored.body, "ignored");
  // A reader gets "100 Continue" and the body.
  EXPECT_EQ(fetch(server.url("/echo"), post).body, big);

  // An unread body is dropped and the connection serves the next request.
  RawClient client(server.port());
  client.send(
      "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "GET /stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string got = client.read_all();
  EXPECT_NE(got.find("ignored"), std::string::npos) << got;
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos) << got;
  EXPECT_NE(got.find("piece3;"), std::string::npos) << got;
  EXPECT_NE(got.find("piece1;"), std::string::npos) << got;

  // A malformed head is answered 400 and the connection closed.
  RawClient bad(server.port());
  bad.send("GARBAGE\r\n\r\n");
  EXPECT_TRUE(bad.read_all().starts_with("HTTP/1.1 400"));
}

// An answer larger than the socket takes at once goes out in part at once and the rest as the
// client reads: a client that reads nothing for a while still gets every byte, in order, and the
// pipelined answers after it (a HEAD of the same route, then a small one).
TEST(HttpServiceTest, AnswersLargerThanTheSocketBufferArriveWholeAndInOrder) {
  std::string big(8 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  Router router;
  router.get("/big", text(big));
  router.get("/small", text("small"));
  TestServer server(std::move(router));

  RawClient client(server.port());
  client.send(
      "GET /big HTTP/1.1\r\nHost: x\r\n\r\n"
      "HEAD /big HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The server meanwhile fills the socket's buffers and waits for the client to read.
  std::this_thread::sleep_for(200ms);
  const std::string got = client.read_all();

  const std::string length = "Content-Length: " + std::to_string(big.size()) + "\r\n";
  const size_t first_head_end = got.find("\r\n\r\n");
  ASSERT_NE(first_head_end, std::string::npos);
  ASSERT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 200);
  EXPECT_NE(got.substr(0, first_head_end + 2).find(length), std::string::npos);
  const size_t body_start = first_head_end + 4;
  ASSERT_GE(got.size(), body_start + big.size());
  EXPECT_TRUE(got.compare(body_start, big.size(), big) == 0);

  const std::string rest = got.substr(body_start + big.size());
  ASSERT_TRUE(rest.starts_with("HTTP/1.1 200")) << rest.substr(0, 200);
  const size_t head_end = rest.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_NE(rest.substr(0, head_end + 2).find(length), std::string::npos) << rest.substr(0, head_end);
  // The HEAD answer has no body: the next bytes are the small answer's head.
  const std::string last = rest.substr(head_end + 4);
  EXPECT_TRUE(last.starts_with("HTTP/1.1 200")) << last.substr(0, 200);
  EXPECT_TRUE(last.ends_with("\r\n\r\nsmall")) << last;
}

// Keep-alive clients that send each request as soon as the last answer came: watching for a
// client that goes away must never hold an executor thread (a stale readiness event of the
// edge-triggered reactor once made that watch block until the client sent again).
TEST(HttpServiceTest, KeepAliveRequestsLeaveEveryExecutorThreadFree) {
  Router router;
  router.get("/fast", text("ok"));
  TestServer server(std::move(router));

  constexpr int kClients = 24, kRequests = 150;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.port()));
    timeval tv{10, 0};
    setsockopt(clients.back()->socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  std::atomic<int> answered = 0;
  std::vector<std::thread> threads;
  for (auto& c : clients) {
    threads.emplace_back([&answered, client = c.get()] {
      std::string got;
      char buf[4096];
      for (int k = 0; k < kRequests; ++k) {
        client->send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
        got.clear();
        while (!got.ends_with("\r\n\r\nok")) {
          boost::system::error_code ec;
          const size_t n = client->socket.read_some(boost::asio::buffer(buf), ec);
          if (ec) return;
          got.append(buf, n);
        }
        ++answered;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), kClients * kRequests);

  // With every connection open and idle, each worker thread must be free to take a task: as many
  // tasks as threads, each holding its thread until all have started (or 5 s have passed).
  const size_t workers = testing::shared_executor()->worker_count();
  auto started = std::make_shared<std::atomic<size_t>>(0);
  auto all_met = std::make_shared<std::atomic<size_t>>(0);
  for (size_t i = 0; i < workers; ++i) {
    server.rt()->spawn_background(
        "thread_probe", [started, all_met, workers]() -> runtime::Future<void> {
          ++*started;
          const auto deadline = std::chrono::steady_clock::now() + 5s;
          while (*started < workers && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
          }
          if (*started >= workers) ++*all_met;
          co_return;
        });
  }
  EXPECT_TRUE(eventually([&] { return *all_met == workers; }))
      << started->load() << " of " << workers << " executor threads took a task";
}

TEST(HttpServiceTest, BindingAPortInUseFailsWithTheSystemError) {
  TestServer first{Router()};
  auto rt = first.rt();
  QuorvaHttpService second(rt, Router(), "second", "v", 1, 1s, std::make_shared<NoopRouteMapper>());
  auto never = runtime::AsyncEvent::make();
  const SocketAddress taken(
      boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), first.port()));
  auto serve = [&]() -> runtime::Future<void> {
    auto shutdown = never->wait();
    co_await std::move(second).serve(taken, std::move(shutdown));
  };
  try {
    std::static_pointer_cast<runtime::ProdRuntime>(rt)->block_on("test_serve", serve());
    ADD_FAILURE() << "the second bind succeeded";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::address_in_use);
  }
}

TEST(HttpServiceTest, IdleConnectionsTimeOutReadingTheHead) {
  ServiceOptions options;
  options.header_read_timeout = 300ms;
  TestServer server(Router(), options);
  RawClient idle(server.port());
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(idle.read_all(), "");  // the server closes it
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
}

TEST(HttpServiceTest, ShutdownServesTheRequestInFlightAndClosesIdleConnections) {
  runtime::RuntimePtr rt;
  std::atomic<int> started = 0;
  Router router;
  router.get("/slow", slow(&rt, 800ms, &started));
  TestServer server(std::move(router));
  rt = server.rt();

  RawClient idle(server.port());
  idle.send("GET /missing HTTP/1.1\r\nHost: x\r\n\r\n");  // served; the connection stays open
  RawClient busy(server.port());
  busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return started.load() == 1; }));

  auto stopped = server.stopped_future();
  server.begin_stop();
  // The request in flight is answered whole, told that the connection closes.
  const std::string answer = busy.read_all();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_NE(answer.find("slow done"), std::string::npos);
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  // The idle keep-alive connection is closed after its answer.
  const std::string idle_answer = idle.read_all();
  EXPECT_TRUE(idle_answer.starts_with("HTTP/1.1 404")) << idle_answer;
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  stopped.get();
  // The port no longer accepts.
  EXPECT_THROW(RawClient(server.port()), boost::system::system_error);
}

// One answer on a keep-alive connection: its head and its body (by its Content-Length).
std::string read_answer(RawClient& client) {
  std::string got;
  char buf[4096];
  for (;;) {
    const size_t head_end = got.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const size_t at = got.find("Content-Length: ");
      if (at != std::string::npos && at < head_end) {
        const size_t length = std::stoul(got.substr(at + 16));
        if (got.size() >= head_end + 4 + length) return got.substr(head_end + 4, length);
      }
    }
    boost::system::error_code ec;
    const size_t n = client.socket.read_some(boost::asio::buffer(buf), ec);
    if (ec) return "";
    got.append(buf, n);
  }
}

// Connections spread over the executor's worker threads and each is served on one of them from
// its first request to its last; a shutdown then ends every connection on every thread, idle ones
// at once and busy ones after their answer.
TEST(HttpServiceTest, ConnectionsSpreadOverTheWorkersAndShutdownEndsEveryOne) {
  runtime::RuntimePtr rt;
  std::atomic<int> started = 0;
  Router router;
  router.get("/where", [](Request&) -> runtime::Future<Response> {
    co_return Response::text(
        fmt::format("{:016x}", std::hash<std::thread::id>{}(std::this_thread::get_id())));
  });
  router.get("/slow", slow(&rt, 800ms, &started));
  const size_t workers = testing::shared_executor()->worker_count();
  const size_t count = 2 * workers;
  ServiceOptions options;
  options.max_concurrency = count;
  TestServer server(std::move(router), options);
  rt = server.rt();
  std::vector<std::unique_ptr<RawClient>> clients;
  std::set<std::string> threads;
  for (size_t i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.port()));
    timeval tv{10, 0};
    setsockopt(clients.back()->socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string first;
    for (int k = 0; k < 3; ++k) {
      clients.back()->send("GET /where HTTP/1.1\r\nHost: x\r\n\r\n");
      const std::string at = read_answer(*clients.back());
      ASSERT_EQ(at.size(), 16u) << "connection " << i;
      if (k == 0) first = at;
      EXPECT_EQ(at, first) << "connection " << i << " moved to another thread";
    }
    threads.insert(first);
  }
  EXPECT_GE(threads.size(), std::max<size_t>(1, workers / 2)) << "of " << workers << " workers";

  // Every other connection has a request in flight when the shutdown begins.
  for (size_t i = 0; i < count; i += 2) clients[i]->send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return started.load() == static_cast<int>((count + 1) / 2); }));
  auto stopped = server.stopped_future();
  server.begin_stop();
  for (size_t i = 0; i < count; ++i) {
    const std::string rest = clients[i]->read_all();  // returns once the server closes
    if (i % 2 == 0) {
      EXPECT_TRUE(rest.starts_with("HTTP/1.1 200")) << i << ": " << rest;
      EXPECT_NE(rest.find("Connection: close"), std::string::npos) << i << ": " << rest;
    } else {
      EXPECT_EQ(rest, "") << i;
    }
  }
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  stopped.get();
}

}  // namespace service_test
}  // namespace
}  // namespace quorva::common::http

namespace quorva::common::http {
namespace {
namespace service_test {

TEST(CookieTest, RequestHeadersParse) {
  struct Case {
    std::string header;
    std::vector<std::pair<std::string, std::string>> want;
  };
  const std::vector<Case> cases = {
      {"a=1", {{"a", "1"}}},
      {"a=1; b=2;c=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {" a = \"quoted\" ; ;novalue; =x; b=", {{"a", "quoted"}, {"b", ""}}},
      {"t=x=y", {{"t", "x=y"}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cookie_header(c.header), c.want) << c.header;
}

TEST(CookieTest, SetCookieFormAndRefusals) {
  Cookie full;
  full.name = "session";
  full.value = "abc";
  full.path = "/app";
  full.domain = "example.test";
  full.max_age = std::chrono::seconds(60);
  full.expires = 0;
  full.secure = true;
  full.http_only = true;
  full.same_site = SameSite::Lax;
  EXPECT_EQ(full.to_set_cookie(),
            "session=abc; Path=/app; Domain=example.test; Max-Age=60; "
            "Expires=Thu, 01 Jan 1970 00:00:00 GMT; Secure; HttpOnly; SameSite=Lax");
  // Whatever could add an attribute or a header of its own is refused.
  for (auto [name, value, path] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"bad name", "v", "/"},
           {"", "v", "/"},
           {"n", "v; Domain=evil", "/"},
           {"n", "v\r\nX-Injected: 1", "/"},
           {"n", "v", "/\r\nX-Injected: 1"},
           {"n", "v", "/; Secure"},
       }) {
    Cookies jar;
    Cookie c;
    c.name = name;
    c.value = value;
    c.path = path;
    EXPECT_THROW(jar.add(c), errors::Error) << name << " " << value << " " << path;
    EXPECT_TRUE(jar.set_cookie_headers().empty());
  }
}

TEST(CookieTest, LayerReadsRequestCookiesAndSendsChanges) {
  Router router;
  router.get("/cookies", [](Request& r) -> runtime::Future<Response> {
    Cookies& jar = r.cookie_jar();
    std::string seen;
    for (const auto& [n, v] : jar.list()) seen += n + "=" + v + ",";
    Cookie added;
    added.name = "added";
    added.value = "new";
    added.http_only = true;
    jar.add(added);
    jar.remove("gone");
    jar.remove("never-sent");
    seen += "after:" + jar.get("added").value_or("-") + "," + jar.get("gone").value_or("-");
    co_return Response::text(seen);
  });
  router.get("/bad-cookie", [](Request& r) -> runtime::Future<Response> {
    Cookie c;
    c.name = "n";
    c.value = "a;b";
    r.cookie_jar().add(c);
    co_return Response::text("unreachable");
  });
  TestServer server(std::move(router));
  ClientRequest req;
  req.headers = {"Cookie: keep=1; gone=2", "Cookie: other=3"};
  auto res = fetch(server.url("/cookies"), req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "keep=1,gone=2,other=3,after:new,-");
  std::vector<std::string> set;
  for (auto [it, end] = res.headers.equal_range("set-cookie"); it != end; ++it) {
    set.push_back(it->second);
  }
  EXPECT_EQ(set,
            (std::vector<std::string>{"added=new; HttpOnly",
                                      "gone=; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT"}));
  auto bad = fetch(server.url("/bad-cookie"));
  EXPECT_EQ(bad.status, 500);
  EXPECT_FALSE(bad.has_header("set-cookie"));
}

}  // namespace service_test
}  // namespace
}  // namespace quorva::common::http
