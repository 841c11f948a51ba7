// `router` over a whole application on SQLite: the route state it makes reaches the public
// handlers (a query run by a real isolate, in the cross-origin layer) and the root routes.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <optional>
#include <string>

#include "application/tests/application_fixture.h"
#include "base/json/json.h"
#include "common/http/tests/test_server.h"
#include "local_backend/app_state.h"
#include "local_backend/router.h"

namespace quorva::local_backend {
namespace {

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
  EXPECT_EQ(fetch(server_->url("/api/public_openapi.json")).status, 200);
  // HTTP actions have not landed: their paths are unmatched.
  EXPECT_EQ(fetch(server_->url("/http/x")).status, 404);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, RouterAppTest, ::testing::Values(model::testing::Driver::Sqlite),
                         model::testing::driver_test_name);

}  // namespace
}  // namespace quorva::local_backend
