// The usage limit endpoints over real HTTP on loopback, through the router over a whole
// application (SQLite and Postgres): request bodies, each route's refusals in order, one audit
// row per write, the API description, and the road from a limit to refused function calls (the
// evaluation interval is 1 s in this test's process).
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "application/tests/application_fixture.h"
#include "application/tests/audit_test_util.h"
#include "base/json/json.h"
#include "common/http/tests/test_server.h"
#include "local_backend/tests/endpoint_fixture.h"
#include "local_backend/app_state.h"
#include "local_backend/router.h"
#include "local_backend/usage_limits/usage_limits.h"

namespace quorva::local_backend {
namespace {
namespace usage_limits_endpoints_test {

using common::http::testing::ClientRequest;
using common::http::testing::fetch;
using isolate::testing::export_fn;
using isolate::testing::module;

using testing::Answer;
using testing::answer_of;

std::string limit_body(std::string metric, std::string window, std::string type,
                       std::string limit, bool enabled = true) {
  return R"({"metric":")" + metric + R"(","window":")" + window + R"(","limitType":")" + type +
         R"(","limit":)" + limit + R"(,"enabled":)" + (enabled ? "true" : "false") + "}";
}

class UsageLimitsEndpointsTest : public testing::EndpointFixture {
 protected:
  void SetUp() override {
    ApplicationFixture::SetUp();
    const std::string m = export_fn("bump", "mutation", "return 1;");
    model::modules::AnalyzeResults analysis;
    analysis.emplace(sync_types::ModulePath::from_str("m.js").canonicalize(), analyze(m));
    push({module("m.js", m)}, std::move(analysis));
    set_udf_config(runtime::UnixTimestamp::from_secs(1600000000));
    serve(inputs(storages()), "app-test");
  }

  Answer call(std::string method, std::string path, std::optional<std::string> body = std::nullopt,
              bool authorized = true, bool json_type = true) {
    ClientRequest req;
    req.method = std::move(method);
    req.body = std::move(body);
    if (json_type) req.headers.push_back("Content-Type: application/json");
    if (authorized) req.headers.push_back("Authorization: Quorva " + admin_key_);
    return answer_of(fetch(server_->url("/api/v1" + path), req));
  }
  Answer create(const std::string& body) { return call("POST", "/create_usage_limit", body); }
  std::string id_of(const Answer& a) {
    return a.json.find("usageLimit")->find("id")->as_string();
  }
  std::vector<std::string> usage_limit_audit_rows() {
    database::Transaction tx = begin();
    std::vector<std::string> out;
    for (std::string& row : run(application::testing::audit_rows(tx))) {
      if (row.find("usage_limit") != std::string::npos) out.push_back(std::move(row));
    }
    return out;
  }
  Answer mutation() {
    ClientRequest req;
    req.method = "POST";
    req.body = R"({"path": "m:bump", "args": {}})";
    req.headers = {"Content-Type: application/json"};
    return answer_of(fetch(server_->url("/api/mutation"), req));
  }
};

TEST_P(UsageLimitsEndpointsTest, RequestBodies) {
  struct Case {
    std::string name;
    std::string body;
    long status;
    std::string code;
    std::string message_start;
    std::string names;
  };
  const std::string max = "18446744073709551615";
  const std::vector<Case> cases = {
      {"an unknown key is skipped",
       R"({"metric":"functionCalls","window":"day","limitType":"warning","limit":100,)"
       R"("enabled":true,"note":"x"})",
       200, "", "", ""},
      {"the array form", R"(["dataEgressGb","month","disable",5,false])", 200, "", "", ""},
      {"a negative limit", limit_body("searchQueryGb", "day", "disable", "-1"), 400,
       "BadJsonBody", "Failed to deserialize the JSON body into the target type: ", "limit"},
      {"a fractional limit", limit_body("searchQueryGb", "day", "disable", "1.5"), 400,
       "BadJsonBody", "Failed to deserialize the JSON body into the target type: ", "limit"},
      {"a limit in a string", limit_body("searchQueryGb", "day", "disable", "\"100\""), 400,
       "BadJsonBody", "Failed to deserialize the JSON body into the target type: ", "limit"},
      {"a limit beyond 64 bits", limit_body("searchQueryGb", "day", "disable", max + "0"), 400,
       "BadJsonBody", "Failed to deserialize the JSON body into the target type: ", "limit"},
      {"a capitalised metric", limit_body("FunctionCalls", "day", "disable", "1"), 400,
       "BadJsonBody", "Failed to deserialize the JSON body into the target type: ", "metric"},
      {"a weekly window", limit_body("functionCalls", "week", "disable", "1"), 400, "BadJsonBody",
       "Failed to deserialize the JSON body into the target type: ", "window"},
      {"no enabled",
       R"({"metric":"functionCalls","window":"day","limitType":"disable","limit":1})", 400,
       "BadJsonBody", "Failed to deserialize the JSON body into the target type: ", "enabled"},
      {"a key twice",
       R"({"metric":"functionCalls","metric":"functionCalls","window":"day",)"
       R"("limitType":"disable","limit":1,"enabled":true})",
       400, "BadJsonBody", "Failed to deserialize the JSON body into the target type: ", "metric"},
      {"a string body", R"("functionCalls")", 400, "BadJsonBody",
       "Failed to deserialize the JSON body into the target type: ", ""},
      {"malformed JSON", R"({"metric":)", 400, "BadJsonBody",
       "Failed to parse the request body as JSON: ", ""},
      {"a zero limit passes the reader", limit_body("functionCalls", "month", "disable", "0"), 400,
       "InvalidUsageLimit", "Usage limits must have a positive limit.", ""},
      {"the largest storable limit",
       limit_body("databaseIoGb", "day", "disable", "9223372036854775807"), 200, "", "", ""},
      {"a limit the store cannot hold", limit_body("databaseIoGb", "month", "disable", max), 400,
       "InvalidUsageLimit", "Usage limits must be at most 9223372036854775807.", ""},
  };
  size_t created = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = create(c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.code(), c.code) << a.body;
    EXPECT_TRUE(a.message().starts_with(c.message_start)) << a.body;
    if (!c.names.empty()) {
      EXPECT_NE(a.message().find(c.names), std::string::npos) << a.body;
    }
    if (a.status == 200) ++created;
  }
  EXPECT_EQ(call("POST", "/create_usage_limit", limit_body("functionCalls", "day", "disable", "1"),
                 true, false)
                .message(),
            "Expected request with `Content-Type: application/json`");
  // Refused requests store nothing and write no audit row.
  EXPECT_EQ(usage_limit_audit_rows().size(), created);
  const Answer list = call("GET", "/list_usage_limits");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.json.find("usageLimits")->as_array().size(), created);
}

TEST_P(UsageLimitsEndpointsTest, WritesAndTheirRefusals) {
  EXPECT_EQ(call("GET", "/list_usage_limits").body, R"({"usageLimits":[]})");
  const Answer warning = create(limit_body("functionCalls", "day", "warning", "10"));
  ASSERT_EQ(warning.status, 200) << warning.body;
  const std::string id = id_of(warning);
  EXPECT_EQ(warning.body, R"({"usageLimit":{"id":")" + id +
                              R"(","metric":"functionCalls","window":"day","limitType":"warning",)"
                              R"("limit":10,"enabled":true}})");
  // Beside a disable limit for the same selector; a second warning is a duplicate.
  EXPECT_EQ(create(limit_body("functionCalls", "day", "disable", "10")).status, 200);
  const Answer dup = create(limit_body("functionCalls", "day", "warning", "20"));
  EXPECT_EQ(dup.code(), "DuplicateUsageLimit");
  EXPECT_EQ(dup.message(), "A usage limit already exists for this metric, window, and limit type.");

  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::optional<std::string> body;
    bool authorized;
    long status;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no credentials", "POST", "/update_usage_limit/" + id,
       limit_body("functionCalls", "day", "warning", "5"), false, 403, "BadDeployKey",
       "The provided deploy key was invalid for deployment 'app-test'. Double check that the "
       "environment this key was generated for matches the desired deployment."},
      {"not an id", "POST", "/update_usage_limit/quorva",
       limit_body("functionCalls", "day", "warning", "5"), true, 400, "InvalidId",
       "Invalid ID for table _usage_limits"},
      {"delete not an id", "POST", "/delete_usage_limit/quorva", std::nullopt, true, 400,
       "InvalidId", "Invalid ID for table _usage_limits"},
      {"a body error comes before the operation", "POST", "/update_usage_limit/" + id, "{", false,
       400, "BadJsonBody", ""},
      {"zero before the duplicate check", "POST", "/update_usage_limit/" + id,
       limit_body("functionCalls", "day", "disable", "0"), true, 400, "InvalidUsageLimit",
       "Usage limits must have a positive limit."},
      {"an update into another row's selector", "POST", "/update_usage_limit/" + id,
       limit_body("functionCalls", "day", "disable", "5"), true, 400, "DuplicateUsageLimit",
       "A usage limit already exists for this metric, window, and limit type."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = call(c.method, c.path, c.body, c.authorized);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.code(), c.code) << a.body;
    if (!c.message.empty()) {
      EXPECT_EQ(a.message(), c.message);
    }
  }

  // An update of the row to itself is no duplicate, and replaces `enabled` too.
  const Answer updated =
      call("POST", "/update_usage_limit/" + id, limit_body("functionCalls", "day", "warning", "7", false));
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.json.find("usageLimit")->find("enabled")->as_bool(), false);
  const Answer deleted = call("POST", "/delete_usage_limit/" + id);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "");
  for (const char* path : {"/delete_usage_limit/", "/update_usage_limit/"}) {
    const Answer gone = call("POST", path + id, limit_body("functionCalls", "day", "warning", "7"));
    EXPECT_EQ(gone.status, 404) << path;
    EXPECT_EQ(gone.code(), "UsageLimitNotFound");
    EXPECT_EQ(gone.message(), "The usage limit couldn't be found.");
  }
  const std::vector<std::string> rows = usage_limit_audit_rows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_TRUE(rows[0].starts_with("create_usage_limit "));
  EXPECT_TRUE(rows[2].starts_with("update_usage_limit "));
  EXPECT_NE(rows[2].find("\"previous\""), std::string::npos);
  EXPECT_TRUE(rows[3].starts_with("delete_usage_limit "));
}

TEST_P(UsageLimitsEndpointsTest, ThePlatformDocumentDescribesTheRoutes) {
  const Answer doc = call("GET", "/openapi.json");
  ASSERT_EQ(doc.status, 200);
  const json::Value* paths = doc.json.find("paths");
  ASSERT_NE(paths, nullptr);
  struct Case {
    std::string path, method, id;
  };
  for (const Case& c : std::vector<Case>{{"/get_current_usage", "get", "get_current_usage"},
                                         {"/list_usage_limits", "get", "list_usage_limits"},
                                         {"/create_usage_limit", "post", "create_usage_limit"},
                                         {"/update_usage_limit/{id}", "post", "update_usage_limit"},
                                         {"/delete_usage_limit/{id}", "post", "delete_usage_limit"}}) {
    SCOPED_TRACE(c.path);
    const json::Value* op = paths->find(c.path) ? paths->find(c.path)->find(c.method) : nullptr;
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->find("operationId")->as_string(), c.id);
    EXPECT_EQ(op->find("security")->as_array().size(), 4u);
  }
  const json::Value* current = paths->find("/get_current_usage")->find("get");
  EXPECT_EQ(current->find("description")->as_string(),
            "Get the values for each usage metric for the current day and month (UTC)\n\n"
            "The reported usage is only guaranteed to reflect the full window when\n"
            "`seedStatus` is `complete`. A `pending` or `partial` status means the\n"
            "backfill is still in progress and the returned usage may understate actual\n"
            "usage, so retry later for an accurate total.");
  const json::Value* schemas = doc.json.find("components")->find("schemas");
  for (const char* name :
       {"UsageLimitConfigRequest", "UsageLimitConfigResponse", "UsageLimitResponse",
        "ListUsageLimitsResponse", "GetCurrentUsageResponse", "MetricUsageResponse",
        "WindowUsageResponse", "SeedStatusResponse", "UsageLimitMetric", "UsageLimitWindow",
        "UsageLimitType", "MetricUnit"}) {
    EXPECT_NE(schemas->find(name), nullptr) << name;
  }
}

TEST_P(UsageLimitsEndpointsTest, ALimitDisablesCallsAndAnUpdateLetsThemRunAgain) {
  const Answer limit = create(limit_body("functionCalls", "day", "disable", "3"));
  ASSERT_EQ(limit.status, 200) << limit.body;
  for (int i = 0; i < 3; ++i) {
    const Answer ok = mutation();
    ASSERT_EQ(ok.json.find("status")->as_string(), "success") << ok.body;
  }
  const std::string refusal =
      "This deployment has been disabled because it exceeded a configured usage limit. Update or "
      "disable the usage limit in the Quorva dashboard in deployment settings to resume function "
      "execution.";
  // The worker evaluates every second.
  auto wait_for = [&](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    Answer a = mutation();
    while (!done(a) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      a = mutation();
    }
    return a;
  };
  const Answer refused = wait_for([&](const Answer& a) { return a.body.find(refusal) != std::string::npos; });
  EXPECT_NE(refused.body.find(refusal), std::string::npos) << refused.body;

  // The current usage shows the calls; a raised limit lets calls run again.
  const Answer usage = call("GET", "/get_current_usage");
  ASSERT_EQ(usage.status, 200) << usage.body;
  const json::Value* calls = usage.json.find("metrics")->find("functionCalls");
  EXPECT_EQ(calls->find("unit")->as_string(), "calls");
  EXPECT_GE(calls->find("usage")->find("current_day")->as_number().as_double(), 3.0);
  EXPECT_EQ(usage.json.find("seedStatus")->as_string(), "pending");
  // Below the usage: refused.
  const Answer low = call("POST", "/update_usage_limit/" + id_of(limit),
                          limit_body("functionCalls", "day", "disable", "1"));
  EXPECT_EQ(low.code(), "UsageLimitBelowCurrentUsage");
  EXPECT_TRUE(low.message().starts_with("Usage limit of 1 is below the current day usage of "));
  EXPECT_EQ(call("POST", "/update_usage_limit/" + id_of(limit),
                 limit_body("functionCalls", "day", "disable", "1000"))
                .status,
            200);
  const Answer again = wait_for([](const Answer& a) {
    const json::Value* s = a.json.find("status");
    return s && s->is_string() && s->as_string() == "success";
  });
  EXPECT_EQ(again.json.find("status")->as_string(), "success") << again.body;
}

INSTANTIATE_TEST_SUITE_P(Drivers, UsageLimitsEndpointsTest,
                         ::testing::Values(model::testing::Driver::Sqlite,
                                           model::testing::Driver::Postgres),
                         model::testing::driver_test_name);

}  // namespace usage_limits_endpoints_test
}  // namespace
}  // namespace quorva::local_backend
