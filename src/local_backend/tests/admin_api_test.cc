// The administrative endpoints over real HTTP on loopback, through the router over a whole
// application (SQLite and Postgres): the key check of every route, the admin-key answer, table
// shapes and indexes, the log tails over records fed into the function log, environment
// variables, canonical URLs, pause and unpause, the audit log pages and the deployment info.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <array>
#include <cctype>
#include <chrono>
#include <set>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "application/admin.h"
#include "application/function_log/function_execution.h"
#include "application/tests/application_fixture.h"
#include "application/tests/audit_test_util.h"
#include "base/json/json.h"
#include "database/bootstrap_model/table.h"
#include "database/subscription_manager.h"
#include "database/system_query/system_query.h"
#include "database/write_source.h"
#include "model/deployment_audit_log/deployment_audit_log.h"
#include <fmt/format.h>
#include "common/http/tests/test_server.h"
#include "local_backend/tests/endpoint_fixture.h"
#include "errors/error_chain.h"
#include "local_backend/app_state.h"
#include "local_backend/dashboard.h"
#include "local_backend/environment_variables.h"
#include "local_backend/router.h"
#include "local_backend/tests/backend_server.h"
#include "database/bootstrap_model/index.h"
#include "local_backend/app_metrics.h"
#include "model/backend_state/backend_state.h"
#include "model/scheduled_jobs/scheduled_jobs.h"
#include "model/environment_variables/environment_variables.h"

namespace quorva::local_backend {
namespace {
namespace admin_api_test {

using common::http::testing::ClientRequest;
using common::http::testing::fetch;
using model::testing::Driver;
namespace fl = application::function_log;

using testing::Answer;
using testing::answer_of;

class AdminApiTest : public testing::EndpointFixture {
 protected:
  void SetUp() override {
    ApplicationFixture::SetUp();
    serve(inputs(storages()), "quorva-test");
  }

  Answer call(std::string method, std::string path, std::optional<std::string> body = std::nullopt,
              std::optional<std::string> key = std::nullopt,
              std::vector<std::string> headers = {}) {
    ClientRequest req;
    req.method = std::move(method);
    if (body) headers.push_back("Content-Type: application/json");
    if (key) headers.push_back("Authorization: Quorva " + *key);
    req.body = std::move(body);
    req.headers = std::move(headers);
    return answer_of(fetch(server_->url(path), req));
  }
  Answer admin(std::string method, std::string path, std::optional<std::string> body = std::nullopt,
               std::vector<std::string> headers = {}) {
    return call(std::move(method), std::move(path), std::move(body), admin_key_,
                std::move(headers));
  }

  std::vector<std::string> audit() {
    database::Transaction tx = begin();
    return run(application::testing::audit_rows(tx));
  }
  std::map<std::string, std::string> variables() {
    database::Transaction tx = begin();
    std::map<std::string, std::string> out;
    for (const auto& [name, value] :
         run(model::environment_variables::EnvironmentVariablesModel(tx).get_all())) {
      out[name.as_str()] = value.as_str();
    }
    return out;
  }
  Answer set_vars(const std::string& changes_json) {
    return admin("POST", "/api/update_environment_variables", R"({"changes":)" + changes_json + "}");
  }

  // A finished query of `module:function` recorded in the function log at `seconds`.
  fl::FunctionExecution execution(std::string path, double seconds, std::string request_id,
                                  common::functions::FunctionCaller caller =
                                      common::functions::FunctionCaller::HttpEndpoint{}) {
    fl::FunctionExecution e{
        .params = fl::UdfParams::Function{common::components::CanonicalizedComponentFunctionPath{
            common::components::ComponentPath::root(),
            sync_types::CanonicalizedUdfPath::from_str(path)}},
        .udf_type = common::functions::UdfType::Query,
        .identity = common::identity::InertIdentity::InstanceAdmin{},
        .context = common::execution_context::ExecutionContext{
            common::execution_context::RequestId::from_str(request_id),
            common::execution_context::ExecutionId::new_id(*od_->rt), std::nullopt,
            !std::holds_alternative<common::functions::FunctionCaller::Action>(caller.variant()),
            {}},
        .caller = std::move(caller),
    };
    e.unix_timestamp = runtime::UnixTimestamp::from_secs_f64(seconds);
    e.execution_timestamp = e.unix_timestamp;
    e.log_lines = events::log_lines::LogLines({events::log_lines::LogLine::new_developer_log_line(
        events::log_lines::LogLevel::Log, {"hello"}, e.unix_timestamp)});
    return e;
  }

  // `count` jobs of `path` in the root, due an hour from now and a minute apart, `per_tx` a
  // transaction; their ids.
  std::vector<value::ResolvedDocumentId> schedule(std::string_view path, size_t count,
                                                  uint64_t first_minute = 60) {
    std::vector<value::ResolvedDocumentId> ids;
    const auto now = runtime::UnixTimestamp::from_system_time(std::chrono::system_clock::now());
    for (size_t first = 0; first < count; first += 500) {
      database::Transaction tx = begin();
      model::scheduled_jobs::SchedulerModel scheduler(tx, value::TableNamespace::global());
      for (size_t i = first; i < std::min(count, first + 500); ++i) {
        ids.push_back(run(scheduler.schedule(
            common::components::CanonicalizedComponentFunctionPath{
                common::components::ComponentPath::root(),
                sync_types::CanonicalizedUdfPath::from_str(path)},
            value::QuorvaArray(), *now + std::chrono::minutes(first_minute + i), std::nullopt)));
      }
      commit(std::move(tx));
    }
    return ids;
  }
  // Whether each job is still open (pending or in progress).
  std::vector<bool> open(const std::vector<value::ResolvedDocumentId>& ids) {
    database::Transaction tx = begin();
    model::scheduled_jobs::SchedulerModel scheduler(tx, value::TableNamespace::global());
    std::vector<bool> out;
    for (const auto& id : ids) {
      const auto state = run(scheduler.check_status(id));
      // Pending and InProgress come first in the state's alternatives.
      out.push_back(state && state->index() <= 1);
    }
    return out;
  }
  // The `window` query parameter of three one-minute buckets from `base`.
  static std::string window_param(runtime::UnixTimestamp base) {
    const std::string window = json::to_string(json::Value(json::Object{
        {"start", json::Object{{"secs_since_epoch", base.seconds()}, {"nanos_since_epoch", 0}}},
        {"end",
         json::Object{{"secs_since_epoch", base.seconds() + 180}, {"nanos_since_epoch", 0}}},
        {"num_buckets", 3}}));
    std::string out = "window=";
    for (unsigned char c : window) {
      if (std::isalnum(c)) {
        out += static_cast<char>(c);
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  }
  // The names of a top-k answer, in order, with the value of each one's first bucket.
  static std::vector<std::pair<std::string, std::string>> ranked(const Answer& a) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const json::Value& pair : a.json.as_array()) {
      const json::Value& first_point = pair.as_array()[1].as_array()[0];
      out.emplace_back(pair.as_array()[0].as_string(), json::to_string(first_point.as_array()[1]));
    }
    return out;
  }

  size_t audit_count(std::string_view action) {
    size_t n = 0;
    for (const std::string& row : audit()) n += row.starts_with(std::string(action) + " ");
    return n;
  }
};

// ---- Keys and routes --------------------------------------------------------------------------

struct Route {
  std::string method;
  std::string path;
  std::optional<std::string> body;
  // The refusal a read-only key gets; empty when it passes.
  std::string read_only_refusal;
};

const std::vector<Route>& routes() {
  static const std::vector<Route> all = {
      {"GET", "/api/shapes2", std::nullopt, ""},
      {"GET", "/api/get_indexes", std::nullopt, ""},
      {"GET", "/api/stream_udf_execution?cursor=0", std::nullopt, ""},
      {"GET", "/api/app_metrics/stream_function_logs?cursor=0", std::nullopt, ""},
      {"GET", "/api/list_environment_variables", std::nullopt, ""},
      {"GET", "/api/v1/list_environment_variables", std::nullopt, ""},
      {"POST", "/api/update_environment_variables", R"({"changes":[]})", "deployment:env:write"},
      {"POST", "/api/v1/update_environment_variables", R"({"changes":[]})",
       "deployment:env:write"},
      {"POST", "/api/update_canonical_url", R"({"requestDestination":"quorvaSite"})",
       "deployment:env:write"},
      {"POST", "/api/v1/update_canonical_url", R"({"requestDestination":"quorvaSite"})",
       "deployment:env:write"},
      {"GET", "/api/v1/get_canonical_urls", std::nullopt, ""},
      {"GET", "/api/v1/list_audit_log_events?from=0", std::nullopt, ""},
      {"POST", "/api/v1/pause_deployment", std::nullopt, "deployment:pause"},
      {"POST", "/api/v1/unpause_deployment", std::nullopt, "deployment:unpause"},
      {"GET", "/api/v1/deployment_info", std::nullopt, ""},
  };
  return all;
}

TEST_P(AdminApiTest, EveryRouteChecksTheKey) {
  for (const Route& r : routes()) {
    SCOPED_TRACE(r.method + " " + r.path);
    const Answer none = call(r.method, r.path, r.body);
    EXPECT_EQ(none.status, 403) << none.body;
    EXPECT_EQ(none.code(), "BadDeployKey");
    EXPECT_EQ(none.message(),
              "The provided deploy key was invalid for this deployment. Double check that the "
              "environment this key was generated for matches the desired deployment.");
    if (!r.read_only_refusal.empty()) {
      const Answer ro = call(r.method, r.path, r.body, read_only_key_);
      EXPECT_EQ(ro.status, 403) << ro.body;
      EXPECT_EQ(ro.code(), "OperationNotPermitted");
      EXPECT_EQ(ro.message(), "You do not have permission to perform this operation (" +
                                  r.read_only_refusal + ").");
    }
    // The other method is refused by the router.
    const Answer other = call(r.method == "GET" ? "POST" : "GET", r.path, std::nullopt, admin_key_);
    EXPECT_EQ(other.status, 405) << other.body;
  }
  // Nothing above changed anything: no audit row.
  EXPECT_TRUE(audit().empty());
  // An unknown admin key is refused before any handler work.
  const Answer bad = call("GET", "/api/check_admin_key", std::nullopt, "quorva-test|0123");
  EXPECT_EQ(bad.status, 401) << bad.body;
}

TEST_P(AdminApiTest, ReadOnlyKeyPassesTheViews) {
  // The tails need an entry to answer at once.
  state_->application.function_log().log_execution(execution("messages.js:list", 10.0, "r1"),
                                                   false, true);
  for (const Route& r : routes()) {
    if (!r.read_only_refusal.empty()) continue;
    SCOPED_TRACE(r.path);
    const Answer a = call(r.method, r.path, r.body, read_only_key_);
    EXPECT_EQ(a.status, 200) << a.body;
  }
}

TEST_P(AdminApiTest, CheckAdminKey) {
  const Answer full = admin("GET", "/api/check_admin_key");
  ASSERT_EQ(full.status, 200) << full.body;
  EXPECT_EQ(full.body, R"({"success":true,"allowedOps":[],"isReadOnly":false})");

  const Answer ro = call("GET", "/api/check_admin_key", std::nullopt, read_only_key_);
  ASSERT_EQ(ro.status, 200) << ro.body;
  std::string names;
  for (keybroker::DeploymentOp op : keybroker::read_only_deployment_ops()) {
    names += std::string(names.empty() ? "" : ",") + "\"" + std::string(keybroker::to_string(op)) +
             "\"";
  }
  EXPECT_EQ(ro.body, R"({"success":true,"allowedOps":[)" + names + R"(],"isReadOnly":true})");

  const Answer none = call("GET", "/api/check_admin_key");
  EXPECT_EQ(none.status, 403);
  EXPECT_EQ(none.code(), "BadDeployKey");
  EXPECT_EQ(call("POST", "/api/check_admin_key", std::nullopt, admin_key_).status, 405);
  EXPECT_EQ(call("GET", "/check_admin_key", std::nullopt, admin_key_).status, 404);
  // Also taken from the query string.
  EXPECT_EQ(call("GET", "/api/check_admin_key?adminKey=" + admin_key_).status, 200);
}

TEST(ListedAllowedOps, OrderOfTheKeysOwnList) {
  common::identity::AdminIdentity admin;
  EXPECT_TRUE(listed_allowed_ops(admin).empty());
  admin.allowed_operations = {"ViewLogs", "ViewData"};
  EXPECT_EQ(listed_allowed_ops(admin), (std::vector<std::string>{"ViewLogs", "ViewData"}));
  admin.is_read_only = true;
  // Read-only order: ViewLogs before ViewData as well; a name that is no operation comes last.
  admin.allowed_operations = {"ViewData", "ViewEnvironmentVariables", "Zzz"};
  EXPECT_EQ(listed_allowed_ops(admin),
            (std::vector<std::string>{"ViewEnvironmentVariables", "ViewData", "Zzz"}));
}

// Run in a process of its own with both expiry knobs at 0: an admin identity is expired as soon as
// any time has passed since its key was checked.
TEST_P(AdminApiTest, ExpiredAdminIdentityIsAnInternalError) {
  for (const Route& r : routes()) {
    // Reading the canonical URLs checks only the kind of caller.
    if (r.path == "/api/v1/get_canonical_urls") continue;
    const Answer a = call(r.method, r.path, r.body, admin_key_);
    EXPECT_EQ(a.status, 500) << r.path << ": " << a.body;
    EXPECT_EQ(a.code(), "InternalServerError") << r.path;
  }
  const Answer check = admin("GET", "/api/check_admin_key");
  EXPECT_EQ(check.status, 500) << check.body;
  EXPECT_EQ(check.message(), "Your request couldn't be completed. Try again later.");
  EXPECT_TRUE(audit().empty());
}

// ---- Shapes and indexes ----------------------------------------------------------------------

TEST_P(AdminApiTest, ShapesAndIndexesOfAnEmptyDeployment) {
  const Answer shapes = admin("GET", "/api/shapes2");
  ASSERT_EQ(shapes.status, 200) << shapes.body;
  EXPECT_EQ(shapes.body, "{}");
  const Answer indexes = admin("GET", "/api/get_indexes?component_id=x");
  ASSERT_EQ(indexes.status, 200) << indexes.body;
  EXPECT_EQ(indexes.body, R"({"indexes":[]})");

  struct Case {
    std::string path;
    long status;
    std::string code;
  };
  const Case cases[] = {
      {"/api/get_indexes?componentId=a&componentId=b", 400, "BadQueryArgs"},
      {"/api/shapes2?component=a&component=b", 400, "BadQueryArgs"},
      {"/api/shapes2?component=not-an-id", 400, "InvalidComponentId"},
      {"/api/get_indexes?componentId=not-an-id", 400, "InvalidComponentId"},
  };
  for (const Case& c : cases) {
    const Answer a = admin("GET", c.path);
    EXPECT_EQ(a.status, c.status) << c.path << ": " << a.body;
    EXPECT_EQ(a.code(), c.code) << c.path;
  }
}

// ---- Log tails --------------------------------------------------------------------------------

TEST_P(AdminApiTest, TailsAnswerEntriesStrictlyAfterTheCursor) {
  const auto& log = state_->application.function_log();
  log.log_execution(execution("messages.js:list", 100.0, "r1"), false, true);
  log.log_execution(execution("messages.js:default", 101.0, "r2"), false, true);

  const Answer first = admin("GET", "/api/stream_udf_execution?cursor=0");
  ASSERT_EQ(first.status, 200) << first.body;
  const json::Value* entries = first.json.find("entries");
  ASSERT_TRUE(entries && entries->is_array()) << first.body;
  ASSERT_EQ(entries->as_array().size(), 2u);
  const json::Value& e0 = entries->as_array()[0];
  EXPECT_EQ(e0.find("kind")->as_string(), "Completion");
  EXPECT_EQ(e0.find("identifier")->as_string(), "messages:list");
  EXPECT_EQ(json::to_string(*e0.find("componentPath")), "null");
  ASSERT_EQ(e0.find("logLines")->as_array().size(), 1u);
  EXPECT_TRUE(e0.find("logLines")->as_array()[0].is_string());
  EXPECT_NE(e0.find("logLines")->as_array()[0].as_string().find("hello"), std::string::npos);
  EXPECT_EQ(e0.find("requestId")->as_string(), "r1");
  EXPECT_EQ(entries->as_array()[1].find("identifier")->as_string(), "messages");

  // Both paths answer alike.
  EXPECT_EQ(admin("GET", "/api/app_metrics/stream_udf_execution?cursor=0").body, first.body);

  // The new cursor is the newest entry's key: only a later entry is answered from it.
  const std::string cursor = json::to_string(*first.json.find("newCursor"));
  log.log_execution(execution("messages.js:send", 102.0, "r3"), false, true);
  const Answer next = admin("GET", "/api/stream_udf_execution?cursor=" + cursor);
  ASSERT_EQ(next.status, 200) << next.body;
  ASSERT_EQ(next.json.find("entries")->as_array().size(), 1u) << next.body;
  EXPECT_EQ(next.json.find("entries")->as_array()[0].find("identifier")->as_string(),
            "messages:send");
  EXPECT_GT(next.json.find("newCursor")->as_number().as_double(),
            first.json.find("newCursor")->as_number().as_double());

  // Query refusals.
  for (const char* path : {"/api/stream_udf_execution", "/api/stream_udf_execution?cursor=x",
                           "/api/stream_function_logs?cursor=1&cursor=2"}) {
    const Answer a = admin("GET", path);
    EXPECT_EQ(a.status, 400) << path;
    EXPECT_EQ(a.code(), "BadQueryArgs") << path;
  }
}

TEST_P(AdminApiTest, FunctionLogsFilterOneSessionRequestsRootRuns) {
  const auto& log = state_->application.function_log();
  const std::string session = "5a0a6f1c-3c1e-4a55-9d3b-0b6f8a1e2c44";
  const std::string wanted =
      common::execution_context::RequestId::new_for_ws_session(
          sync_types::SessionId::from_str(session), 7)
          .to_string();
  log.log_execution(execution("a.js:root", 1.0, wanted), false, true);
  log.log_execution(execution("a.js:nested", 2.0, wanted,
                              common::functions::FunctionCaller::Action{}),
                    false, true);
  log.log_execution(execution("a.js:other", 3.0, "elsewhere"), false, true);

  auto identifiers = [](const Answer& a) {
    std::vector<std::string> out;
    for (const json::Value& e : a.json.find("entries")->as_array()) {
      out.push_back(e.find("identifier")->as_string());
    }
    return out;
  };
  const Answer filtered = admin("GET", "/api/stream_function_logs?cursor=0&sessionId=" + session +
                                           "&clientRequestCounter=7");
  ASSERT_EQ(filtered.status, 200) << filtered.body;
  EXPECT_EQ(identifiers(filtered), std::vector<std::string>{"a:root"});
  // Only one of the two keys: no filter.
  const Answer all = admin("GET", "/api/stream_function_logs?cursor=0&sessionId=" + session);
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(identifiers(all), (std::vector<std::string>{"a:root", "a:nested", "a:other"}));
  EXPECT_EQ(all.at("newCursor"), filtered.at("newCursor"));
  // The dashboard gets structured lines; the udf tail always strings.
  const Answer dashboard = admin("GET", "/api/stream_function_logs?cursor=0", std::nullopt,
                                 {"Quorva-Client: dashboard-1.0.0"});
  ASSERT_EQ(dashboard.status, 200) << dashboard.body;
  const json::Value& line = dashboard.json.find("entries")->as_array()[0].find("logLines")
                                ->as_array()[0];
  EXPECT_TRUE(line.is_object()) << dashboard.body;
  const Answer bad = admin("GET", "/api/stream_function_logs?cursor=0&sessionId=nope"
                                  "&clientRequestCounter=1");
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(bad.code(), "BadQueryArgs");
}

TEST_P(AdminApiTest, ShutdownEndsAWaitingTail) {
  auto pending = std::async(std::launch::async, [&] {
    return admin("GET", "/api/stream_udf_execution?cursor=1e15");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  state_->shutdown_rx.send();
  const Answer a = pending.get();
  EXPECT_EQ(a.status, 500) << a.body;
  EXPECT_EQ(a.message(), "Your request couldn't be completed. Try again later.");
}

// ---- Environment variables --------------------------------------------------------------------

TEST_P(AdminApiTest, EnvironmentVariablesSetListAndRemove) {
  EXPECT_EQ(admin("GET", "/api/list_environment_variables").body, R"({"environmentVariables":{}})");
  // Removals first; of a name set twice the greater value stays.
  Answer a = set_vars(
      R"([{"name":"B","value":"2"},{"name":"A","value":"x"},{"name":"A","value":"y"},)"
      R"({"name":"GONE"}])");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(variables(), (std::map<std::string, std::string>{{"A", "y"}, {"B", "2"}}));
  EXPECT_EQ(audit(), (std::vector<std::string>{
                         R"(create_environment_variable {"variable_name":"A"})",
                         R"(update_environment_variable {"variable_name":"A"})",
                         R"(create_environment_variable {"variable_name":"B"})"}));
  // The same through the platform path, in the array form; null and absent both remove.
  a = admin("POST", "/api/v1/update_environment_variables",
            R"([[["A",null],{"name":"B"},["B","2"]]])");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(variables(), (std::map<std::string, std::string>{{"B", "2"}}));
  const std::vector<std::string> rows = audit();
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[3], R"(delete_environment_variable {"variable_name":"A"})");
  EXPECT_EQ(rows[4], R"(delete_environment_variable {"variable_name":"B"})");
  EXPECT_EQ(rows[5], R"(create_environment_variable {"variable_name":"B"})");
  EXPECT_EQ(admin("GET", "/api/v1/list_environment_variables").body,
            R"({"environmentVariables":{"B":"2"}})");
  // An empty list commits nothing visible.
  ASSERT_EQ(set_vars("[]").status, 200);
  EXPECT_EQ(audit().size(), 6u);
}

TEST_P(AdminApiTest, EnvironmentVariableRefusalsWriteNothing) {
  ASSERT_EQ(set_vars(R"([{"name":"KEEP","value":"1"}])").status, 200);
  struct Case {
    std::string body;
    std::vector<std::string> headers;
    long status;
    std::string code;
    std::string message_part;
  };
  const std::string json_type = "Content-Type: application/json";
  const Case cases[] = {
      {R"({"changes":[{"value":"1"}]})", {}, 400, "BadJsonBody", "changes[0]"},
      {R"({"changes":[{"value":"1"}]})", {}, 400, "BadJsonBody", "missing field `name`"},
      {R"({"changes":[],"changes":[]})", {}, 400, "BadJsonBody", "duplicate field `changes`"},
      {R"({})", {}, 400, "BadJsonBody", "missing field `changes`"},
      {R"([])", {}, 400, "BadJsonBody", "struct UpdateEnvVarsRequest with 1 element"},
      {R"({"changes":[["A"]]})", {}, 400, "BadJsonBody",
       "struct UpdateEnvVarRequest with 2 elements"},
      {R"({"changes":"A"})", {}, 400, "BadJsonBody", "invalid type"},
      {R"({"changes":[{"name":"OK","value":"1"},{"name":"1BAD","value":"1"}]})", {}, 400,
       "EnvironmentVariableNameInvalid", ""},
      {R"({"changes":[{"name":")" + std::string(257, 'N') + R"(","value":"1"}]})", {}, 400,
       "EnvironmentVariableNameTooLong", ""},
      {R"({"changes":[{"name":"BIG","value":")" + std::string(8193, 'v') + R"("}]})", {}, 400,
       "EnvironmentVariableValueTooLarge", ""},
      {R"({"changes":[{"name":"QUORVA_CLOUD_URL","value":"x"}]})", {}, 400,
       "EnvVarNameForbidden", "QUORVA_CLOUD_URL"},
  };
  for (const Case& c : cases) {
    const Answer direct = admin("POST", "/api/update_environment_variables", c.body);
    EXPECT_EQ(direct.status, c.status) << c.body.substr(0, 80) << ": " << direct.body;
    EXPECT_EQ(direct.code(), c.code) << c.body.substr(0, 80);
    EXPECT_NE(direct.message().find(c.message_part), std::string::npos)
        << c.body.substr(0, 80) << ": " << direct.message();
  }
  // A body without the JSON content type.
  ClientRequest req;
  req.method = "POST";
  req.body = R"({"changes":[]})";
  req.headers = {"Authorization: Quorva " + admin_key_, "Content-Type: text/plain"};
  EXPECT_EQ(fetch(server_->url("/api/update_environment_variables"), req).status, 400);

  EXPECT_EQ(variables(), (std::map<std::string, std::string>{{"KEEP", "1"}}));
  EXPECT_EQ(audit().size(), 1u);
}

TEST_P(AdminApiTest, EnvironmentVariableLimit) {
  std::string changes = "[";
  for (int i = 0; i < 512; ++i) {
    changes += std::string(i ? "," : "") + R"({"name":"V)" + std::to_string(i) + R"(","value":"x"})";
  }
  ASSERT_EQ(set_vars(changes + "]").status, 200);
  const Answer over = set_vars(R"([{"name":"ONE_MORE","value":"x"}])");
  EXPECT_EQ(over.status, 400) << over.body;
  EXPECT_EQ(over.code(), "EnvVarLimitMet");
  EXPECT_EQ(over.message(), "The environment variable limit (512) has been met.");
  // Replacing one keeps the count.
  EXPECT_EQ(set_vars(R"([{"name":"V0","value":"y"}])").status, 200);
  EXPECT_EQ(variables().size(), 512u);
  EXPECT_EQ(variables()["V0"], "y");
}

// ---- Canonical URLs -----------------------------------------------------------------------------

TEST_P(AdminApiTest, CanonicalUrls) {
  auto urls = [&] { return admin("GET", "/api/v1/get_canonical_urls").body; };
  EXPECT_EQ(urls(), R"({"quorvaCloudUrl":"http://127.0.0.1:3210",)"
                    R"("quorvaSiteUrl":"http://127.0.0.1:3211"})");
  ASSERT_EQ(admin("POST", "/api/update_canonical_url",
                  R"({"requestDestination":"quorvaSite","url":"https://site.quorva.test"})")
                .status,
            200);
  EXPECT_EQ(urls(), R"({"quorvaCloudUrl":"http://127.0.0.1:3210",)"
                    R"("quorvaSiteUrl":"https://site.quorva.test"})");
  ASSERT_EQ(admin("POST", "/api/v1/update_canonical_url", R"(["quorvaSite",null])").status, 200);
  EXPECT_EQ(urls(), R"({"quorvaCloudUrl":"http://127.0.0.1:3210",)"
                    R"("quorvaSiteUrl":"http://127.0.0.1:3211"})");
  ASSERT_EQ(admin("POST", "/api/update_canonical_url",
                  R"({"requestDestination":"quorvaCloud","url":""})")
                .status,
            200);
  EXPECT_EQ(urls(), R"({"quorvaCloudUrl":"","quorvaSiteUrl":"http://127.0.0.1:3211"})");
  EXPECT_EQ(audit(),
            (std::vector<std::string>{
                R"(update_canonical_url {"request_destination":"quorvaSite","url":"https://site.quorva.test"})",
                R"(delete_canonical_url {"request_destination":"quorvaSite"})",
                R"(update_canonical_url {"request_destination":"quorvaCloud","url":""})"}));

  struct Case {
    std::string body;
    std::string code;
  };
  const Case cases[] = {
      {R"({"url":"x"})", "BadJsonBody"},
      {R"({"requestDestination":"elsewhere","url":"x"})", "BadJsonBody"},
      {R"(["quorvaSite"])", "BadJsonBody"},
      // Read back as a variable value by every function run: refused before it is stored.
      {R"({"requestDestination":"quorvaSite","url":")" + std::string(8193, 'u') + R"("})",
       "EnvironmentVariableValueTooLarge"},
  };
  for (const Case& c : cases) {
    const Answer a = admin("POST", "/api/update_canonical_url", c.body);
    EXPECT_EQ(a.status, 400) << c.body.substr(0, 60) << ": " << a.body;
    EXPECT_EQ(a.code(), c.code) << c.body.substr(0, 60);
  }
  EXPECT_EQ(urls(), R"({"quorvaCloudUrl":"","quorvaSiteUrl":"http://127.0.0.1:3211"})");
  EXPECT_EQ(audit().size(), 3u);
  // A read-only key reads them.
  EXPECT_EQ(call("GET", "/api/v1/get_canonical_urls", std::nullopt, read_only_key_).status, 200);
  EXPECT_EQ(call("GET", "/api/get_canonical_urls", std::nullopt, admin_key_).status, 404);
}

// ---- Pause and unpause ------------------------------------------------------------------------

TEST_P(AdminApiTest, PauseAndUnpauseTransitions) {
  auto paused = [&] {
    database::Transaction tx = begin();
    return run(model::backend_state::BackendStateModel(tx).get_backend_state())
        ->value()
        .is_paused();
  };
  struct Step {
    std::string path;
    long status;
    std::string code;
    bool paused_after;
    size_t audit_rows;
  };
  const Step steps[] = {
      {"/api/v1/unpause_deployment", 400, "UnpauseDeploymentFailed", false, 0},
      {"/api/v1/pause_deployment", 200, "", true, 1},
      {"/api/v1/pause_deployment", 200, "", true, 1},
      {"/api/v1/unpause_deployment", 200, "", false, 2},
  };
  for (const Step& s : steps) {
    const Answer a = admin("POST", s.path, std::nullopt, {"User-Agent: quorva-test-agent"});
    EXPECT_EQ(a.status, s.status) << s.path << ": " << a.body;
    EXPECT_EQ(a.code(), s.code) << s.path;
    if (s.status == 400) {
      EXPECT_EQ(a.message(), "Deployment is not currently paused.");
    }
    EXPECT_EQ(paused(), s.paused_after) << s.path;
    EXPECT_EQ(audit().size(), s.audit_rows) << s.path;
  }
  EXPECT_EQ(audit(), (std::vector<std::string>{"pause_deployment {}", "unpause_deployment {}"}));
  // The rows record where the request came from.
  const Answer page = admin("GET", "/api/v1/list_audit_log_events?from=0");
  ASSERT_EQ(page.status, 200) << page.body;
  const json::Value& first = page.json.find("items")->as_array()[0];
  EXPECT_EQ(first.find("clientUserAgent")->as_string(), "quorva-test-agent");
  EXPECT_EQ(first.find("clientIp")->as_string(), "127.0.0.1");
  EXPECT_EQ(json::to_string(*first.find("metadata")), "{}");
}

// ---- Audit log pages --------------------------------------------------------------------------

TEST_P(AdminApiTest, AuditLogPagesFollowedToTheEnd) {
  // 23 events: 23 variables set one request each.
  for (int i = 0; i < 23; ++i) {
    ASSERT_EQ(set_vars(R"([{"name":"P)" + std::to_string(i) + R"(","value":"x"}])").status, 200);
  }
  std::vector<std::string> seen;
  std::optional<std::string> cursor;
  int pages = 0;
  for (;;) {
    std::string path = "/api/v1/list_audit_log_events?from=0&limit=10";
    if (cursor) path += "&cursor=" + *cursor;
    const Answer a = admin("GET", path);
    ASSERT_EQ(a.status, 200) << a.body;
    ++pages;
    for (const json::Value& item : a.json.find("items")->as_array()) {
      EXPECT_EQ(item.find("action")->as_string(), "create_environment_variable");
      EXPECT_EQ(json::to_string(*item.find("actor")), R"({"member_id":0,"kind":"member"})");
      seen.push_back(item.find("metadata")->find("variable_name")->as_string());
    }
    const json::Value& pagination = *a.json.find("pagination");
    if (!pagination.find("hasMore")->as_bool()) {
      EXPECT_EQ(pagination.find("nextCursor"), nullptr) << a.body;
      break;
    }
    cursor = pagination.find("nextCursor")->as_string();
    ASSERT_LT(pages, 10);
  }
  EXPECT_EQ(pages, 3);
  std::vector<std::string> expected;
  for (int i = 0; i < 23; ++i) expected.push_back("P" + std::to_string(i));
  EXPECT_EQ(seen, expected);

  // The default page is 15; a later `from` answers nothing.
  EXPECT_EQ(admin("GET", "/api/v1/list_audit_log_events?from=0")
                .json.find("items")
                ->as_array()
                .size(),
            15u);
  const Answer late = admin("GET", "/api/v1/list_audit_log_events?from=99999999999999");
  EXPECT_EQ(late.body, R"({"items":[],"pagination":{"hasMore":false}})");

  // Refusals.
  const Answer page1 = admin("GET", "/api/v1/list_audit_log_events?from=0&limit=5");
  const std::string next = page1.json.find("pagination")->find("nextCursor")->as_string();
  struct Case {
    std::string query;
    std::string code;
    std::string message_part;
  };
  const Case cases[] = {
      {"limit=5", "BadQueryArgs", "missing field `from`"},
      {"from=0&from=1", "BadQueryArgs", "duplicate field `from`"},
      {"from=-1", "BadQueryArgs", "from"},
      {"from=0&limit=0", "LimitOutOfRange", "between 1 and 100"},
      {"from=0&limit=101&cursor=junk", "LimitOutOfRange", "between 1 and 100"},
      {"from=0&cursor=junk", "InvalidCursor", "Failed to parse cursor"},
      {"from=1&cursor=" + next, "InvalidCursor", "different query"},
  };
  for (const Case& c : cases) {
    const Answer a = admin("GET", "/api/v1/list_audit_log_events?" + c.query);
    EXPECT_EQ(a.status, 400) << c.query << ": " << a.body;
    EXPECT_EQ(a.code(), c.code) << c.query << ": " << a.body;
    EXPECT_NE(a.message().find(c.message_part), std::string::npos) << c.query << ": " << a.body;
  }
  EXPECT_EQ(admin("GET", "/api/v1/list_audit_log_events?from=0&limit=100&other=1")
                .json.find("items")
                ->as_array()
                .size(),
            23u);
}

// ---- Deployment info --------------------------------------------------------------------------

TEST_P(AdminApiTest, DeploymentInfoOfASelfHostedDeployment) {
  const Answer a = admin("GET", "/api/v1/deployment_info?ignored=1");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"kind":"selfHosted"})");
}

// ---- The documents ----------------------------------------------------------------------------

TEST_P(AdminApiTest, OpenApiDocumentsListTheOperations) {
  const Answer dashboard = call("GET", "/api/dashboard_openapi.json");
  ASSERT_EQ(dashboard.status, 200);
  const json::Value* paths = dashboard.json.find("paths");
  ASSERT_NE(paths, nullptr);
  for (const char* p : {"/check_admin_key", "/shapes2", "/get_indexes"}) {
    EXPECT_NE(paths->find(p), nullptr) << p;
  }
  const Answer platform = call("GET", "/api/v1/openapi.json");
  ASSERT_EQ(platform.status, 200);
  const json::Value* ops = platform.json.find("paths");
  ASSERT_NE(ops, nullptr);
  struct Op {
    const char* path;
    const char* method;
    const char* id;
  };
  const Op expected[] = {
      {"/update_environment_variables", "post", "update_environment_variables"},
      {"/list_environment_variables", "get", "list_environment_variables"},
      {"/list_audit_log_events", "get", "list_audit_log_events"},
      {"/deployment_info", "get", "get deployment info"},
      {"/update_canonical_url", "post", "update_canonical_url"},
      {"/get_canonical_urls", "get", "get_canonical_urls"},
      {"/pause_deployment", "post", "pause_deployment"},
      {"/unpause_deployment", "post", "unpause_deployment"},
  };
  for (const Op& op : expected) {
    const json::Value* path = ops->find(op.path);
    ASSERT_NE(path, nullptr) << op.path;
    const json::Value* operation = path->find(op.method);
    ASSERT_NE(operation, nullptr) << op.path;
    EXPECT_EQ(operation->find("operationId")->as_string(), op.id);
    EXPECT_EQ(json::to_string(*operation->find("security")),
              R"([{"Deploy Key":[]},{"OAuth Team Token":[]},{"Team Token":[]},)"
              R"({"OAuth Project Token":[]}])");
  }
  const json::Value* schemas = platform.json.find("components")->find("schemas");
  for (const char* s : {"UpdateEnvVarsRequest", "ListEnvVarsResponse", "GetCanonicalUrlsResponse",
                        "ListDeploymentAuditLogEventsResponse", "DeploymentInfoResponse"}) {
    EXPECT_NE(schemas->find(s), nullptr) << s;
  }
}

// ---- Scheduled jobs ----------------------------------------------------------------------------

// Every operation of the dashboard document is a route served under that method: asked without a
// key, the route itself refuses (403, or 400 for a parameter it reads first), never the router
// (404 for an unknown path, 405 for a method the path does not serve).
TEST_P(AdminApiTest, DashboardDocumentDescribesServedRoutes) {
  const Answer doc = call("GET", "/api/dashboard_openapi.json");
  ASSERT_EQ(doc.status, 200);
  const json::Object& paths = doc.json.find("paths")->as_object();
  for (const char* p : {"/export/request/zip", "/export/zip/{id}", "/import", "/import/upload_part",
                        "/perform_import", "/cancel_job", "/app_metrics/udf_rate"}) {
    EXPECT_NE(doc.json.find("paths")->find(p), nullptr) << p;
  }
  size_t operations = 0;
  for (const json::Member& path : paths) {
    std::string route = "/api";
    for (size_t i = 0; i < path.key.size(); ++i) {
      if (path.key[i] != '{') {
        route += path.key[i];
        continue;
      }
      route += "x";
      i = path.key.find('}', i);
    }
    for (const json::Member& op : path.value.as_object()) {
      std::string method = op.key;
      for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      SCOPED_TRACE(method + " " + route);
      std::optional<std::string> body;
      if (method == "POST") body = "{}";
      const Answer a = call(method, route, body);
      EXPECT_TRUE(a.status == 403 || a.status == 400) << a.status << " " << a.body;
      ++operations;
    }
  }
  EXPECT_GE(operations, 29u);
  EXPECT_TRUE(audit().empty());
}

TEST_P(AdminApiTest, CancelAllJobsInBatchesWithinBounds) {
  // 2,500 jobs: three batches of the default 1,000, each audited.
  const auto many = schedule("jobs:run", 2500);
  ASSERT_EQ(admin("POST", "/api/cancel_all_jobs", "{}").status, 200);
  EXPECT_EQ(open(many), std::vector<bool>(2500, false));
  EXPECT_EQ(audit_count("cancel_all_scheduled_functions"), 3u);
  // Nothing left: one empty batch, no event.
  ASSERT_EQ(admin("POST", "/api/cancel_all_jobs", "{}").status, 200);
  EXPECT_EQ(audit_count("cancel_all_scheduled_functions"), 3u);

  // Bounds: the start is taken, the end is not; "udfPath" picks one function's jobs.
  const auto run_jobs = schedule("jobs:run", 3, 10000);
  const auto other = schedule("jobs.js:other", 1, 10000);
  database::Transaction tx = begin();
  std::vector<uint64_t> due;
  for (const auto& id : run_jobs) {
    due.push_back(model::scheduled_jobs::ScheduledJobMetadata::from_object(
                      run(tx.get(id))->value())
                      .next_ts->nanos());
  }
  const Answer bounded = admin(
      "POST", "/api/cancel_all_jobs",
      R"({"udfPath":"jobs:run","componentPath":null,"startNextTs":)" + std::to_string(due[1]) +
          R"(,"endNextTs":)" + std::to_string(due[2]) + "}");
  ASSERT_EQ(bounded.status, 200) << bounded.body;
  EXPECT_EQ(open(run_jobs), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(open(other), std::vector<bool>{true});
  // The array form; "componentPath" without "udfPath" is not read.
  ASSERT_EQ(admin("POST", "/api/cancel_all_jobs", R"([null,"not a path!",null,null,null])").status,
            200);
  EXPECT_EQ(open(run_jobs), (std::vector<bool>{false, false, false}));
  EXPECT_EQ(open(other), std::vector<bool>{false});

  struct Case {
    std::string body;
    std::string code;
  };
  const Case cases[] = {
      {R"({"udfPath":"::"})", "InvaildUdfPath"},
      {R"({"startNextTs":9223372036854775808})", "InvalidStartNextTs"},
      {R"({"endNextTs":9223372036854775808})", "InvalidEndNextTs"},
      {R"({"startNextTs":-1})", "BadJsonBody"},
      {R"({"udfPath":"jobs:run","componentPath":"bad name!"})", "InvalidComponentPath"},
      {R"([null,null])", "BadJsonBody"},
  };
  const size_t rows = audit().size();
  for (const Case& c : cases) {
    const Answer a = admin("POST", "/api/cancel_all_jobs", c.body);
    EXPECT_EQ(a.status, 400) << c.body << ": " << a.body;
    EXPECT_EQ(a.code(), c.code) << c.body << ": " << a.body;
  }
  EXPECT_EQ(audit().size(), rows);
}

TEST_P(AdminApiTest, CancelOneJob) {
  const auto jobs = schedule("jobs:run", 2);
  const std::string id = jobs[0].developer_id.encode();
  ASSERT_EQ(admin("POST", "/api/cancel_job", R"({"id":")" + id + R"("})").status, 200);
  EXPECT_EQ(open(jobs), (std::vector<bool>{false, true}));
  // Again: the finished job stays as it is, the event is recorded all the same.
  ASSERT_EQ(admin("POST", "/api/cancel_job", R"({"id":")" + id + R"(","componentId":null})").status,
            200);
  const std::vector<std::string> rows = audit();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], R"(cancel_scheduled_function {"component":null,"component_id":null,)"
                     R"("function_path":"jobs.js:run","scheduled_function_id":")" +
                         id + R"("})");
  // An id of another table is refused.
  ASSERT_EQ(set_vars(R"([{"name":"A","value":"1"}])").status, 200);
  database::Transaction tx = begin();
  const auto audit_row = run(database::query_system(tx, value::TableNamespace::global(),
                                                    database::SystemIndex<model::deployment_audit_log::DeploymentAuditLogsTable>::by_creation_time())
                                 .all());
  const Answer wrong = admin(
      "POST", "/api/cancel_job", R"({"id":")" + audit_row.front()->id().developer_id.encode() + R"("})");
  EXPECT_EQ(wrong.status, 400) << wrong.body;
  EXPECT_EQ(wrong.code(), "InvalidId");
  EXPECT_EQ(wrong.message(), "Invalid ID for table _scheduled_jobs");
  EXPECT_EQ(admin("POST", "/api/cancel_job", R"({"componentId":null})").code(), "BadJsonBody");
}

TEST_P(AdminApiTest, DeleteScheduledFunctionsTables) {
  const auto jobs = schedule("jobs:run", 3);
  ASSERT_EQ(admin("POST", "/api/cancel_job",
                  R"({"id":")" + jobs[0].developer_id.encode() + R"("})")
                .status,
            200);
  const std::vector<value::TableName> tables = {
      model::scheduled_jobs::ScheduledJobsTable::table_name(),
      model::scheduled_jobs::ScheduledJobArgsTable::table_name()};
  auto tablets = [&] {
    database::Transaction tx = begin();
    const auto global = tx.table_mapping().namespace_view(value::TableNamespace::global());
    std::vector<std::optional<value::TabletId>> out;
    for (const auto& t : tables) out.push_back(global.id_if_exists(t));
    return out;
  };
  const auto before = tablets();
  const Answer a = admin("POST", "/api/delete_scheduled_functions_table", "{}");
  ASSERT_EQ(a.status, 200) << a.body;
  // Both names now map to new tablets.
  const auto after = tablets();
  for (size_t i = 0; i < tables.size(); ++i) {
    ASSERT_TRUE(before[i] && after[i]) << tables[i].to_string();
    EXPECT_NE(*before[i], *after[i]) << tables[i].to_string();
  }
  EXPECT_EQ(audit_count("delete_scheduled_jobs_table"), 1u);
  EXPECT_EQ(audit().back(), R"(delete_scheduled_jobs_table {"component":null,"component_id":null})");
  // Both tables are empty, `_scheduled_jobs` with its three indexes.
  database::Transaction tx = begin();
  for (const auto& id : jobs) EXPECT_FALSE(run(tx.get(id)).has_value());

  std::set<std::string> names;
  for (const auto& index :
       database::bootstrap_model::IndexModel(tx).get_system_indexes(value::TableNamespace::global())) {
    if (index.value().name.table().to_string() == "_scheduled_jobs") {
      names.insert(std::string(index.value().name.descriptor().as_str()));
    }
  }
  for (const char* index : {"by_next_ts", "by_udf_path_and_next_event_ts", "by_completed_ts"}) {
    EXPECT_TRUE(names.contains(index)) << index;
  }
  // New jobs go into the new table.
  const auto later = schedule("jobs:run", 1);
  EXPECT_EQ(open(later), std::vector<bool>{true});
  // A component id that is no id is refused before the operation is checked.
  EXPECT_EQ(call("POST", "/api/delete_scheduled_functions_table", R"({"componentId":"x"})",
                 read_only_key_)
                .code(),
            "InvalidComponentId");
}

// ---- Deleting tables ---------------------------------------------------------------------------

TEST_P(AdminApiTest, DeleteTables) {
  {
    database::Transaction tx = begin();
    run(database::bootstrap_model::TableModel(tx).insert_table_metadata(
        value::TableNamespace::global(), value::TableName::from_str("notes")));
    commit(std::move(tx));
  }
  auto user_tables = [&] {
    database::Transaction tx = begin();
    std::vector<std::string> out;
    for (const auto& e : tx.table_mapping().namespace_view(value::TableNamespace::global())
                             .iter_active_user_tables()) {
      out.push_back(e.name.to_string());
    }
    return out;
  };
  ASSERT_EQ(user_tables(), std::vector<std::string>{"notes"});
  // Tables are counted before they go: wait for the table summaries.
  for (int i = 0; i < 240 && !state_->application.database().latest_snapshot().table_summaries; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(state_->application.database().latest_snapshot().table_summaries.has_value());
  EXPECT_EQ(admin("GET", "/api/shapes2").body, R"({"notes":{"type":"Unknown"}})");

  // "_storage" after valid names refuses the whole request.
  const Answer system = admin("POST", "/api/delete_tables", R"({"tableNames":["notes","_storage"]})");
  EXPECT_EQ(system.status, 400) << system.body;
  EXPECT_EQ(user_tables(), std::vector<std::string>{"notes"});
  EXPECT_EQ(audit_count("delete_tables"), 0u);
  EXPECT_EQ(system.message(), "cannot delete system table _storage");
  // A name that is no table name is refused by the name rules.
  EXPECT_EQ(admin("POST", "/api/delete_tables", R"({"tableNames":["1bad"]})").code(),
            "InvalidTableName");
  EXPECT_EQ(admin("POST", "/api/delete_tables", R"({"tableNames":[],"tableNames":[]})").code(),
            "BadJsonBody");

  // An empty list and an unknown name are recorded as given.
  ASSERT_EQ(admin("POST", "/api/delete_tables", R"({"tableNames":[]})").status, 200);
  ASSERT_EQ(admin("POST", "/api/delete_tables", R"([["notes","missing"],null])").status, 200);
  EXPECT_TRUE(user_tables().empty());
  const std::vector<std::string> rows = audit();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], R"(delete_tables {"component":null,"component_id":null,"table_names":[]})");
  EXPECT_EQ(rows[1],
            R"(delete_tables {"component":null,"component_id":null,"table_names":["notes","missing"]})");
  // The root component cannot be deleted.
  const Answer root = admin("POST", "/api/delete_component", "{}");
  EXPECT_EQ(root.status, 400) << root.body;
  EXPECT_EQ(root.code(), "CannotDeleteRootComponent");
  EXPECT_EQ(audit().size(), 2u);
}

// ---- Metrics ------------------------------------------------------------------------------------

TEST(AppMetricsSeries, LagGrowsOverEmptyBucketsAndStaysAtLeastZero) {
  using Series = udf_metrics::TimeSeries;
  auto at = [](uint64_t s) { return runtime::UnixTimestamp::from_secs(s); };
  struct Case {
    Series in;
    std::vector<std::optional<double>> out;
  };
  const Case cases[] = {
      {{{at(10), 2.5}, {at(11), std::nullopt}, {at(12), std::nullopt}, {at(13), std::nullopt}},
       {2.5, 3.5, 4.5, 5.5}},
      {{{at(10), -30.0}, {at(11), std::nullopt}}, {0.0, 0.0}},
      {{{at(10), std::nullopt}, {at(11), 1.0}}, {std::nullopt, 1.0}},
      {{{at(10), std::nan("")}}, {0.0}},
  };
  for (const Case& c : cases) {
    const Series got = app_metrics::lag_series(c.in);
    ASSERT_EQ(got.size(), c.out.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].second, c.out[i]) << i;
  }
}

TEST_P(AdminApiTest, MetricsOverTheFunctionLog) {
  const auto& log = state_->application.function_log();
  const runtime::UnixTimestamp base = log.metrics_snapshot().base_ts();
  const double t = static_cast<double>(base.seconds()) + 1.0;
  auto query = [&](std::string path, bool cached) {
    fl::FunctionExecution e = execution(std::move(path), t, "r");
    e.cached_result = cached;
    log.log_execution(std::move(e), false, true);
  };
  // 120 calls in the first minute: 2 per second; 3 hits and 1 miss of another query: 75%.
  for (int i = 0; i < 120; ++i) query("a.js:f", false);
  for (int i = 0; i < 3; ++i) query("b.js:g", true);
  query("b.js:g", false);
  for (int i = 0; i < 10; ++i) query("c.js:h", false);
  const std::string w = window_param(base);
  auto values = [](const Answer& a) {
    std::vector<std::string> out;
    for (const json::Value& point : a.json.as_array()) out.push_back(json::to_string(point.as_array()[1]));
    return out;
  };
  const Answer rate = admin("GET", "/api/app_metrics/udf_rate?udfPath=a:f&metric=invocations&" + w);
  ASSERT_EQ(rate.status, 200) << rate.body;
  ASSERT_EQ(rate.json.as_array().size(), 3u);
  EXPECT_EQ(values(rate)[0], "2.0") << rate.body;
  EXPECT_EQ(json::to_string(rate.json.as_array()[1].as_array()[0]),
            R"({"secs_since_epoch":)" + std::to_string(base.seconds() + 60) +
                R"(,"nanos_since_epoch":0})");
  // `path` is the same field; both at once are refused.
  EXPECT_EQ(admin("GET", "/api/app_metrics/udf_rate?path=a:f&metric=invocations&" + w).body,
            rate.body);
  EXPECT_EQ(
      admin("GET", "/api/app_metrics/udf_rate?path=a:f&udfPath=a:f&metric=invocations&" + w).code(),
      "BadQueryArgs");
  const Answer hits = admin("GET", "/api/app_metrics/cache_hit_percentage?udfPath=b:g&" + w);
  ASSERT_EQ(hits.status, 200) << hits.body;
  EXPECT_EQ(values(hits)[0], "75.0") << hits.body;
  const Answer latency =
      admin("GET", "/api/app_metrics/latency_percentiles?udfPath=a:f&percentiles=[99,50,50]&" + w);
  ASSERT_EQ(latency.status, 200) << latency.body;
  ASSERT_EQ(latency.json.as_array().size(), 2u) << latency.body;
  EXPECT_EQ(json::to_string(latency.json.as_array()[0].as_array()[0]), "50");

  // Top k: the most called first, then the rest.
  const Answer top = admin("GET", "/api/app_metrics/function_call_count_top_k?k=2&" + w);
  ASSERT_EQ(top.status, 200) << top.body;
  std::vector<std::string> names;
  for (const json::Value& pair : top.json.as_array()) names.push_back(pair.as_array()[0].as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"a.js:f", "c.js:h", "_rest"}));
  const Answer lowest = admin("GET", "/api/app_metrics/cache_hit_percentage_top_k?" + w);
  ASSERT_EQ(lowest.status, 200) << lowest.body;
  EXPECT_EQ(lowest.json.as_array()[0].as_array()[0].as_string(), "b.js:g") << lowest.body;

  struct Case {
    std::string path;
    long status;
    std::string code;
  };
  const Case cases[] = {
      {"/api/app_metrics/function_call_count_top_k?k=26&" + w, 400, "InvalidTopKParameter"},
      {"/api/app_metrics/function_call_count_top_k?k=0&" + w, 400, "InvalidTopKParameter"},
      {"/api/app_metrics/function_call_count_top_k?k=x&" + w, 400, "BadQueryArgs"},
      {"/api/app_metrics/function_call_count_top_k", 400, "BadQueryArgs"},
      {"/api/app_metrics/udf_rate?udfPath=a:f&metric=nope&" + w, 400, "BadQueryArgs"},
      {"/api/app_metrics/udf_rate?udfPath=a:f&metric=invocations&window=%7B%7D", 400,
       "BadQueryArgs"},
      {"/api/app_metrics/udf_rate?udfPath=a:f&udfType=Nope&metric=invocations&" + w, 400,
       "BadQueryArgs"},
      {"/api/app_metrics/udf_rate?udfPath=a:f&componentPath=bad%20name!&metric=invocations&" + w,
       400, "InvalidComponentPath"},
      {"/api/app_metrics/latency_percentiles?udfPath=a:f&percentiles=[1,2,3,4,5,6]&" + w, 400,
       "BadQueryArgs"},
  };
  for (const Case& c : cases) {
    const Answer a = admin("GET", c.path);
    EXPECT_EQ(a.status, c.status) << c.path << ": " << a.body;
    EXPECT_EQ(a.code(), c.code) << c.path;
  }
  EXPECT_EQ(admin("GET", "/api/app_metrics/function_concurrency?" + w).status, 200);
  EXPECT_EQ(admin("GET", "/api/app_metrics/scheduled_job_lag?" + w).status, 200);
  EXPECT_EQ(admin("GET", "/api/app_metrics/table_rate?name=notes&metric=rowsRead&" + w).status,
            200);
  // A read-only key may view metrics; a key restricted to data may not.
  EXPECT_EQ(call("GET", "/api/app_metrics/scheduled_job_lag?" + w, std::nullopt, read_only_key_)
                .status,
            200);
}

TEST_P(AdminApiTest, TopKFailurePercentagesAndInvalidationsByTableName) {
  const auto& log = state_->application.function_log();
  const runtime::UnixTimestamp base = log.metrics_snapshot().base_ts();
  const double t = static_cast<double>(base.seconds()) + 1.0;
  auto calls = [&](const std::string& path, int n, int failed) {
    for (int i = 0; i < n; ++i) {
      fl::FunctionExecution e = execution(path, t, "r");
      if (i < failed) {
        e.params = fl::UdfParams::Function{
            common::components::CanonicalizedComponentFunctionPath{
                common::components::ComponentPath::root(),
                sync_types::CanonicalizedUdfPath::from_str(path)},
            errors::JsError("Uncaught Error: boom")};
      }
      log.log_execution(std::move(e), false, true);
    }
  };
  calls("f.js:f", 10, 2);
  calls("g.js:g", 4, 3);
  calls("h.js:h", 5, 0);  // never failed: only in "_rest"
  const std::string w = window_param(base);
  using Ranked = std::vector<std::pair<std::string, std::string>>;
  const Answer all = admin("GET", "/api/app_metrics/failure_percentage_top_k?" + w);
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(ranked(all), (Ranked{{"g.js:g", "75.0"}, {"f.js:f", "20.0"}, {"_rest", "0.0"}}));
  const Answer one = admin("GET", "/api/app_metrics/failure_percentage_top_k?k=1&" + w);
  ASSERT_EQ(one.status, 200) << one.body;
  ASSERT_EQ(ranked(one).size(), 2u) << one.body;
  EXPECT_EQ(ranked(one)[0].first, "g.js:g");
  EXPECT_EQ(ranked(one)[1].first, "_rest");
  EXPECT_NEAR(std::stod(ranked(one)[1].second), 2.0 / 15.0 * 100.0, 1e-4);

  // Invalidations of two tables by a mutation, of one by a system writer, and of a table that no
  // longer exists (its id stays as it was recorded).
  for (const char* table : {"notes", "drafts"}) {
    database::Transaction tx = begin();
    run(database::bootstrap_model::TableModel(tx).insert_table_metadata(
        value::TableNamespace::global(), value::TableName::from_str(table)));
    commit(std::move(tx));
  }
  const value::TableMapping mapping = begin().table_mapping();
  auto tablet = [&](const char* name) {
    return mapping.namespace_view(value::TableNamespace::global())
        .id(value::TableName::from_str(name))
        .tablet_id;
  };
  std::array<uint8_t, 16> gone_bytes;
  gone_bytes.fill(0x5a);
  const value::TabletId gone{gone_bytes};
  const database::WriteSource mutation =
      database::WriteSource::udf(std::make_shared<const common::functions::UdfIdentifier>(
          common::components::CanonicalizedComponentFunctionPath{
              common::components::ComponentPath::root(),
              sync_types::CanonicalizedUdfPath::from_str("notes.js:add")}));
  log.record_subscription_invalidations({
      {mutation, tablet("notes"), 5},
      {mutation, gone, 3},
      {mutation, tablet("drafts"), 2},
      {database::WriteSource::system("quorva_cleanup"), tablet("notes"), 1},
  });
  // Every writer (k 25: none left for "_rest"), without the test's own commits of the tables.
  const Answer writers =
      admin("GET", "/api/app_metrics/subscription_invalidations_top_k?k=25&" + w);
  ASSERT_EQ(writers.status, 200) << writers.body;
  Ranked by_writers = ranked(writers);
  std::erase_if(by_writers, [](const auto& entry) { return entry.first.starts_with("test:"); });
  EXPECT_EQ(by_writers, (Ranked{{"notes.js:add:notes", "5.0"},
                                {"notes.js:add:" + gone.to_string(), "3.0"},
                                {"notes.js:add:drafts", "2.0"},
                                {"quorva_cleanup:notes", "1.0"}}));
  // One writer's tables by name (its component path alone is not read without a function).
  const Answer of_one = admin(
      "GET", "/api/app_metrics/subscription_invalidations_top_k?udfPath=notes:add&k=2&" + w);
  ASSERT_EQ(of_one.status, 200) << of_one.body;
  EXPECT_EQ(ranked(of_one),
            (Ranked{{"notes", "5.0"}, {gone.to_string(), "3.0"}, {"_rest", "2.0"}}));
  EXPECT_EQ(admin("GET",
                  "/api/app_metrics/subscription_invalidations_top_k?componentPath=bad%20name!&k=25&" +
                      w)
                .body,
            writers.body);
}

// ---- Test runs -----------------------------------------------------------------------------------

// Through the server binary: the module is uploaded into the server's own module storage.
TEST(RunTestFunction, RunsAQueryModuleWithoutDeployingIt) {
  testing::BackendServer server;
  const std::string key = server.admin_key();
  auto body = [&](std::string source, std::string format = "json",
                  std::optional<std::string> admin_key = std::nullopt) {
    return json::to_string(json::Value(json::Object{
        {"adminKey", admin_key.value_or(key)},
        {"bundle", json::Object{{"path", "repl.js"}, {"source", std::move(source)}}},
        {"args", json::Object{{"a", 2}}},
        {"format", std::move(format)}}));
  };
  auto post = [&](const std::string& text, std::vector<std::string> headers = {}) {
    headers.push_back("Content-Type: application/json");
    const testing::Reply r = testing::fetch(server.port(), "POST", "/api/run_test_function", headers, text);
    Answer a{r.status, r.body, {}};
    try {
      a.json = json::parse(r.body);
    } catch (const errors::Error&) {
    }
    return a;
  };
  const std::string query =
      "export default { isQuery: true, isPublic: true, _handler: () => null, invokeQuery: async "
      "(argsJson) => JSON.stringify(JSON.parse(argsJson)[0].a + 1) };\n";
  const Answer ok = post(body(query));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.at("status"), R"("success")") << ok.body;
  EXPECT_EQ(ok.at("value"), "3.0") << ok.body;  // a JavaScript number
  // An unknown format is refused after the run.
  const Answer format = post(body(query, "yaml"));
  EXPECT_EQ(format.status, 400) << format.body;
  EXPECT_EQ(format.code(), "BadFormat");
  const Answer mutation = post(body(
      "export default { isMutation: true, isPublic: true, _handler: () => null, invokeMutation: "
      "async () => 'null' };\n"));
  EXPECT_EQ(mutation.status, 400) << mutation.body;
  EXPECT_EQ(mutation.code(), "UnsupportedTestQuery");
  // The key comes from the body only: a bad one there fails even with a good header.
  EXPECT_NE(post(body(query, "json", "quorva|nope"), {"Authorization: Quorva " + key}).status, 200);
  // A read-only key may run test queries.
  keybroker::KeyBroker broker(std::string(testing::kInstanceName),
                              keybroker::Secret::try_from(server.secret()));
  const std::string read_only =
      broker.issue_key(common::identity::MemberId{0}, true, std::chrono::system_clock::now());
  EXPECT_EQ(post(body(query, "json", read_only)).status, 200);
  EXPECT_EQ(post(R"({"adminKey":"k"})").code(), "BadJsonBody");
}

INSTANTIATE_TEST_SUITE_P(Drivers, AdminApiTest,
                         ::testing::Values(Driver::Sqlite, Driver::Postgres),
                         model::testing::driver_test_name);

}  // namespace admin_api_test
}  // namespace
}  // namespace quorva::local_backend
