#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/json/json.h"
#include "node_executor/executor.h"
#include "runtime/testing.h"

namespace quorva::node_executor {
namespace {
namespace request_format_test {

using common::env_vars::EnvVarName;
using common::env_vars::EnvVarValue;

Package package(std::string uri, std::string key, std::string_view content) {
  return Package{std::move(uri), common::types::ObjectKey::try_from(key),
                 value::Sha256::hash(content)};
}

ExecuteActionRequest execute_request(runtime::Runtime& rt) {
  ExecuteRequest r{
      common::components::ResolvedComponentFunctionPath{
          common::components::ComponentId::root(),
          sync_types::CanonicalizedUdfPath::from_str("actions/send.js:run"),
          common::components::ComponentPath::root()},
      sync_types::SerializedArgs::from_slice("[{\"a\":1}]"),
      SourcePackage{package("file:///tmp/modules.zip", "modules-key", "modules"), std::nullopt},
      "callback-token",
      std::nullopt,
      std::nullopt,
      {},
      std::nullopt,
      common::execution_context::ExecutionContext{
          common::execution_context::RequestId::from_str("req-1"),
          common::execution_context::ExecutionId::new_id(rt),
          std::nullopt,
          true,
          {}},
      std::nullopt};
  r.environment_variables.emplace(EnvVarName::from_str("B"), EnvVarValue::from_str("2"));
  r.environment_variables.emplace(EnvVarName::from_str("A"), EnvVarValue::from_str("1"));
  return ExecuteActionRequest{std::move(r), "http://127.0.0.1:3210", std::chrono::minutes(10),
                              DeploymentMetadata{"quorva", std::nullopt,
                                                 common::types::DeploymentClass::S16}};
}

std::vector<std::string> keys(const json::Value& v) {
  std::vector<std::string> out;
  for (const json::Member& m : v.as_object()) out.push_back(m.key);
  return out;
}

TEST(RequestFormat, ExecuteWritesEveryMemberInOrderWithNullsForAbsentOptionals) {
  auto rt = runtime::TestRuntime::make();
  ExecutorRequest request{execute_request(*rt)};
  EXPECT_EQ(request.type(), "execute");
  const json::Value v = request.to_json();
  EXPECT_EQ(keys(v), (std::vector<std::string>{
                         "type", "udfPath", "args", "sourcePackage", "backendAddress",
                         "timeoutSecs", "backendCallbackToken", "authHeader", "userIdentity",
                         "environmentVariables", "npmVersion", "executionContext",
                         "encodedParentTrace", "deployment"}));
  EXPECT_EQ(json::to_string(*v.find("udfPath")),
            R"({"canonicalizedPath":"actions/send.js","function":"run"})");
  EXPECT_EQ(v.find("args")->as_string(), "[{\"a\":1}]");
  EXPECT_EQ(json::to_string(*v.find("timeoutSecs")), "600.0");
  EXPECT_TRUE(v.find("authHeader")->is_null());
  EXPECT_TRUE(v.find("userIdentity")->is_null());
  EXPECT_TRUE(v.find("npmVersion")->is_null());
  EXPECT_TRUE(v.find("encodedParentTrace")->is_null());
  EXPECT_EQ(json::to_string(*v.find("environmentVariables")),
            R"([{"name":"A","value":"1"},{"name":"B","value":"2"}])");
  EXPECT_EQ(json::to_string(*v.find("deployment")),
            R"({"name":"quorva","region":null,"class":"s16"})");
  EXPECT_EQ(keys(*v.find("executionContext")),
            (std::vector<std::string>{"requestId", "executionId", "isRoot", "parentScheduledJob",
                                      "parentScheduledJobComponentId", "ip", "userAgent"}));
}

TEST(RequestFormat, ExecuteWritesPresentOptionalsAndFractionalTimeouts) {
  auto rt = runtime::TestRuntime::make();
  ExecuteActionRequest execute = execute_request(*rt);
  execute.timeout = std::chrono::milliseconds(1500);
  execute.deployment.region = "aws-us-east-1";
  execute.request.auth_header = "Bearer abc";
  execute.request.npm_version = semver::Version::parse("1.2.3-beta.1");
  execute.request.encoded_parent_trace = "00-trace-span-01";
  const json::Value v = ExecutorRequest{std::move(execute)}.to_json();
  EXPECT_EQ(json::to_string(*v.find("timeoutSecs")), "1.5");
  EXPECT_EQ(v.find("authHeader")->as_string(), "Bearer abc");
  EXPECT_EQ(v.find("npmVersion")->as_string(), "1.2.3-beta.1");
  EXPECT_EQ(v.find("encodedParentTrace")->as_string(), "00-trace-span-01");
  EXPECT_EQ(v.find("deployment")->find("region")->as_string(), "aws-us-east-1");
}

TEST(RequestFormat, ExecuteOfAComponentFunctionIsRefused) {
  auto rt = runtime::TestRuntime::make();
  ExecuteActionRequest execute = execute_request(*rt);
  std::array<uint8_t, 16> id{};
  id[0] = 7;
  execute.request.path.component = common::components::ComponentId::child(10001, id);
  try {
    (void)ExecutorRequest{std::move(execute)}.to_json();
    FAIL() << "converted";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(), "Condition failed: `path.component.is_root()`");
  }
}

TEST(RequestFormat, SourcePackageRepeatsTheModulesPackageAtTheTop) {
  SourcePackage without{package("file:///m.zip", "mkey", "m"), std::nullopt};
  const json::Value a = without.to_json();
  EXPECT_EQ(keys(a), (std::vector<std::string>{"uri", "key", "sha256", "bundled_source",
                                               "external_deps"}));
  EXPECT_TRUE(a.find("external_deps")->is_null());
  for (std::string_view k : {"uri", "key", "sha256"}) {
    EXPECT_EQ(*a.find(k), *a.find("bundled_source")->find(k)) << k;
  }

  SourcePackage with{package("file:///m.zip", "mkey", "m"),
                     package("https://127.0.0.1/d.zip", "dkey", "d")};
  const json::Value b = with.to_json();
  EXPECT_EQ(json::to_string(*b.find("external_deps")),
            json::to_string(with.external_deps->to_json()));
  // URL-safe base64 without padding: 43 characters of letters, digits, "-" and "_".
  for (const json::Value* p : {b.find("bundled_source"), b.find("external_deps")}) {
    const std::string& sha = p->find("sha256")->as_string();
    EXPECT_EQ(sha.size(), 43u) << sha;
    EXPECT_EQ(sha.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << sha;
  }
}

TEST(RequestFormat, AnalyzeAndBuildDeps) {
  AnalyzeRequest analyze{SourcePackage{package("file:///m.zip", "mkey", "m"), std::nullopt}, {}};
  analyze.environment_variables.emplace(EnvVarName::from_str("X"), EnvVarValue::from_str(""));
  const json::Value a = ExecutorRequest{analyze}.to_json();
  EXPECT_EQ(keys(a), (std::vector<std::string>{"type", "sourcePackage", "environmentVariables"}));
  EXPECT_EQ(a.find("type")->as_string(), "analyze");
  EXPECT_EQ(json::to_string(*a.find("environmentVariables")), R"([{"name":"X","value":""}])");

  EXPECT_EQ(json::to_string(ExecutorRequest{BuildDepsRequest{{}, "file:///tmp/out"}}.to_json()),
            R"({"type":"build_deps","uploadUrl":"file:///tmp/out","deps":[]})");
  BuildDepsRequest build{{{"zod", "3.22.0"}, {"left-pad", "1.3.0"}}, "https://127.0.0.1/up"};
  EXPECT_EQ(json::to_string(ExecutorRequest{build}.to_json()),
            R"({"type":"build_deps","uploadUrl":"https://127.0.0.1/up","deps":[)"
            R"({"package":"zod","version":"3.22.0"},{"package":"left-pad","version":"1.3.0"}]})");
}

}  // namespace request_format_test
}  // namespace
}  // namespace quorva::node_executor
