// The push endpoints' own JSON records: the bodies of wait_for_schema, finish_push, push_config
// and the configuration reads, and the configuration answers.
#include <gtest/gtest.h>

#include <string>

#include "base/error/error.h"
#include "base/json/json.h"
#include "local_backend/deploy_config/types.h"
#include "local_backend/deploy_config2/push_body.h"
#include "local_backend/deploy_config2/types.h"

namespace quorva::local_backend {
namespace {
namespace deploy_records_test {

template <typename T>
std::string refusal(const std::string& body) {
  try {
    parse_push_body<T>(body);
  } catch (const errors::Error& e) {
    return e.display();
  }
  return "";
}

const std::string kSchemaChange = R"({"allocatedComponentIds":{},"schemaIds":{"":null}})";

TEST(DeployRecordsTest, WaitForSchemaRequest) {
  using deploy_config2::WaitForSchemaRequest;
  auto absent = parse_push_body<WaitForSchemaRequest>(R"({"adminKey":"k","schemaChange":)" +
                                                      kSchemaChange + "}");
  EXPECT_FALSE(absent.timeout_ms);
  auto null = parse_push_body<WaitForSchemaRequest>(
      R"({"adminKey":"k","timeoutMs":null,"extra":{"a":[1]},"schemaChange":)" + kSchemaChange + "}");
  EXPECT_FALSE(null.timeout_ms);
  auto zero = parse_push_body<WaitForSchemaRequest>(R"(["k",)" + kSchemaChange + ",0]");
  EXPECT_EQ(zero.timeout_ms, 0u);
  auto max = parse_push_body<WaitForSchemaRequest>(
      R"({"adminKey":"k","timeoutMs":4294967295,"schemaChange":)" + kSchemaChange + "}");
  EXPECT_EQ(max.timeout_ms, 4294967295u);

  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {R"({"adminKey":"k","timeoutMs":4294967296,"schemaChange":)" + kSchemaChange + "}",
       "timeoutMs: invalid value: integer `4294967296`"},
      {R"({"adminKey":"k","timeoutMs":-1,"schemaChange":)" + kSchemaChange + "}",
       "timeoutMs: invalid value: integer `-1`"},
      {R"({"adminKey":"k"})", "missing field `schemaChange`"},
      {R"({"AdminKey":"k","schemaChange":)" + kSchemaChange + "}", "missing field `adminKey`"},
      {R"({"adminKey":"k","schemaChange":{"schemaIds":{}}})",
       "schemaChange: missing field `allocatedComponentIds`"},
      // An array form needs every value, the optional one included.
      {R"(["k",)" + kSchemaChange + "]", "invalid length 2"},
  };
  for (const Case& c : cases) {
    EXPECT_NE(refusal<WaitForSchemaRequest>(c.body).find(c.message), std::string::npos)
        << c.body << "\n" << refusal<WaitForSchemaRequest>(c.body);
  }
}

TEST(DeployRecordsTest, FinishPushRequestFields) {
  using deploy_config2::FinishPushRequest;
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {R"({"adminKey":"k","startPush":{}})", "startPush: missing field `environmentVariables`"},
      {R"({"adminKey":"k","adminKey":"j","dryRun":true,"startPush":{}})",
       "duplicate field `adminKey`"},
      {R"({"adminKey":"k","dryRun":"yes","startPush":{}})", "dryRun: invalid type"},
      {R"({"adminKey":"k","dryRun":true,"message":7,"startPush":{}})", "message: invalid type"},
      {R"({"adminKey":"k","dryRun":true})", "missing field `startPush`"},
      {R"(["k"])", "invalid length 1, expected struct FinishPushRequest with 4 elements"},
      {R"(7)", "expected struct FinishPushRequest"},
  };
  for (const Case& c : cases) {
    EXPECT_NE(refusal<FinishPushRequest>(c.body).find(c.message), std::string::npos)
        << c.body << "\n" << refusal<FinishPushRequest>(c.body);
  }
}

const std::string kConfigJson =
    R"({"config":{"functions":"quorva/"},"modules":[{"path":"a.js","source":"x"}],)"
    R"("adminKey":"k","udfServerVersion":"1.2.3")";

TEST(DeployRecordsTest, ConfigJson) {
  using deploy_config::ConfigJson;
  auto plain = parse_push_body<ConfigJson>(kConfigJson + "}");
  EXPECT_EQ(plain.admin_key, "k");
  EXPECT_EQ(plain.config.functions, "quorva/");
  ASSERT_EQ(plain.modules.size(), 1u);
  EXPECT_EQ(plain.modules[0].path, "a.js");
  EXPECT_FALSE(plain.schema_id);
  EXPECT_FALSE(plain.push_metrics);

  auto full = parse_push_body<ConfigJson>(
      kConfigJson +
      R"(,"schemaId":null,"nodeVersion":"20","nodeDependencies":[{"name":"a","version":"1"}],)"
      R"("bundledModuleInfos":[{"name":"a.js","platform":"node"}],"AdminKey":5,)"
      R"("pushMetrics":{"typecheck":1,"bundle":2.5,"schemaPush":0,"codePull":0,"totalBeforePush":3}})");
  EXPECT_FALSE(full.schema_id);
  EXPECT_EQ(full.node_version, "20");
  ASSERT_TRUE(full.node_dependencies);
  EXPECT_EQ((*full.node_dependencies)[0].name, "a");
  ASSERT_TRUE(full.push_metrics);
  EXPECT_EQ(full.push_metrics->bundle, 2.5);
  EXPECT_FALSE(full.push_metrics->module_diff_stats);

  auto array = parse_push_body<ConfigJson>(
      R"([{"functions":"f/"},[],"k","1.0.0",null,null,null,null,null])");
  EXPECT_EQ(array.config.functions, "f/");

  const std::string stats =
      R"("moduleDiffStats":{"updated":{"count":1,"size":2},"added":{"count":0,"size":0},)"
      R"("identical":{"count":0,"size":0},"numDropped":-1})";
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {R"({"config":{"functions":"quorva/"},"modules":[],"udfServerVersion":"1.0.0"})",
       "missing field `adminKey`"},
      {R"({"config":{"functions":"quorva/"},"modules":[],"AdminKey":"k","udfServerVersion":"1"})",
       "missing field `adminKey`"},
      {kConfigJson + R"(,"adminKey":"j"})", "duplicate field `adminKey`"},
      {kConfigJson +
           R"(,"pushMetrics":{"typecheck":1,"bundle":2,"schemaPush":0,"codePull":0}})",
       "pushMetrics: missing field `totalBeforePush`"},
      {kConfigJson +
           R"(,"pushMetrics":{"typecheck":1,"bundle":2,"schemaPush":0,"codePull":0,)"
           R"("totalBeforePush":3,)" +
           stats + "}}",
       "numDropped: invalid value: integer `-1`"},
      {kConfigJson + R"(,"modules":[]})", "duplicate field `modules`"},
      {R"({"config":{"functions":"quorva/"},"modules":[{"path":"a.js"}],"adminKey":"k",)"
       R"("udfServerVersion":"1.0.0"})",
       "modules[0]: missing field `source`"},
      {R"([{"functions":"f/"},[],"k","1.0.0"])",
       "invalid length 4, expected struct ConfigJson with 9 elements"},
      {R"("config")", "expected struct ConfigJson"},
  };
  for (const Case& c : cases) {
    EXPECT_NE(refusal<ConfigJson>(c.body).find(c.message), std::string::npos)
        << c.body << "\n" << refusal<ConfigJson>(c.body);
  }
}

TEST(DeployRecordsTest, GetConfigRequestAndAnswers) {
  using namespace deploy_config;
  EXPECT_EQ(parse_push_body<GetConfigRequest>(R"({"adminKey":"k","other":[1,2]})").admin_key, "k");
  EXPECT_NE(refusal<GetConfigRequest>(R"({"adminkey":"k"})").find("missing field `adminKey`"),
            std::string::npos);

  value::FieldMap fields;
  fields.emplace(value::FieldName::from_str("functions"), value::QuorvaValue::string("quorva/"));
  const value::QuorvaObject config = value::QuorvaObject::try_from(std::move(fields));

  GetConfigHashesResponse hashes{config, {{"a.js", std::string(64, 'f'), "node"}}, std::nullopt,
                                 std::nullopt};
  std::string out;
  json::Writer w(out);
  write_json(w, hashes);
  EXPECT_EQ(out, R"({"config":{"functions":"quorva/"},"moduleHashes":[{"path":"a.js","hash":")" +
                     std::string(64, 'f') +
                     R"(","environment":"node"}],"udfServerVersion":null,"nodeVersion":null})");

  GetConfigResponse modules{config, {{"a.js", "src", std::nullopt, "isolate"}}, "1.2.3"};
  out.clear();
  json::Writer w2(out);
  write_json(w2, modules);
  EXPECT_EQ(out, R"({"config":{"functions":"quorva/"},"modules":[{"path":"a.js","source":"src",)"
                 R"("sourceMap":null,"environment":"isolate"}],"udfServerVersion":"1.2.3"})");
}

}  // namespace deploy_records_test
}  // namespace
}  // namespace quorva::local_backend
