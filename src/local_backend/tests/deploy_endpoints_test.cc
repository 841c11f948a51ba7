// The push endpoints over HTTP, through the main router on a whole application (SQLite and
// Postgres, real isolates, the running schema and index workers): a staged push of an app with a
// schema and a child component, the configuration read back, the single-step push that unmounts
// the child, and the errors each endpoint answers. The push bodies were made by our push tool
// (fixtures/push_app/make_bodies.mjs).
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "application/tests/application_fixture.h"
#include "application/tests/audit_test_util.h"
#include "common/component_refs/component_id_text.h"
#include "database/bootstrap_model/table.h"
#include "backend_server.h"
#include "base/json/json.h"
#include "common/http/tests/test_server.h"
#include "local_backend/app_state.h"
#include "local_backend/router.h"
#include "value/base64.h"
#include "value/sha256.h"

namespace quorva::local_backend {
namespace {
namespace deploy_endpoints_test {

using common::http::testing::ClientRequest;
using common::http::testing::ClientResponse;

json::Value fixture(const std::string& name) {
  const char* root = std::getenv("QUORVA_SOURCE_DIR");
  const std::string path = std::string(root != nullptr ? root : ".") +
                           "/src/local_backend/tests/fixtures/push_app/" + name;
  const std::string text = testing::slurp(path);
  if (text.empty()) throw std::runtime_error("no fixture at " + path);
  return json::parse(text);
}

class DeployEndpointsTest : public application::testing::ApplicationFixture {
 protected:
  void SetUp() override {
    ApplicationFixture::SetUp();
    // Module packages go where the fixture's function runner reads them.
    application::ApplicationStorage storage = storages();
    storage.modules = store_;
    state_.emplace(LocalAppState{run(application::Application::create(inputs(std::move(storage)))),
                                 "http://127.0.0.1:3210", "http://127.0.0.1:3211", "quorva-test",
                                 ShutdownBroadcast()});
    common::http::testing::ServiceOptions options;
    options.mapper = std::make_shared<common::http::HttpActionRouteMapper>();
    server_.emplace(router(*state_), options);
    key_ = broker_.issue_admin_key(common::identity::MemberId{0}, std::chrono::system_clock::now());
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

  ClientResponse post(const std::string& path, const std::string& body,
                      const std::string& content_type = "application/json") {
    ClientRequest req;
    req.method = "POST";
    req.body = body;
    req.headers = {"Content-Type: " + content_type};
    req.timeout_ms = 120000;
    return common::http::testing::fetch(server_->url(path), req);
  }
  ClientResponse post_json(const std::string& path, const json::Value& body) {
    return post(path, json::to_string(body));
  }

  // A fixture body carrying this deployment's admin key.
  json::Value body(const std::string& name) {
    json::Value v = fixture(name);
    v.as_object().set("adminKey", key_);
    return v;
  }

  // {"code", "message"} of a failure.
  // {"code", "message"} of a failure; the whole body as the message of any other answer.
  static std::pair<std::string, std::string> failure(const ClientResponse& res) {
    try {
      const json::Value v = json::parse(res.body);
      const json::Value* code = v.find("code");
      const json::Value* message = v.find("message");
      if (code != nullptr && message != nullptr) return {code->as_string(), message->as_string()};
    } catch (const errors::Error&) {
    }
    return {"", res.body};
  }

  // start_push, the wait until the schema is final, then finish_push with the start answer's
  // bytes as they came: the finish answer (null after a failed step).
  json::Value staged_push(const json::Value& start_body) {
    const ClientResponse start = post_json("/api/deploy2/start_push", start_body);
    if (start.status != 200) {
      ADD_FAILURE() << start.body;
      return {};
    }
    const json::Value answer = json::parse(start.body);
    const std::string wait_body = R"({"adminKey":")" + key_ + R"(","timeoutMs":5000,"schemaChange":)" +
                                  json::to_string(*answer.find("schemaChange")) + "}";
    std::string type;
    for (int i = 0; i < 60; ++i) {
      const ClientResponse wait = post("/api/deploy2/wait_for_schema", wait_body);
      EXPECT_EQ(wait.status, 200) << wait.body;
      type = json::parse(wait.body).find("type")->as_string();
      if (type != "inProgress") break;
    }
    EXPECT_EQ(type, "complete");
    const ClientResponse finish =
        post("/api/deploy2/finish_push", R"({"adminKey":")" + key_ + R"(","startPush":)" +
                                             start.body + R"(,"dryRun":false,"message":"quorva"})");
    if (finish.status != 200) {
      ADD_FAILURE() << finish.body;
      return {};
    }
    return json::parse(finish.body);
  }

  static std::string diff_type(const json::Value& finish, const std::string& path) {
    const json::Value* diffs = finish.find("componentDiffs");
    const json::Value* diff = diffs == nullptr ? nullptr : diffs->find(path);
    if (diff == nullptr) return "";
    return diff->find("diffType")->find("type")->as_string();
  }

  // The value a function answers, or the whole answer when it did not succeed.
  std::string udf(const std::string& kind, const std::string& path, const std::string& args) {
    const ClientResponse res =
        post("/api/" + kind, R"({"path":")" + path + R"(","args":)" + args + "}");
    if (res.status != 200) return res.body;
    const json::Value v = json::parse(res.body);
    const json::Value* status = v.find("status");
    if (status == nullptr || !status->is_string() || status->as_string() != "success") {
      return res.body;
    }
    return json::to_string(*v.find("value"));
  }

  std::optional<LocalAppState> state_;
  std::optional<common::http::testing::TestServer> server_;
  std::string key_;
};

TEST_P(DeployEndpointsTest, SingleStepPushReadsBack) {
  // Nothing pushed yet.
  const std::string key_body = R"({"adminKey":")" + key_ + R"(","other":[1]})";
  ClientResponse fresh = post("/api/get_config_hashes", key_body);
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(fresh.body,
            R"({"config":{"functions":"quorva/"},"moduleHashes":[],"udfServerVersion":null,)"
            R"("nodeVersion":null})");
  fresh = post("/api/get_config", key_body);
  EXPECT_EQ(fresh.body, R"({"config":{"functions":"quorva/"},"modules":[],"udfServerVersion":null})");

  // Unknown keys, metrics and module infos change nothing.
  json::Value push = body("push_config.json");
  push.as_object().set("bundledModuleInfos", json::parse(R"([{"name":"notes.js","platform":"isolate"}])"));
  push.as_object().set("pushMetrics", json::parse(R"({"typecheck":1,"bundle":2,"schemaPush":3,)"
                                                  R"("codePull":4,"totalBeforePush":10})"));
  push.as_object().set("quorva", true);
  const ClientResponse single = post_json("/api/push_config", push);
  ASSERT_EQ(single.status, 200) << single.body;
  EXPECT_EQ(single.body, "{}");
  EXPECT_EQ(udf("mutation", "notes:add", R"({"author":"a","body":"hi"})").front(), '"');
  // (Its index is not built: a single-step push without a prepared schema only stages it.)
  EXPECT_EQ(udf("query", "notes:all", "{}"), R"(["a: hi"])");

  // What was pushed reads back: every module with its source and its digest, in path order.
  const ClientResponse config = post("/api/get_config", key_body);
  ASSERT_EQ(config.status, 200) << config.body;
  const json::Value cfg = json::parse(config.body);
  EXPECT_EQ(cfg.find("udfServerVersion")->as_string(), push.find("udfServerVersion")->as_string());
  EXPECT_EQ(json::to_string(*cfg.find("config")), R"({"functions":"quorva/"})");
  std::vector<std::string> pushed_paths;
  std::map<std::string, std::string> sources;
  for (const json::Value& m : push.find("modules")->as_array()) {
    pushed_paths.push_back(m.find("path")->as_string());
    sources[m.find("path")->as_string()] = m.find("source")->as_string();
  }
  std::sort(pushed_paths.begin(), pushed_paths.end());
  std::vector<std::string> read_paths;
  for (const json::Value& m : cfg.find("modules")->as_array()) {
    const std::string path = m.find("path")->as_string();
    read_paths.push_back(path);
    EXPECT_EQ(m.find("source")->as_string(), sources[path]) << path;
    EXPECT_TRUE(m.find("sourceMap")->is_null()) << path;
    EXPECT_EQ(m.find("environment")->as_string(), "isolate") << path;
  }
  EXPECT_EQ(read_paths, pushed_paths);

  const ClientResponse hashes = post("/api/get_config_hashes", key_body);
  ASSERT_EQ(hashes.status, 200) << hashes.body;
  const json::Value h = json::parse(hashes.body);
  std::map<std::string, std::string> read_hashes;
  for (const json::Value& m : h.find("moduleHashes")->as_array()) {
    read_hashes[m.find("path")->as_string()] = m.find("hash")->as_string();
    EXPECT_EQ(m.find("environment")->as_string(), "isolate");
  }
  ASSERT_EQ(read_hashes.size(), sources.size()) << hashes.body;
  for (const auto& [path, source] : sources) {
    EXPECT_EQ(read_hashes[path], value::Sha256::hash(source).as_hex()) << path;
  }
  EXPECT_TRUE(h.find("nodeVersion")->is_null());
  EXPECT_EQ(*h.find("udfServerVersion"), *cfg.find("udfServerVersion"));
}

TEST_P(DeployEndpointsTest, StagedPushAndSingleStepUnmount) {
  const json::Value start_body = body("start_push.json");
  const json::Value first = staged_push(start_body);
  ASSERT_FALSE(first.is_null());
  EXPECT_EQ(diff_type(first, ""), "create") << json::to_string(first);
  EXPECT_EQ(diff_type(first, "counter"), "create") << json::to_string(first);
  EXPECT_EQ(json::to_string(*first.find("authDiff")), R"({"added":[],"removed":[]})");
  EXPECT_EQ(json::to_string(*first.find("definitionDiffs")), R"({"":{},"components/counter":{}})");

  // The pushed functions answer, the child's with its argument.
  EXPECT_EQ(udf("mutation", "notes:add", R"({"author":"a","body":"hi"})").front(), '"');
  EXPECT_EQ(udf("query", "notes:byAuthor", R"({"author":"a"})"), R"(["hi"])");

  // The same push again modifies both components.
  const json::Value again = staged_push(start_body);
  EXPECT_EQ(diff_type(again, ""), "modify") << json::to_string(again);
  EXPECT_EQ(diff_type(again, "counter"), "modify") << json::to_string(again);

  // The single-step push carries no components: the child is unmounted (its data kept), and the
  // next staged push of the app remounts it.
  const ClientResponse single = post_json("/api/push_config", body("push_config.json"));
  ASSERT_EQ(single.status, 200) << single.body;
  EXPECT_EQ(udf("query", "notes:all", "{}"), R"(["a: hi"])");
  const json::Value back = staged_push(start_body);
  EXPECT_EQ(diff_type(back, ""), "modify") << json::to_string(back);
  EXPECT_EQ(diff_type(back, "counter"), "remount") << json::to_string(back);
}

// A pushed component deleted from the dashboard: refused while mounted, then, once a push has
// unmounted it, deleted with the tables of its namespace in the commit of its one audit event.
TEST_P(DeployEndpointsTest, DeletingAnUnmountedComponent) {
  ASSERT_FALSE(staged_push(body("start_push.json")).is_null());
  std::optional<common::components::ComponentId> counter;
  {
    database::Transaction tx = begin();
    for (const auto& [id, path] : tx.component_registry().all_component_paths(tx.reads())) {
      if (path.to_string() == "counter") counter = id;
    }
  }
  ASSERT_TRUE(counter.has_value());
  const std::string id_text = *common::components::serialize_to_string(*counter);
  const value::TableNamespace ns = value::TableNamespace::by_component(*counter);
  {
    database::Transaction tx = begin();
    run(database::bootstrap_model::TableModel(tx).insert_table_metadata(
        ns, value::TableName::from_str("tallies")));
    commit(std::move(tx));
  }
  auto audit = [&] {
    database::Transaction tx = begin();
    return run(application::testing::audit_rows(tx));
  };
  auto delete_counter = [&] {
    ClientRequest req;
    req.method = "POST";
    req.body = R"({"componentId":")" + id_text + R"("})";
    req.headers = {"Content-Type: application/json", "Authorization: Quorva " + key_};
    return common::http::testing::fetch(server_->url("/api/delete_component"), req);
  };
  auto has_tallies = [&] {
    database::Transaction tx = begin();
    return tx.table_mapping().namespace_view(ns).name_exists(value::TableName::from_str("tallies"));
  };
  const size_t rows_before = audit().size();

  const ClientResponse mounted = delete_counter();
  EXPECT_EQ(mounted.status, 400) << mounted.body;
  EXPECT_EQ(failure(mounted),
            std::make_pair(std::string("ComponentMustBeUnmounted"),
                           std::string("Component must be unmounted before deletion")));
  EXPECT_TRUE(has_tallies());
  EXPECT_EQ(audit().size(), rows_before);

  ASSERT_EQ(post_json("/api/push_config", body("push_config.json")).status, 200);
  const size_t rows_unmounted = audit().size();
  const ClientResponse deleted = delete_counter();
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, "");
  EXPECT_FALSE(has_tallies());
  {
    database::Transaction tx = begin();
    EXPECT_FALSE(tx.component_registry().all_component_paths(tx.reads()).contains(*counter));
  }
  const std::vector<std::string> rows = audit();
  ASSERT_EQ(rows.size(), rows_unmounted + 1);
  EXPECT_EQ(rows.back(),
            R"(delete_component {"component":"counter","component_id":")" + id_text + R"("})");

  // Gone: the same request names no component, the client's error, and records nothing.
  const ClientResponse again = delete_counter();
  EXPECT_EQ(again.status, 404) << again.body;
  EXPECT_EQ(failure(again).first, "ComponentNotFound");
  EXPECT_EQ(audit().size(), rows.size());
}

TEST_P(DeployEndpointsTest, FinishDryRunMessagesAndReport) {
  const ClientResponse start = post_json("/api/deploy2/start_push", body("start_push.json"));
  ASSERT_EQ(start.status, 200) << start.body;
  const auto finish = [&](const std::string& rest) {
    return post("/api/deploy2/finish_push",
                R"({"adminKey":")" + key_ + R"(","startPush":)" + start.body + rest + "}");
  };
  // A dry run applies nothing and answers the empty diff; a message of 1024 bytes is accepted,
  // null is none, 1025 bytes are refused.
  const std::string empty = R"({"authDiff":{"added":[],"removed":[]},"definitionDiffs":{},)"
                            R"("componentDiffs":{}})";
  for (const std::string& message : {std::string("null"), "\"" + std::string(1024, 'm') + "\""}) {
    const ClientResponse dry = finish(R"(,"dryRun":true,"message":)" + message);
    EXPECT_EQ(dry.status, 200) << dry.body;
    EXPECT_EQ(dry.body, empty);
  }
  const ClientResponse too_long =
      finish(R"(,"dryRun":true,"message":")" + std::string(1025, 'm') + "\"");
  EXPECT_EQ(too_long.status, 400);
  EXPECT_EQ(failure(too_long),
            std::make_pair(std::string("PushMessageTooLong"),
                           std::string("Push messages can be at most 1024 bytes long")));
  const ClientResponse no_dry_run = finish("");
  EXPECT_EQ(no_dry_run.status, 400);
  EXPECT_EQ(failure(no_dry_run).first, "BadJsonBody");
  EXPECT_NE(failure(no_dry_run).second.find("missing field `dryRun`"), std::string::npos)
      << no_dry_run.body;
  // Nothing was applied: no app function exists.
  const ClientResponse missing =
      post("/api/query", R"({"path":"notes:byAuthor","args":{"author":"a"}})");
  EXPECT_NE(missing.body.find("Could not find"), std::string::npos) << missing.body;

  // A start answer that does not convert back fails unchanged (no push prefix).
  json::Value bad_start = json::parse(start.body);
  bad_start.as_object().find("environmentVariables")->as_object().set("1 bad name", "x");
  const ClientResponse bad = post("/api/deploy2/finish_push",
                                  R"({"adminKey":")" + key_ + R"(","dryRun":true,"startPush":)" +
                                      json::to_string(bad_start) + "}");
  EXPECT_NE(bad.status, 200);
  EXPECT_EQ(bad.body.find("Hit an error while pushing"), std::string::npos) << bad.body;

  // The span report: converted, logged, answered null; a 16-byte span id is refused.
  const auto le8 = [](uint64_t v) {
    std::vector<uint8_t> b(8);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    return value::base64::encode_urlsafe(b);
  };
  const std::string trace = value::base64::encode_urlsafe(std::vector<uint8_t>(16, 1));
  const auto report = [&](const std::string& span_id) {
    return post("/api/deploy2/report_push_completed",
                R"({"adminKey":")" + key_ + R"(","spans":[{"traceId":")" + trace +
                    R"(","parentId":")" + le8(0) + R"(","spanId":")" + span_id +
                    R"(","beginTimeUnixNs":")" + le8(1) + R"(","durationNs":")" + le8(2) +
                    R"(","name":"push","properties":{},"events":[]}]})");
  };
  const ClientResponse ok = report(le8(9));
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "null");
  const ClientResponse refused = report(trace);
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_EQ(failure(refused).first, "InternalServerError");
}

TEST_P(DeployEndpointsTest, ErrorsKeepCodeAndTag) {
  // Not JSON: refused before the key is looked at, with no push prefix, on every endpoint.
  const std::vector<std::string> endpoints = {
      "/api/deploy2/start_push",      "/api/deploy2/evaluate_push",
      "/api/deploy2/evaluate_schema", "/api/deploy2/wait_for_schema",
      "/api/deploy2/finish_push",     "/api/deploy2/report_push_completed",
      "/api/push_config",             "/api/get_config",
      "/api/get_config_hashes"};
  for (const std::string& path : endpoints) {
    const ClientResponse res = post(path, R"({"adminKey":"x"})", "text/plain");
    EXPECT_EQ(res.status, 400) << path;
    EXPECT_EQ(failure(res),
              std::make_pair(std::string("BadJsonBody"),
                             std::string("Expected request with `Content-Type: application/json`")))
        << path;
  }

  // A wrong admin key: 401 "BadAdminKey"; only the single-step push prefixes its message.
  json::Value wrong = body("start_push.json");
  wrong.as_object().set("adminKey", "quorva|0123");
  for (const std::string path :
       {"/api/deploy2/start_push", "/api/deploy2/evaluate_push", "/api/deploy2/evaluate_schema"}) {
    const ClientResponse res = post_json(path, wrong);
    EXPECT_EQ(res.status, 401) << path << res.body;
    EXPECT_EQ(failure(res).first, "BadAdminKey");
    EXPECT_EQ(failure(res).second, "The provided admin key was invalid for this instance");
  }
  EXPECT_EQ(failure(post("/api/get_config", R"({"adminKey":"quorva|0123"})")).first,
            "BadAdminKey");
  json::Value wrong_single = body("push_config.json");
  wrong_single.as_object().set("adminKey", "quorva|0123");
  // The key is checked before the modules: a bad module does not change the answer.
  wrong_single.as_object().find("modules")->as_array()[0].as_object().set("path", "../x.js");
  ClientResponse res = post_json("/api/push_config", wrong_single);
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(failure(res),
            std::make_pair(std::string("BadAdminKey"),
                           std::string("Hit an error while pushing:\n"
                                       "The provided admin key was invalid for this instance")));

  // A push body that cannot become a configuration.
  json::Value node16 = body("start_push.json");
  node16.as_object().set("nodeVersion", "16");
  res = post_json("/api/deploy2/start_push", node16);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(failure(res).first, "InvalidConfig") << res.body;

  // A throwing schema module: evaluate_schema passes the failure on unchanged; evaluate_push and
  // start_push keep its code and tag and prefix its message.
  json::Value bad_schema = body("start_push.json");
  bad_schema.as_object()
      .find("appDefinition")
      ->as_object()
      .find("schema")
      ->as_object()
      .set("source", "throw new Error('no schema here');");
  const ClientResponse plain = post_json("/api/deploy2/evaluate_schema", bad_schema);
  EXPECT_EQ(plain.status, 400) << plain.body;
  EXPECT_EQ(failure(plain).second.rfind("Hit an error while pushing", 0), std::string::npos);
  EXPECT_NE(failure(plain).second.find("no schema here"), std::string::npos) << plain.body;
  std::optional<std::pair<std::string, std::string>> evaluated;
  for (const std::string path : {"/api/deploy2/evaluate_push", "/api/deploy2/start_push"}) {
    const ClientResponse prefixed = post_json(path, bad_schema);
    EXPECT_EQ(prefixed.status, 400) << path;
    const auto [code, message] = failure(prefixed);
    EXPECT_EQ(message.rfind("Hit an error while pushing: ", 0), 0u) << path << ": " << message;
    EXPECT_NE(message.find("no schema here"), std::string::npos) << path << ": " << message;
    // Both run the same evaluation: the same failure under the same prefix.
    if (evaluated) {
      EXPECT_EQ(*evaluated, std::make_pair(code, message)) << path;
    }
    evaluated = std::make_pair(code, message);
  }

  // The single-step push's own checks, after the key: the version, then the Node version.
  json::Value version = body("push_config.json");
  version.as_object().set("udfServerVersion", "1.2");
  res = post_json("/api/push_config", version);
  EXPECT_EQ(failure(res), std::make_pair(std::string("InvalidVersion"),
                                         std::string("Hit an error while pushing:\n"
                                                     "The function version is invalid")));
  json::Value node = body("push_config.json");
  node.as_object().set("nodeVersion", "16");
  res = post_json("/api/push_config", node);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(failure(res), std::make_pair(std::string("InvalidNodeVersion"),
                                         std::string("Hit an error while pushing:\n"
                                                     "The node version `16` is invalid")));

  // A wait beyond 32 bits is a bad body.
  res = post("/api/deploy2/wait_for_schema",
             R"({"adminKey":")" + key_ +
                 R"(","timeoutMs":4294967296,"schemaChange":{"allocatedComponentIds":{},"schemaIds":{}}})");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(failure(res).first, "BadJsonBody");
  // A wait of 0 answers at once with the status at the call.
  res = post("/api/deploy2/wait_for_schema",
             R"({"adminKey":")" + key_ +
                 R"(","timeoutMs":0,"schemaChange":{"allocatedComponentIds":{},"schemaIds":{}}})");
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, R"({"type":"complete"})");
}

INSTANTIATE_TEST_SUITE_P(Drivers, DeployEndpointsTest,
                         ::testing::Values(model::testing::Driver::Sqlite,
                                           model::testing::Driver::Postgres),
                         model::testing::driver_test_name);

}  // namespace deploy_endpoints_test
}  // namespace
}  // namespace quorva::local_backend
