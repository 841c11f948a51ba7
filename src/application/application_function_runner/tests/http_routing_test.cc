// Routing of HTTP action requests through stored component trees: exact and prefix routes of a
// router module against the definition's mounts, HEAD as GET, unroutable methods, the app's HTTP
// prefix and broken trees.
#include "application/application_function_runner/http_routing.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// The tables of trees leave the fields they do not need out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "application/application_function_runner/tests/http_tree_test_util.h"
#include "errors/error_chain.h"

namespace quorva::application::application_function_runner {
namespace {
namespace http_routing_test {

using boost::beast::http::verb;

using testing::HttpTree;
using Tree = HttpTree;

class HttpRoutingTest : public testing::HttpTreeFixture<model::testing::StoreTest> {
 protected:
  // Each tree of a table gets an empty store of its own.
  void fresh_store() {
    TearDown();
    od_.reset();
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      std::filesystem::remove_all(entry.path());
    }
    SetUp();
  }

  std::optional<HttpActionRouting> route(verb method, const std::string& path) {
    database::Transaction tx = begin();
    udf::HttpActionRequestHead head{{}, *url::Url::parse("http://127.0.0.1:3211" + path), method};
    return run(route_http_action(tx, head));
  }
  // "<component> <router path>", or "none".
  std::string describe(verb method, const std::string& path) {
    std::optional<HttpActionRouting> t = route(method, path);
    if (!t) return "none";
    return (t->component_path.is_root() ? std::string("root") : t->component_path.to_string()) +
           " " + t->routed_path;
  }
};

struct Request {
  verb method;
  std::string path;
  std::string expected;
};

struct TreeCase {
  std::string name;
  Tree tree;
  std::vector<Request> requests;
};

TEST_P(HttpRoutingTest, RoutesThroughTheComponentTree) {
  const std::vector<TreeCase> cases = {
      {"exact and prefix route in the root",
       {std::vector<std::string>{"GET /a", "GET /a/*", "POST /submit"}},
       {{verb::get, "/a", "root /a"},
        {verb::get, "/a/b", "root /a/b"},
        {verb::head, "/a", "root /a"},
        // Unmatched requests still reach the root module, which answers them itself.
        {verb::get, "/zzz", "root /zzz"},
        {verb::get, "/submit", "root /submit"},
        {verb::post, "/submit", "root /submit"}}},
      {"prefix route against a deeper mount",
       {std::vector<std::string>{"GET /api/*"}, {{"/api/c/", "c"}}, {}, {{"c", {"GET /x"}}}},
       {{verb::get, "/api/c/x", "c /x"},
        {verb::get, "/api/d/x", "root /api/d/x"},
        // A path equal to the mount path reaches the child as "/".
        {verb::get, "/api/c/", "c /"}}},
      {"equal leftovers: the mount wins",
       {std::vector<std::string>{"GET /api/*"}, {{"/api/", "c"}}, {}, {{"c", {"GET /x"}}}},
       {{verb::get, "/api/x", "c /x"}}},
      {"a longer prefix route beats a shorter mount",
       {std::vector<std::string>{"GET /a/b/*"}, {{"/a/", "c"}}, {}, {{"c", {"GET /x"}}}},
       {{verb::get, "/a/b/c", "root /a/b/c"}, {verb::get, "/a/x", "c /x"}}},
      {"mounts without a root module",
       {std::nullopt, {{"/c/", "c"}, {"/e/", "e"}}, {}, {{"c", {"GET /*"}}, {"e", {}}}},
       {{verb::get, "/c/deep/path", "c /deep/path"},
        {verb::get, "/elsewhere", "none"},
        // A child without router module or mounts of its own routes nothing.
        {verb::get, "/e/x", "none"}}},
      {"the app's HTTP prefix is cut for the root module only",
       {std::vector<std::string>{"GET /a"}, {{"/v1/c/", "c"}}, "/v1/", {{"c", {"GET /x"}}}},
       {{verb::get, "/v1/a", "root /a"},
        {verb::get, "/v1/other", "root /other"},
        {verb::get, "/v1/c/x", "c /x"},
        {verb::get, "/a", "none"}}},
      {"no router module and no mounts",
       {},
       {{verb::get, "/", "none"}, {verb::post, "/a", "none"}}},
  };
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_store();
    (void)build(c.tree);
    for (const Request& r : c.requests) {
      EXPECT_EQ(describe(r.method, r.path), r.expected)
          << boost::beast::http::to_string(r.method) << " " << r.path;
    }
  }
}

TEST_P(HttpRoutingTest, AnEmptyDeploymentRoutesNothing) {
  // No component, definition or module stored at all: the root routes as an empty app.
  EXPECT_EQ(describe(verb::get, "/anything"), "none");
}

TEST_P(HttpRoutingTest, RefusesUnroutableRequestsAndBrokenTrees) {
  struct ErrorCase {
    std::string name;
    Tree tree;
    verb method;
    std::string path;
    std::string message;
  };
  const std::vector<ErrorCase> cases = {
      {"TRACE",
       {std::vector<std::string>{"GET /*"}},
       verb::trace,
       "/a",
       "Expected routable HTTP method, got TRACE"},
      {"CONNECT",
       {std::vector<std::string>{"GET /*"}},
       verb::connect,
       "/a",
       "Expected routable HTTP method, got CONNECT"},
      {"a mount naming a component that does not exist",
       {std::nullopt, {{"/ghost/", "ghost"}}},
       verb::get,
       "/ghost/x",
       "Component path not found"},
      {"a mount that is no child component",
       {std::nullopt, {{"/f/", "_reference/function/messages:send"}}},
       verb::get,
       "/f/x",
       "Invalid reference in component definition: _reference/function/messages.js:send"},
      {"a child reference with attributes",
       {std::nullopt, {{"/c/", "_reference/childComponent/c/attr"}}, {}, {{"c", {"GET /x"}}}},
       verb::get,
       "/c/x",
       "Condition failed: `attributes.is_empty()`"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_store();
    (void)build(c.tree);
    database::Transaction tx = begin();
    udf::HttpActionRequestHead head{
        {}, *url::Url::parse("http://127.0.0.1:3211" + c.path), c.method};
    errors::Error e = run_error(route_http_action(tx, head));
    EXPECT_EQ(std::string(e.what()), c.message);
    // None of these is the developer's: no error code.
    EXPECT_FALSE(e.find<errors::ErrorMetadata>());
  }
}

INSTANTIATE_TEST_SUITE_P(Sqlite, HttpRoutingTest, ::testing::Values(model::testing::Driver::Sqlite),
                         model::testing::driver_test_name);

}  // namespace http_routing_test
}  // namespace
}  // namespace quorva::application::application_function_runner
