// The main-port router in process, over a real listener: the root routes, unmatched paths and
// methods, the cross-origin layers, the push layers on a test push route, the body limits each
// group attaches, and the three OpenAPI documents. Groups whose subsystems have not landed are
// filled with small test routes where a case needs one.
//
// The cases of `RouterLimits` run in their own process with MAX_ECHO_BYTES=65536 and
// MAX_PUSH_BYTES=100000 (see CMakeLists.txt).
#include "local_backend/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "base/content_coding/test_encoders.h"
#include "base/json/json.h"
#include "common/http/extract/extract.h"
#include "common/http/push_layers.h"
#include "common/http/tests/test_server.h"
#include "common/knobs/knobs.h"
#include "local_backend/openapi.h"
#include "metrics/reporting.h"

namespace quorva::local_backend {
namespace {
namespace router_test {

using content_coding::testing::brotli;
using content_coding::testing::gzip;

namespace http = common::http;
using http::testing::ClientRequest;
using http::testing::fetch;
using http::testing::TestServer;

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// Reads the whole (limited) body and answers it as text; counts its calls.
http::Handler body_reader(std::shared_ptr<std::atomic<int>> calls) {
  return [calls](http::Request& req) -> runtime::Future<http::Response> {
    ++*calls;
    std::string body = co_await http::buffer_body(req);
    co_return http::Response::text(std::move(body));
  };
}

// Answers the body limit the route attached ("none" without one).
runtime::Future<http::Response> limit_reporter(http::Request& req) {
  co_return http::Response::text(req.body_limit ? std::to_string(*req.body_limit) : "none");
}

// A route table with test routes in the groups the cases look at.
struct Fixture {
  std::shared_ptr<std::atomic<int>> push_calls = std::make_shared<std::atomic<int>>(0);

  MainRouteTable table() const {
    MainRouteTable t;
    t.push.post("/push_config", body_reader(push_calls));
    t.command_line.post("/get_config", &limit_reporter);
    t.action_callbacks.post("/query", &limit_reporter);
    t.public_api.routes.post("/query", &limit_reporter);
    t.http_actions.methods({http::Verb::get, http::Verb::post, http::Verb::options}, "/*rest",
                           &limit_reporter);
    RouteGroup platform;
    platform.routes.post("/pause_deployment", &limit_reporter);
    platform.doc.operation("/pause_deployment", "post",
                           json::Object{{"operationId", "pause_deployment"}});
    platform.doc.component("schemas", "PauseArgs", json::Object{{"type", "object"}});
    t.platform.push_back(std::move(platform));
    return t;
  }
};

std::unique_ptr<TestServer> serve(MainRouteTable table) {
  http::testing::ServiceOptions options;
  options.mapper = std::make_shared<http::HttpActionRouteMapper>();
  return std::make_unique<TestServer>(assemble_router(std::move(table), "app-test"), options);
}

TEST(Router, RootRoutesAnswerPlainTextAndHead) {
  auto server = serve(Fixture().table());
  struct Case {
    std::string method;
    std::string path;
    long status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/", 200, std::string(kRootMessage)},
      {"HEAD", "/", 200, ""},
      {"GET", "/instance_name", 200, "app-test"},
      {"HEAD", "/instance_name", 200, ""},
      {"GET", "/instance_version", 200, metrics::SERVER_VERSION_STR()},
      {"GET", "/instance_version", 200, metrics::SERVER_VERSION_STR()},
  };
  for (const Case& c : cases) {
    ClientRequest req;
    req.method = c.method;
    req.head = c.method == "HEAD";
    const auto res = fetch(server->url(c.path), req);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.path;
    EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8") << c.path;
  }
  // HEAD announces the length GET sends.
  ClientRequest head;
  head.head = true;
  EXPECT_EQ(fetch(server->url("/"), head).header("content-length"),
            std::to_string(kRootMessage.size()));
}

TEST(Router, UnmatchedPathsAnswerBare404AndOtherMethods405) {
  auto server = serve(Fixture().table());
  struct Case {
    std::string method;
    std::string path;
    long status;
  };
  const std::vector<Case> cases = {
      {"GET", "/nope", 404},
      {"GET", "/api/check_admin_key", 404},  // its handler has not landed
      {"GET", "/api/storage/abc", 404},
      {"POST", "/api/v2/openapi.json", 404},
      {"POST", "/", 405},
      {"DELETE", "/instance_name", 405},
      {"GET", "/echo", 405},
      {"POST", "/api/public_openapi.json", 405},
      {"TRACE", "/http/x", 405},
  };
  for (const Case& c : cases) {
    ClientRequest req;
    req.method = c.method;
    const auto res = fetch(server->url(c.path), req);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res.body, "") << c.method << " " << c.path;
  }
  ClientRequest del;
  del.method = "DELETE";
  EXPECT_EQ(fetch(server->url("/instance_name"), del).header("allow"), "GET,HEAD");
  // A cross-origin GET of an unknown path is still a bare 404.
  ClientRequest cross;
  cross.headers = {"Origin: http://localhost:6790"};
  const auto res = fetch(server->url("/nope"), cross);
  EXPECT_EQ(res.status, 404);
  EXPECT_FALSE(res.has_header("access-control-allow-origin"));
}

TEST(Router, EchoStreamsTheBodyBack) {
  auto server = serve(Fixture().table());
  for (const std::string& body : {std::string(), std::string("quorva"), random_bytes(5 << 20, 7)}) {
    ClientRequest req;
    req.method = "POST";
    req.body = body;
    req.headers = {"Content-Type: application/octet-stream"};
    const auto res = fetch(server->url("/echo"), req);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body.size(), body.size());
    EXPECT_TRUE(res.body == body);
    EXPECT_FALSE(res.has_header("content-type"));
  }
  // The connection serves the next request after a streamed echo.
  EXPECT_EQ(fetch(server->url("/instance_name")).body, "app-test");
}

TEST(Router, PreflightsAreMirroredWithCredentials) {
  auto server = serve(Fixture().table());
  struct Case {
    std::string path;
    std::string methods;  // empty: the request reaches the handler
  };
  const std::vector<Case> cases = {
      {"/api/query", "GET,POST,OPTIONS,PATCH,DELETE,PUT"},
      {"/api/public_openapi.json", "GET,POST,OPTIONS,PATCH,DELETE,PUT"},
      {"/instance_name", "GET,POST,OPTIONS,PATCH,DELETE,PUT"},
      {"/api/v1/pause_deployment", "GET,POST,OPTIONS,PATCH,DELETE,PUT"},
      // The outer layer answers the command-line group's preflights before `cli_cors` runs.
      {"/api/push_config", "GET,POST,OPTIONS,PATCH,DELETE,PUT"},
      {"/http/x", ""},
  };
  for (const Case& c : cases) {
    ClientRequest req;
    req.method = "OPTIONS";
    req.headers = {"Origin: http://localhost:6790", "Access-Control-Request-Method: POST",
                   "Access-Control-Request-Headers: content-type,quorva-client"};
    const auto res = fetch(server->url(c.path), req);
    EXPECT_EQ(res.status, 200) << c.path;
    if (c.methods.empty()) {
      EXPECT_EQ(res.body, std::to_string(kHttpActionBodyLimit)) << c.path;
      EXPECT_FALSE(res.has_header("access-control-allow-origin")) << c.path;
      continue;
    }
    EXPECT_EQ(res.header("access-control-allow-origin"), "http://localhost:6790") << c.path;
    EXPECT_EQ(res.header("access-control-allow-headers"), "content-type,quorva-client") << c.path;
    EXPECT_EQ(res.header("access-control-allow-credentials"), "true") << c.path;
    EXPECT_EQ(res.header("access-control-allow-methods"), c.methods) << c.path;
    EXPECT_EQ(res.header("access-control-max-age"), "86400") << c.path;
  }
  // Plain cross-origin requests get the origin back too.
  ClientRequest get;
  get.headers = {"Origin: https://app.example"};
  const auto res = fetch(server->url("/instance_name"), get);
  EXPECT_EQ(res.body, "app-test");
  EXPECT_EQ(res.header("access-control-allow-origin"), "https://app.example");
  EXPECT_EQ(res.header("access-control-allow-credentials"), "true");
}

TEST(Router, EachGroupAttachesItsBodyLimit) {
  auto server = serve(Fixture().table());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/api/get_config", "none"},
      {"/api/query", "none"},
      {"/api/v1/pause_deployment", "none"},
      {"/api/actions/query", std::to_string(*common::knobs::MAX_BACKEND_RPC_REQUEST_SIZE)},
      {"/http/a/b?c=d", std::to_string(kHttpActionBodyLimit)},
  };
  for (const auto& [path, limit] : cases) {
    ClientRequest req;
    req.method = "POST";
    req.body = "{}";
    EXPECT_EQ(fetch(server->url(path), req).body, limit) << path;
  }
}

TEST(Router, PushRoutesDecodeTheirBody) {
  Fixture f;
  auto server = serve(f.table());
  const std::string data = "{\"modules\": \"" + std::string(300000, 'q') + "\"}";
  struct Case {
    std::string name;
    std::optional<std::string> encoding;
    std::string body;
    long status;
    bool reaches_handler;
  };
  const std::vector<Case> cases = {
      {"gzip", "gzip", gzip(data), 200, true},
      {"br", "br", brotli(data), 200, true},
      {"upper-case gzip", "GZip", gzip(data), 200, true},
      {"identity", "identity", data, 200, true},
      {"no header", std::nullopt, data, 200, true},
      {"deflate", "deflate", data, 415, false},
      {"two codings", "gzip, br", data, 415, false},
      {"corrupt gzip", "gzip", "not gzip at all", 400, true},
      {"truncated br", "br", brotli(data).substr(0, 20), 400, true},
  };
  for (const Case& c : cases) {
    const int before = *f.push_calls;
    ClientRequest req;
    req.method = "POST";
    req.body = c.body;
    if (c.encoding) req.headers = {"Content-Encoding: " + *c.encoding};
    const auto res = fetch(server->url("/api/push_config"), req);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(*f.push_calls - before, c.reaches_handler ? 1 : 0) << c.name;
    if (c.status == 200) {
      EXPECT_TRUE(res.body == data) << c.name;
    }
    if (c.status == 415) {
      EXPECT_EQ(res.body, "") << c.name;
      EXPECT_EQ(res.header("accept-encoding"), "gzip,br") << c.name;
    }
    if (c.status == 400) {
      EXPECT_NE(res.body.find("BadJsonBody"), std::string::npos) << c.name;
    }
  }
}

TEST(Router, TheThreeDocumentsAreFixedText) {
  auto server = serve(Fixture().table());
  struct Case {
    std::string path;
    std::string title;
    std::string server_url;
    bool platform;
  };
  const std::vector<Case> cases = {
      {"/api/dashboard_openapi.json", "Quorva Dashboard HTTP routes", "/api", false},
      {"/api/v1/openapi.json", "Quorva Deployment API", "{deployment-url}/api/v1", true},
      {"/api/public_openapi.json", "Quorva Public HTTP routes", "/api", false},
  };
  for (const Case& c : cases) {
    const auto first = fetch(server->url(c.path));
    const auto second = fetch(server->url(c.path));
    ASSERT_EQ(first.status, 200) << c.path;
    EXPECT_EQ(first.header("content-type"), "text/plain; charset=utf-8") << c.path;
    EXPECT_EQ(first.body, second.body) << c.path;
    EXPECT_NE(first.body.find("\n  \"info\": {"), std::string::npos) << "pretty: " << c.path;
    const json::Value doc = json::parse(first.body);
    EXPECT_EQ(doc.find("openapi")->as_string(), "3.1.0");
    EXPECT_EQ(doc.find("info")->find("title")->as_string(), c.title);
    EXPECT_EQ(doc.find("info")->find("version")->as_string(), "1.0.0");
    const auto& servers = doc.find("servers")->as_array();
    ASSERT_EQ(servers.size(), 1u) << c.path;
    EXPECT_EQ(servers[0].find("url")->as_string(), c.server_url);
    if (!c.platform) {
      EXPECT_EQ(doc.find("components"), nullptr) << c.path;
      EXPECT_TRUE(doc.find("paths")->as_object().empty()) << c.path;
      continue;
    }
    EXPECT_EQ(
        servers[0].find("variables")->find("deployment-url")->find("description")->as_string(),
        "Your deployment URL");
    std::vector<std::string> schemes;
    for (const auto& m : doc.find("components")->find("securitySchemes")->as_object()) {
      schemes.push_back(m.key);
      EXPECT_EQ(m.value.find("in")->as_string(), "header");
      EXPECT_EQ(m.value.find("name")->as_string(), "Authorization");
      EXPECT_NE(m.value.find("description")->as_string().find("`Quorva `"), std::string::npos);
    }
    EXPECT_EQ(schemes, (std::vector<std::string>{"Deploy Key", "OAuth Team Token", "Team Token",
                                                 "OAuth Project Token"}));
    const json::Value* schemas = doc.find("components")->find("schemas");
    for (const char* name : {"ComponentSelection", "TableSelection", "ColumnSelection",
                             "InclusionDefault", "ExcludedTag", "PauseArgs"}) {
      EXPECT_NE(schemas->find(name), nullptr) << name;
    }
    // Every reference of the fixed schemas resolves.
    const std::string text = first.body;
    for (size_t at = text.find("#/components/schemas/"); at != std::string::npos;
         at = text.find("#/components/schemas/", at + 1)) {
      const size_t start = at + std::string_view("#/components/schemas/").size();
      const std::string name = text.substr(start, text.find('"', start) - start);
      EXPECT_NE(schemas->find(name), nullptr) << name;
    }
    // The group's operation description is merged in.
    EXPECT_EQ(doc.find("paths")
                  ->find("/pause_deployment")
                  ->find("post")
                  ->find("operationId")
                  ->as_string(),
              "pause_deployment");
  }
}

TEST(Router, ContentDispositionNamesTheFileAsIs) {
  EXPECT_EQ((ContentDispositionAttachment{"snapshot_1.zip"}).encode(),
            "attachment; filename=snapshot_1.zip");
  EXPECT_EQ((ContentDispositionAttachment{"a b\t\"c\".zip"}).encode(),
            "attachment; filename=a b\t\"c\".zip");
  EXPECT_THROW((void)(ContentDispositionAttachment{"a\r\nSet-Cookie: x"}).encode(), errors::Error);
}

// ---- With MAX_ECHO_BYTES=65536 and MAX_PUSH_BYTES=100000.

// A body over the echo's limit is refused, not echoed in part (the chunked form is in the
// server's own tests of client input).
TEST(RouterLimits, EchoRefusesABodyOverItsLimit) {
  ASSERT_EQ(*common::knobs::MAX_ECHO_BYTES, 65536u);
  auto server = serve(Fixture().table());
  const std::string fits = random_bytes(65536, 1);
  ClientRequest req;
  req.method = "POST";
  req.body = fits;
  auto res = fetch(server->url("/echo"), req);
  EXPECT_EQ(res.code, CURLE_OK);
  EXPECT_TRUE(res.body == fits);

  req.body = random_bytes(1 << 20, 2);
  res = fetch(server->url("/echo"), req);
  EXPECT_EQ(res.status, 413);
  EXPECT_NE(res.body.find("PayloadTooLarge"), std::string::npos) << res.body;
}

TEST(RouterLimits, PushLimitCountsDecodedBytes) {
  ASSERT_EQ(*common::knobs::MAX_PUSH_BYTES, 100000u);
  Fixture f;
  auto server = serve(f.table());
  const std::string random = random_bytes(99990, 3);
  struct Case {
    std::string name;
    std::optional<std::string> encoding;
    std::string body;
    long status;
  };
  const std::vector<Case> cases = {
      {"raw at the limit", std::nullopt, std::string(100000, 'x'), 200},
      {"raw over the limit", std::nullopt, std::string(100001, 'x'), 400},
      {"small gzip inflating past the limit", "gzip", gzip(std::string(50 << 20, '\0')), 400},
      {"small br inflating past the limit", "br", brotli(std::string(50 << 20, '\0')), 400},
      {"gzip larger than the limit, decoded within it", "gzip", gzip(random), 200},
  };
  for (const Case& c : cases) {
    ClientRequest req;
    req.method = "POST";
    req.body = c.body;
    if (c.encoding) req.headers = {"Content-Encoding: " + *c.encoding};
    const auto res = fetch(server->url("/api/push_config"), req);
    EXPECT_EQ(res.status, c.status) << c.name;
    if (c.status == 400) {
      EXPECT_NE(res.body.find("length limit exceeded"), std::string::npos) << c.name;
    }
  }
  EXPECT_GT(gzip(random).size(), 100000u);
}

}  // namespace router_test
}  // namespace
}  // namespace quorva::local_backend
