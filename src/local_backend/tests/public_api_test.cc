// The public function-call routes over a loopback listener against a whole application on
// SQLite: queries and mutations run by real isolates (actions by a small scripted environment,
// the only action side this server has yet), every value format and its defaults by client
// version, the error form of a thrown function, the admin-only and run-by-path routes, refused
// bodies, paths and credentials.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "application/api/application_api.h"
#include "application/tests/application_fixture.h"
#include "authentication/tests/signing_keys.h"
#include "base/json/json.h"
#include "common/http/tests/test_server.h"
#include "function_runner/server.h"
#include "isolate/environment/udf/udf_environment.h"
#include "local_backend/public_api.h"
#include "local_backend/tests/scripted_actions.h"
#include "model/auth/auth.h"
#include "value/base64.h"

namespace quorva::local_backend {
namespace {
namespace public_api_test {

using common::http::testing::ClientRequest;
using common::http::testing::ClientResponse;
using isolate::testing::export_fn;
using isolate::testing::module;
using testing::actions_module;
using testing::ScriptedActions;

constexpr std::string_view kIssuer = "https://issuer.quorva.test";

// A value with a different JSON form in each format: an Int64, bytes and a float.
constexpr std::string_view kMixedValue =
    "return { n: { $integer: 'BQAAAAAAAAA=' }, b: { $bytes: 'AQI=' }, f: 1.5 };";
// Objects keep their fields in name order.
constexpr std::string_view kEncoded =
    R"({"b":{"$bytes":"AQI="},"f":1.5,"n":{"$integer":"BQAAAAAAAAA="}})";
constexpr std::string_view kClean = R"({"b":"AQI=","f":1.5,"n":"5"})";
constexpr std::string_view kExport = R"({"b":{"$bytes":"AQI="},"f":1.5,"n":5})";

class PublicApiTest : public application::testing::ApplicationFixture {
 protected:
  static void SetUpTestSuite() { key_ = new authentication::testing::SigningKey("ES256", "k1"); }
  static void TearDownTestSuite() { delete key_; }

  void SetUp() override {
    RunnerFixture::SetUp();
    auto handles = runner_->core()->isolate_client().worker_handles();
    runner_.reset();
    run(handles->join_all());
    isolate::Environments envs;
    envs.udf = isolate::make_udf_environments();
    envs.action = std::make_shared<ScriptedActions>();
    runner_ = make_runner(std::move(envs));

    const std::string q =
        "import { call } from './syscalls';\n" + export_fn("mixed", "query", kMixedValue) +
        export_fn("echo", "query", "return args;") +
        export_fn("loud", "query", "console.log('hello', 1); return null;") +
        export_fn("fails", "query", "throw new Error('no');") +
        export_fn("failsWithData", "query",
                  "const e = new Error('with data'); const s = Symbol.for('QuorvaError'); "
                  "e.QuorvaErrorSymbol = s; e[s] = true; "
                  "e.data = JSON.stringify({ n: { $integer: 'BQAAAAAAAAA=' } }); throw e;") +
        export_fn("count", "query",
                  "const p = await call('1.0/queryPage', { query: { source: { type: "
                  "'FullTableScan', tableName: 'notes', order: 'asc' }, operators: [] }, "
                  "pageSize: 100 }); return p.page.length;") +
        export_fn("add", "mutation",
                  "await call('1.0/insert', { table: 'notes', value: {} }); return 'added';");
    const std::string nested = export_fn("fn", "query", "return 'nested';");
    model::modules::AnalyzeResults analysis;
    analysis.emplace(sync_types::ModulePath::from_str("q.js").canonicalize(), analyze(q));
    analysis.emplace(sync_types::ModulePath::from_str("dir/sub.js").canonicalize(),
                     analyze(nested));
    analysis.emplace(sync_types::ModulePath::from_str("act.js").canonicalize(), actions_module());
    push({module("q.js", q), module("dir/sub.js", nested), module("act.js", "export {};")},
         std::move(analysis));
    set_udf_config(runtime::UnixTimestamp::from_secs(1600000000));
    put_auth_provider();

    auto api = std::make_shared<application::api::ApplicationApiImpl>(
        run(application::Application::create(inputs(storages()))));
    api_ = api;
    server_.emplace(public_api_router(RouterState{od_->rt, api, nullptr, nullptr, nullptr}));
  }
  void TearDown() override {
    server_.reset();
    shut_down(api_);
    ApplicationFixture::TearDown();
  }

  void put_auth_provider() {
    const std::string jwks = [] {
      json::Array keys;
      keys.push_back(key_->jwk());
      json::Object set;
      set.push_back("keys", json::Value(std::move(keys)));
      return json::to_string(json::Value(std::move(set)));
    }();
    const auto* p = reinterpret_cast<const uint8_t*>(jwks.data());
    std::vector<common::auth::AuthInfo> providers{
        common::auth::AuthInfo::from_serialized(common::auth::SerializedAuthInfo::CustomJwt{
            "app", std::string(kIssuer),
            "data:application/json;base64," +
                value::base64::encode_standard(std::span<const uint8_t>(p, jwks.size())),
            common::auth::SignatureAlgorithm::ES256})};
    database::Transaction tx = begin();
    (void)run(model::auth::AuthInfoModel(tx).put(providers));
    commit(std::move(tx));
  }

  std::string user_token() {
    const int64_t now = static_cast<int64_t>(od_->rt->unix_timestamp().seconds());
    json::Object claims;
    claims.push_back("iss", json::Value(std::string(kIssuer)));
    claims.push_back("sub", json::Value("user-1"));
    claims.push_back("aud", json::Value("app"));
    claims.push_back("iat", json::Value(now - 60));
    claims.push_back("exp", json::Value(now + 3600));
    return key_->sign(json::Value(std::move(claims)));
  }
  std::string admin_key() {
    return broker_.issue_admin_key(common::identity::MemberId{5}, od_->rt->system_time());
  }

  ClientResponse post(const std::string& path, std::string body,
                      std::vector<std::string> headers = {}) {
    ClientRequest req;
    req.method = "POST";
    req.body = std::move(body);
    req.headers = std::move(headers);
    req.headers.push_back("Content-Type: application/json");
    return common::http::testing::fetch(server_->url(path), req);
  }
  ClientResponse get(const std::string& path_and_query) {
    return common::http::testing::fetch(server_->url(path_and_query));
  }
  // The body of a response, parsed.
  static json::Value body(const ClientResponse& r) { return json::parse(r.body); }
  static std::string code_of(const ClientResponse& r) {
    try {
      const json::Value v = body(r);
      if (const json::Value* c = v.find("code")) return std::string(c->as_string());
    } catch (const errors::Error&) {
    }
    return "<no code: " + r.body + ">";
  }
  static std::string message_of(const ClientResponse& r) {
    const json::Value v = body(r);
    const json::Value* m = v.find("message");
    return m == nullptr ? "" : std::string(m->as_string());
  }

  // The number of documents in "notes", as its JSON text.
  std::string notes() {
    const ClientResponse r = post("/query", R"({"path": "q:count", "args": {}})");
    EXPECT_EQ(r.status, 200) << r.body;
    const json::Value v = body(r);
    const json::Value* value = v.find("value");
    return value == nullptr ? r.body : json::to_string(*value);
  }

  std::shared_ptr<application::api::ApplicationApiImpl> api_;
  std::optional<common::http::testing::TestServer> server_;
  static inline authentication::testing::SigningKey* key_ = nullptr;
};

TEST_P(PublicApiTest, ValueFormatsAndDefaults) {
  struct Case {
    std::string format;  // the "format" member as JSON, or empty for none
    std::string client;  // the quorva-client header, or empty for none
    std::string_view value;
  };
  const Case cases[] = {
      {"", "", kClean},
      {R"("json")", "", kClean},
      {R"("quorva_clean_json")", "", kClean},
      {R"("quorva_json")", "", kEncoded},
      {R"("quorva_encoded_json")", "", kEncoded},
      {R"("export_json")", "", kExport},
      {"null", "npm-1.4.0", kEncoded},
      {"", "npm-1.4.0", kEncoded},
      {"", "npm-1.4.1-alpha", kEncoded},
      {"", "npm-1.4.1", kClean},
      {"", "actions-1.0.0", kEncoded},
      {"", "python-0.4.9", kEncoded},
      {"", "python-0.5.0", kClean},
      {"", "dashboard-0.0.1", kClean},
      {R"("export_json")", "npm-1.0.0", kExport},
  };
  for (const Case& c : cases) {
    std::string request = R"({"path": "q:mixed", "args": {})";
    if (!c.format.empty()) request += R"(, "format": )" + c.format;
    request += "}";
    std::vector<std::string> headers;
    if (!c.client.empty()) headers.push_back("quorva-client: " + c.client);
    const ClientResponse r = post("/query", request, headers);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    // Nothing but "status" and "value": no log lines were printed.
    EXPECT_EQ(r.body, R"({"status":"success","value":)" + std::string(c.value) + "}")
        << c.format << " " << c.client;
  }

  // The GET route reads the same from its query string.
  const ClientResponse got = get("/query?path=q%3Amixed&args=%7B%7D&format=export_json");
  EXPECT_EQ(got.body, R"({"status":"success","value":)" + std::string(kExport) + "}");
  const ClientResponse got_default = get("/query?path=q:echo&args=%7B%22x%22:%20%22a+b%22%7D");
  EXPECT_EQ(got_default.body, R"({"status":"success","value":{"x":"a b"}})");

  // Capitals are another text: refused.
  const ClientResponse capitals =
      post("/query", R"({"path": "q:mixed", "args": {}, "format": "JSON"})");
  EXPECT_EQ(capitals.status, 400);
  EXPECT_EQ(code_of(capitals), "BadFormat");
  EXPECT_EQ(message_of(capitals), "format param must be one of [`json`]. Got JSON");
}

TEST_P(PublicApiTest, ThrownErrorsAndLogLines) {
  const ClientResponse plain = post("/query", R"({"path": "q:fails", "args": {}})");
  EXPECT_EQ(plain.status, 200);
  const json::Value p = body(plain);
  EXPECT_EQ(p.find("status")->as_string(), "error");
  const std::string message(p.find("errorMessage")->as_string());
  EXPECT_TRUE(message.starts_with("[Request ID: ")) << message;
  EXPECT_NE(message.find("Uncaught Error: no"), std::string::npos) << message;
  EXPECT_EQ(p.find("errorData"), nullptr);
  EXPECT_EQ(p.find("logLines"), nullptr);

  // Custom data is exported in the requested format, else in the client's default.
  struct Case {
    std::string format;
    std::string client;
    std::string data;
  };
  const Case cases[] = {
      {"", "", R"({"n":"5"})"},
      {R"(, "format": "export_json")", "", R"({"n":5})"},
      {"", "npm-1.2.0", R"({"n":{"$integer":"BQAAAAAAAAA="}})"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> headers;
    if (!c.client.empty()) headers.push_back("quorva-client: " + c.client);
    const ClientResponse r =
        post("/query", R"({"path": "q:failsWithData", "args": {})" + c.format + "}", headers);
    EXPECT_EQ(r.status, 200) << r.body;
    const json::Value v = body(r);
    ASSERT_NE(v.find("errorData"), nullptr) << r.body;
    EXPECT_EQ(json::to_string(*v.find("errorData")), c.data);
    EXPECT_NE(std::string(v.find("errorMessage")->as_string()).find("with data"),
              std::string::npos);
  }

  // Log lines follow the value; keys in their fixed order.
  const ClientResponse loud = post("/query", R"({"path": "q:loud", "args": {}})");
  const json::Value l = body(loud);
  ASSERT_NE(l.find("logLines"), nullptr) << loud.body;
  ASSERT_EQ(l.find("logLines")->as_array().size(), 1u);
  EXPECT_NE(std::string(l.find("logLines")->as_array()[0].as_string()).find("hello"),
            std::string::npos);
  EXPECT_TRUE(loud.body.starts_with(R"({"status":"success","value":null,"logLines":[)"))
      << loud.body;

  // An action that throws: its log line and data come back too.
  const ClientResponse failed = post("/action", R"({"path": "act:fail", "args": {}})");
  EXPECT_EQ(failed.status, 200) << failed.body;
  EXPECT_TRUE(failed.body.starts_with(R"({"status":"error","errorMessage":)")) << failed.body;
  EXPECT_NE(failed.body.find(R"("errorData":{"n":"5"},"logLines":[)"), std::string::npos)
      << failed.body;
}

TEST_P(PublicApiTest, MutationsActionsAndTheFormatCheckedFirst) {
  // A format that is refused leaves no commit behind.
  const ClientResponse refused =
      post("/mutation", R"({"path": "q:add", "args": {}, "format": "clean"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(code_of(refused), "BadFormat");
  EXPECT_EQ(notes(), "0.0");

  const ClientResponse added = post("/mutation", R"({"path": "q:add", "args": {}})");
  EXPECT_EQ(added.body, R"({"status":"success","value":"added"})");
  EXPECT_EQ(notes(), "1.0");

  // A function of another kind, or none, is the function's failure.
  struct WrongFunction {
    std::string route;
    std::string path;
    std::string message;
  };
  const WrongFunction wrong[] = {
      {"/query", "q:add", "Trying to execute q.js:add as Query, but it is defined as Mutation."},
      {"/mutation", "q:echo",
       "Trying to execute q.js:echo as Mutation, but it is defined as Query."},
      {"/query", "q:nope", "Could not find public function for 'q:nope'."},
      {"/action", "gone:f", "Could not find public function for 'gone:f'."},
  };
  for (const WrongFunction& w : wrong) {
    const ClientResponse r = post(w.route, R"({"path": ")" + w.path + R"(", "args": {}})");
    EXPECT_EQ(r.status, 200) << w.route << " " << w.path;
    EXPECT_NE(r.body.find(w.message), std::string::npos) << r.body;
  }
  EXPECT_EQ(notes(), "1.0");

  // Arguments: an object is the one argument, an array the positional list.
  EXPECT_EQ(post("/action", R"({"path": "act:greet", "args": {"x": [1, "y"]}})").body,
            R"({"status":"success","value":{"x":[1.0,"y"]}})");
  EXPECT_EQ(post("/action", R"({"path": "act:greet", "args": [{"x": 2}]})").body,
            R"({"status":"success","value":{"x":2.0}})");
  EXPECT_EQ(
      post(
          "/action",
          R"({"path": "act:greet", "args": {"n": {"$integer": "AQAAAAAAAAA="}}, "format": "quorva_json"})")
          .body,
      R"({"status":"success","value":{"n":{"$integer":"AQAAAAAAAAA="}}})");
}

TEST_P(PublicApiTest, QueriesAtATimestampAndBatches) {
  // The latest timestamp, to any caller.
  std::string ts;
  for (const std::vector<std::string>& headers :
       {std::vector<std::string>{}, std::vector<std::string>{"Authorization: Quorva nonsense"}}) {
    const ClientResponse r = post("/query_ts", "", headers);
    ASSERT_EQ(r.status, 200) << r.body;
    const json::Value v = body(r);
    ASSERT_NE(v.find("ts"), nullptr) << r.body;
    ts = std::string(v.find("ts")->as_string());
    EXPECT_EQ(ts.size(), 12u) << ts;
  }

  // A query at that timestamp reads the same snapshot whatever was written since.
  const std::string count_at_ts = R"({"path": "q:count", "args": {}, "ts": ")" + ts + R"("})";
  const ClientResponse before = post("/query_at_ts", count_at_ts);
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_EQ(before.body, R"({"status":"success","value":0.0})");
  ASSERT_EQ(post("/mutation", R"({"path": "q:add", "args": {}})").status, 200);
  EXPECT_EQ(notes(), "1.0");
  EXPECT_EQ(post("/query_at_ts", count_at_ts).body, before.body);
  const std::string fresh = std::string(body(post("/query_ts", "")).find("ts")->as_string());
  EXPECT_EQ(
      post("/query_at_ts", R"({"path": "q:count", "args": {}, "ts": ")" + fresh + R"("})").body,
      R"({"status":"success","value":1.0})");

  // Batches: one result per query in order, a thrown error in its own result.
  EXPECT_EQ(post("/query_batch", R"({"queries": []})").body, R"({"results":[]})");
  const ClientResponse batch = post("/query_batch", R"({"queries": [
      {"path": "q:echo", "args": {"a": 1}}, {"path": "q:fails", "args": {}},
      {"path": "q:count", "args": {}, "format": "json"}]})");
  ASSERT_EQ(batch.status, 200) << batch.body;
  const json::Value results = *body(batch).find("results");
  ASSERT_EQ(results.as_array().size(), 3u) << batch.body;
  EXPECT_EQ(json::to_string(results.as_array()[0]), R"({"status":"success","value":{"a":1.0}})");
  EXPECT_EQ(results.as_array()[1].find("status")->as_string(), "error");
  EXPECT_NE(results.as_array()[1].find("errorMessage")->as_string().find("Uncaught Error: no"),
            std::string::npos)
      << batch.body;
  EXPECT_EQ(json::to_string(results.as_array()[2]), R"({"status":"success","value":1.0})");
}

TEST_P(PublicApiTest, FunctionRouteIsForAdmins) {
  // Not an admin: refused before the component path, the path or the arguments are read.
  for (const std::vector<std::string>& headers :
       {std::vector<std::string>{}, {"Authorization: Bearer " + user_token()}}) {
    const ClientResponse r =
        post("/function", R"({"componentPath": "not a path!", "path": "::", "args": 1})", headers);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(code_of(r), "BadDeployKey");
    EXPECT_EQ(message_of(r),
              "The provided deploy key was invalid for this deployment. Double check that the "
              "environment this key was generated for matches the desired deployment.");
  }
  // The user token itself is good: the query route takes it.
  EXPECT_EQ(
      post("/query", R"({"path": "q:echo", "args": 1})", {"Authorization: Bearer " + user_token()})
          .body,
      R"({"status":"success","value":1.0})");

  const std::vector<std::string> admin{"Authorization: Quorva " + admin_key()};
  EXPECT_EQ(
      post("/function", R"({"path": "q:echo", "args": {"a": 1}, "format": "export_json"})", admin)
          .body,
      R"({"status":"success","value":{"a":1.0}})");
  EXPECT_EQ(
      post("/function", R"({"path": "q:add", "args": {}, "componentPath": null})", admin).body,
      R"({"status":"success","value":"added"})");
  EXPECT_EQ(post("/function", R"({"path": "act:greet", "args": 3})", admin).body,
            R"({"status":"success","value":3.0})");
  EXPECT_EQ(notes(), "1.0");
  const ClientResponse bad_path = post("/function", R"({"path": "q:1x", "args": {}})", admin);
  EXPECT_EQ(bad_path.status, 400);
  EXPECT_EQ(code_of(bad_path), "BadQuorvaFunctionIdentifier");
}

TEST_P(PublicApiTest, RunByPath) {
  struct Case {
    std::string path;
    long status;
    std::string answer;  // the body, or the error code
  };
  const Case cases[] = {
      {"/run/q/echo", 200, R"({"status":"success","value":{"k":"v"}})"},
      {"/run/dir/sub/fn", 200, R"({"status":"success","value":"nested"})"},
      {"/run/%71/%65cho", 200, R"({"status":"success","value":{"k":"v"}})"},
      {"/run/act/greet", 200, R"({"status":"success","value":{"k":"v"}})"},
      {"/run/echo", 400, "MissingIdentifier"},
      {"/run/", 400, "MissingIdentifier"},
      {"/run/q/%FF", 400, "MissingIdentifier"},
      {"/run/q/", 400, "BadQuorvaFunctionIdentifier"},
      {"/run/q%2Fecho", 400, "MissingIdentifier"},  // an escaped "/" does not split
  };
  for (const Case& c : cases) {
    const ClientResponse r = post(c.path, R"({"args": {"k": "v"}})");
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    EXPECT_EQ(c.status == 200 ? r.body : code_of(r), c.answer) << c.path;
  }
  const ClientResponse missing = post("/run/echo", R"({"args": {}})");
  EXPECT_EQ(message_of(missing),
            "Path or function name not provided in path, e.g. /api/run/messages/list");
}

TEST_P(PublicApiTest, RefusedRequests) {
  struct Case {
    std::string route;
    std::string body;
    std::vector<std::string> headers;
    long status;
    std::string code;
    std::string message_prefix;
  };
  const std::string content = "Failed to deserialize the JSON body into the target type: ";
  const std::string syntax = "Failed to parse the request body as JSON: ";
  const Case cases[] = {
      {"/query",
       R"({"path": "q:echo"})",
       {},
       400,
       "BadJsonBody",
       content + "missing field `args` at line 1 column 18"},
      {"/mutation",
       R"({"path": "q:add", "path": "q:add", "args": 1})",
       {},
       400,
       "BadJsonBody",
       content + "duplicate field `path`"},
      {"/action",
       R"({"Path": "act:greet", "args": 1})",
       {},
       400,
       "BadJsonBody",
       content + "missing field `path`"},
      {"/query",
       R"(["q:echo", {}])",
       {},
       400,
       "BadJsonBody",
       content + "invalid length 2, expected struct UdfPostRequest with 3 elements"},
      {"/query", R"(["q:echo", {}, null, 4])", {}, 400, "BadJsonBody", syntax + "trailing"},
      {"/query",
       R"({"path": "q:echo", "args": {}} x)",
       {},
       400,
       "BadJsonBody",
       syntax + "trailing characters"},
      {"/query",
       R"({"path": 7, "args": {}})",
       {},
       400,
       "BadJsonBody",
       content + "path: invalid type: integer `7`, expected a string"},
      {"/function",
       R"({"path": "q:echo", "args": {}, "componentPath": 1})",
       {},
       400,
       "BadJsonBody",
       content + "componentPath: invalid type"},
      {"/run/q/echo",
       R"({"format": "json"})",
       {},
       400,
       "BadJsonBody",
       content + "missing field `args`"},
      {"/query", "not json", {}, 400, "BadJsonBody", syntax},
      {"/query",
       R"({"path": "q.js:1bad", "args": {}})",
       {},
       400,
       "BadQuorvaFunctionIdentifier",
       "q.js:1bad is not a valid path to a Quorva function. "},
      // The path is checked before the credential.
      {"/query",
       R"({"path": "q.js:1bad", "args": {}})",
       {"Authorization: Quorva nonsense"},
       400,
       "BadQuorvaFunctionIdentifier",
       "q.js:1bad"},
      {"/query",
       R"({"path": "q:echo", "args": {}})",
       {"Authorization: Quorva nonsense"},
       401,
       "BadAdminKey",
       ""},
      {"/query",
       R"({"path": "q:echo", "args": {}})",
       {"Authorization: Bearer not.a.jwt"},
       401,
       "",
       ""},
      {"/query",
       R"({"path": "q:echo", "args": {}})",
       {"quorva-client: npm-0.1.0"},
       400,
       "ClientVersionUnsupported",
       ""},
      // A "ts" that does not decode is an internal error, checked after the path and the
      // credential.
      {"/query_at_ts",
       R"({"path": "q:echo", "args": {}, "ts": "!!"})",
       {},
       500,
       "InternalServerError",
       ""},
      {"/query_at_ts",
       R"({"path": "q:echo", "args": {}, "ts": "AQAA"})",
       {},
       500,
       "InternalServerError",
       ""},
      {"/query_at_ts",
       R"({"path": "q.js:1bad", "args": {}, "ts": "!!"})",
       {"Authorization: Quorva nonsense"},
       400,
       "BadQuorvaFunctionIdentifier",
       "q.js:1bad"},
      {"/query_at_ts",
       R"({"path": "q:echo", "args": {}, "ts": "!!"})",
       {"Authorization: Quorva nonsense"},
       401,
       "BadAdminKey",
       ""},
      {"/query_at_ts",
       R"({"path": "q:echo", "args": {}, "ts": "AQAAAAAAAAA=", "format": "xml"})",
       {},
       400,
       "BadFormat",
       "format param must be one of [`json`]. Got xml"},
      {"/query_at_ts",
       R"({"path": "q:echo", "args": {}})",
       {},
       400,
       "BadJsonBody",
       content + "missing field `ts`"},
      {"/query_batch",
       R"({"queries": [{"path": "q:echo", "args": {}}, {"args": {}}]})",
       {},
       400,
       "BadJsonBody",
       content + "queries[1]: missing field `path`"},
      {"/query_batch",
       R"({"queries": [{"path": "q:echo", "args": {}}, {"path": 1, "args": {}}]})",
       {},
       400,
       "BadJsonBody",
       content + "queries[1].path: invalid type"},
      {"/query_batch",
       R"({"queries": []})",
       {"Authorization: Quorva nonsense"},
       401,
       "BadAdminKey",
       ""},
      // Every query of a batch is checked as it comes: the third one's format ends it.
      {"/query_batch",
       R"({"queries": [{"path": "q:echo", "args": {}}, {"path": "q:echo", "args": {}},
                       {"path": "q:echo", "args": {}, "format": "xml"}]})",
       {},
       400,
       "BadFormat",
       "format param must be one of [`json`]. Got xml"},
      {"/query_batch",
       R"({"queries": [{"path": "q:echo", "args": {}}, {"path": "q.js:1bad", "args": {}}]})",
       {},
       400,
       "BadQuorvaFunctionIdentifier",
       "q.js:1bad"},
  };
  for (const Case& c : cases) {
    const ClientResponse r = post(c.route, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.route << " " << c.body << " " << r.body;
    if (!c.code.empty()) {
      EXPECT_EQ(code_of(r), c.code) << c.body;
    }
    EXPECT_TRUE(message_of(r).starts_with(c.message_prefix)) << c.body << " " << r.body;
  }

  // Without the JSON content type.
  ClientRequest no_type;
  no_type.method = "POST";
  no_type.body = R"({"path": "q:echo", "args": {}})";
  const ClientResponse untyped = common::http::testing::fetch(server_->url("/query"), no_type);
  EXPECT_EQ(untyped.status, 400);
  EXPECT_EQ(message_of(untyped), "Expected request with `Content-Type: application/json`");

  // The query string of the GET route.
  struct QueryCase {
    std::string query;
    std::string message;
  };
  const QueryCase queries[] = {
      {"?args=1", "Failed to deserialize query string: missing field `path`"},
      {"?path=q:echo", "Failed to deserialize query string: missing field `args`"},
      {"?path=q:echo&path=q:echo&args=1",
       "Failed to deserialize query string: duplicate field `path`"},
      {"?path=q:echo&args=%7B",
       "Failed to deserialize query string: args: EOF while parsing an object"},
  };
  for (const QueryCase& q : queries) {
    const ClientResponse r = get("/query" + q.query);
    EXPECT_EQ(r.status, 400) << q.query;
    EXPECT_EQ(code_of(r), "BadQueryArgs") << q.query;
    EXPECT_EQ(message_of(r), q.message) << q.query;
  }

  // The body limit, 16 MiB plus 2,000 bytes by default.
  const size_t limit = 16779216;
  std::string args = "\"" + std::string(limit, 'a') + "\"";
  const ClientResponse large = post("/query", R"({"path": "q:echo", "args": )" + args + "}");
  EXPECT_EQ(large.status, 400);
  EXPECT_EQ(message_of(large), "Failed to buffer the request body: length limit exceeded");
}

INSTANTIATE_TEST_SUITE_P(Sqlite, PublicApiTest, ::testing::Values(model::testing::Driver::Sqlite),
                         model::testing::driver_test_name);

}  // namespace public_api_test
}  // namespace
}  // namespace quorva::local_backend
