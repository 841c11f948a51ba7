// `router` over a whole application on SQLite: the route state it makes reaches the public
// handlers (a query run by a real isolate, in the cross-origin layer) and the root routes.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <optional>
#include <string>
#include <vector>

#include "application/tests/application_fixture.h"
#include "base/json/json.h"
#include "common/http/tests/test_server.h"
#include "local_backend/app_state.h"
#include "local_backend/router.h"

namespace quorva::local_backend {
namespace {
namespace router_app_test {

using common::http::testing::ClientRequest;
using common::http::testing::fetch;
using isolate::testing::export_fn;
using isolate::testing::module;

class RouterAppTest : public application::testing::ApplicationFixture {
 protected:
  void SetUp() override {
    ApplicationFixture::SetUp();
    const std::string q = export_fn("echo", "query", "return args;");
    model::modules::AnalyzeResults analysis;
    analysis.emplace(sync_types::ModulePath::from_str("q.js").canonicalize(), analyze(q));
    push({module("q.js", q)}, std::move(analysis));
    set_udf_config(runtime::UnixTimestamp::from_secs(1600000000));
    state_.emplace(LocalAppState{run(application::Application::create(inputs(storages()))),
                                 "http://127.0.0.1:3210", "http://127.0.0.1:3211", "app-test",
                                 ShutdownBroadcast()});
    common::http::testing::ServiceOptions options;
    options.mapper = std::make_shared<common::http::HttpActionRouteMapper>();
    server_.emplace(router(*state_), options);
  }
  void TearDown() override {
    server_.reset();
    if (state_) {
      try {
        run(state_->shutdown());
      } catch (const errors::Error&) {
      }
    }
    state_.reset();
    ApplicationFixture::TearDown();
  }

  std::optional<LocalAppState> state_;
  std::optional<common::http::testing::TestServer> server_;
};

TEST_P(RouterAppTest, PublicRoutesRunOnTheApplication) {
  ClientRequest req;
  req.method = "POST";
  req.body = R"({"path": "q:echo", "args": {"a": "quorva"}})";
  req.headers = {"Content-Type: application/json", "Origin: http://localhost:6790"};
  const auto res = fetch(server_->url("/api/query"), req);
  ASSERT_EQ(res.status, 200) << res.body;
  const json::Value body = json::parse(res.body);
  EXPECT_EQ(body.find("status")->as_string(), "success") << res.body;
  EXPECT_EQ(json::to_string(*body.find("value")), R"({"a":"quorva"})");
  EXPECT_EQ(res.header("access-control-allow-origin"), "http://localhost:6790");

  const auto get = fetch(server_->url("/api/query?path=q:echo&args=%7B%7D"));
  EXPECT_EQ(get.status, 200) << get.body;

  EXPECT_EQ(fetch(server_->url("/instance_name")).body, "app-test");
  // A deployment without HTTP routes answers every path under /http itself.
  for (const char* path : {"/http", "/http/", "/http/x"}) {
    const auto action = fetch(server_->url(path));
    EXPECT_EQ(action.status, 404) << path;
    EXPECT_EQ(action.body, "This Quorva deployment does not have HTTP actions enabled.") << path;
  }
}

// Every "$ref" under `v`, as the schema names it points to.
void collect_refs(const json::Value& v, std::vector<std::string>& out) {
  if (v.is_object()) {
    for (const auto& m : v.as_object()) {
      if (m.key == "$ref") {
        out.push_back(std::string(m.value.as_string()).substr(sizeof("#/components/schemas/") - 1));
      } else {
        collect_refs(m.value, out);
      }
    }
  } else if (v.is_array()) {
    for (const auto& item : v.as_array()) collect_refs(item, out);
  }
}

TEST_P(RouterAppTest, ThePublicDocumentDescribesEveryPublicRoute) {
  const auto res = fetch(server_->url("/api/public_openapi.json"));
  ASSERT_EQ(res.status, 200);
  const json::Value doc = json::parse(res.body);
  const json::Value& paths = *doc.find("paths");
  const json::Value& schemas = *doc.find("components")->find("schemas");

  struct Case {
    std::string path;
    std::string method;
    std::string id;
    std::optional<std::string> body;
    std::string answer;
  } cases[] = {
      {"/query", "get", "public_query_get", std::nullopt, "UdfResponse"},
      {"/query", "post", "public_query_post", "UdfPostRequest", "UdfResponse"},
      {"/query_ts", "post", "public_get_query_ts", std::nullopt, "Ts"},
      {"/query_at_ts", "post", "public_query_at_ts_post", "UdfPostWithTsRequest", "UdfResponse"},
      {"/query_batch", "post", "public_query_batch_post", "QueryBatchArgs", "QueryBatchResponse"},
      {"/mutation", "post", "public_mutation_post", "UdfPostRequest", "UdfResponse"},
      {"/action", "post", "public_action_post", "UdfPostRequest", "UdfResponse"},
      {"/function", "post", "public_function_post", "UdfPostRequestWithComponent", "UdfResponse"},
      {"/run/{*functionIdentifier}", "post", "public_function_post_with_path",
       "UdfPostRequestArgsOnly", "UdfResponse"},
  };
  size_t operations = 0;
  for (const auto& p : paths.as_object()) operations += p.value.as_object().size();
  EXPECT_EQ(operations, std::size(cases));
  for (const Case& c : cases) {
    const json::Value* op = paths.find(c.path) ? paths.find(c.path)->find(c.method) : nullptr;
    ASSERT_NE(op, nullptr) << c.path << " " << c.method;
    EXPECT_EQ(op->find("operationId")->as_string(), c.id);
    const json::Value* request = op->find("requestBody");
    EXPECT_EQ(request != nullptr, c.body.has_value()) << c.id;
    if (request && c.body) {
      EXPECT_TRUE(request->find("required")->as_bool()) << c.id;
      EXPECT_EQ(request->find("content")
                    ->find("application/json")
                    ->find("schema")
                    ->find("$ref")
                    ->as_string(),
                "#/components/schemas/" + *c.body);
    }
    const json::Value& ok = *op->find("responses")->find("200");
    EXPECT_EQ(ok.find("description")->as_string(), "");
    EXPECT_EQ(
        ok.find("content")->find("application/json")->find("schema")->find("$ref")->as_string(),
        "#/components/schemas/" + c.answer);
  }

  // Every reference resolves.
  std::vector<std::string> refs;
  collect_refs(doc, refs);
  for (const std::string& name : refs) EXPECT_NE(schemas.find(name), nullptr) << name;

  // The GET query parameters: only "format" is optional.
  std::vector<std::string> params;
  for (const auto& p : paths.find("/query")->find("get")->find("parameters")->as_array()) {
    params.push_back(std::string(p.find("name")->as_string()) +
                     (p.find("required")->as_bool() ? "" : "?"));
    EXPECT_EQ(p.find("in")->as_string(), "query");
  }
  EXPECT_EQ(params, (std::vector<std::string>{"path", "args", "format?"}));

  EXPECT_EQ(json::to_string(*schemas.find("SerializedTs")), R"({"type":"string"})");
  EXPECT_EQ(json::to_string(*schemas.find("Value")), "{}");
  const json::Value& error = schemas.find("UdfResponse")->find("oneOf")->as_array().at(1);
  EXPECT_EQ(json::to_string(*error.find("required")), R"(["errorMessage","status"])");
  EXPECT_EQ(json::to_string(*error.find("properties")->find("errorData")),
            R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/Value"}]})");
  EXPECT_EQ(json::to_string(*schemas.find("UdfPostRequest")->find("properties")->find("format")),
            R"({"type":["string","null"]})");
}

INSTANTIATE_TEST_SUITE_P(Sqlite, RouterAppTest, ::testing::Values(model::testing::Driver::Sqlite),
                         model::testing::driver_test_name);

}  // namespace router_app_test
}  // namespace
}  // namespace quorva::local_backend
