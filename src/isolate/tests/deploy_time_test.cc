#include "isolate/environment/deploy_time.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"

namespace quorva::isolate {
namespace {
namespace deploy_time_test {

using Env = DeployTimeEnvironment;

constexpr std::array<Env, 5> kEnvironments{Env::ModuleAnalysis, Env::AuthConfig, Env::Schema,
                                           Env::AppDefinition, Env::ComponentDefinition};

std::array<uint8_t, 32> seed(uint8_t b) {
  std::array<uint8_t, 32> s{};
  s.fill(b);
  return s;
}

const runtime::UnixTimestamp kTimestamp = runtime::UnixTimestamp::from_parts(1700000000, 5);

DeployTimeHooks hooks(Env env, std::shared_ptr<const EnvironmentVariables> vars = nullptr) {
  return DeployTimeHooks(env, seed(7), kTimestamp, std::move(vars));
}

// "tag: message" of a refusal, "" when the hook answered.
std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const errors::Error& e) {
    const errors::ErrorMetadata* md = errors::find_metadata(e);
    if (md == nullptr || !errors::is_bad_request(e)) return "internal: " + std::string(e.what());
    return std::string(md->short_msg.view()) + ": " + std::string(md->msg.view());
  }
  return "";
}

TEST(DeployTimeHooks, RefusalsAtEachHook) {
  struct Case {
    const char* hook;
    std::function<void(DeployTimeHooks&)> call;
    // One per environment in `kEnvironments` order; "" where the hook answers.
    std::array<std::string, 5> expected;
  };
  const std::string db_def =
      "NoDbDuringAppDefinition: Database unsupported while evaluating app definition";
  const Case cases[] = {
      {"rng",
       [](DeployTimeHooks& h) { h.rng(); },
       {"", "NoRandomDuringAuthConfig: Math.random unsupported when evaluating auth config file",
        "",
        "NoRandomDuringDefinitionEvaluation: Math.random unsupported when evaluating app "
        "definition",
        "NoRandomDuringDefinitionEvaluation: Math.random unsupported when evaluating app "
        "definition"}},
      {"crypto_rng",
       [](DeployTimeHooks& h) { h.crypto_rng(); },
       {"NoCryptoRngDuringImport: Cannot use cryptographic randomness at import time",
        "NoCryptoRngDuringAuthConfig: Cannot use cryptographic randomness when evaluating auth "
        "config file",
        "NoCryptoRngInSchema: Cannot use cryptographic randomness when evaluating schema",
        "NoCryptoRngDuringDefinitionEvaluation: Cannot use cryptographic randomness when "
        "evaluating app definition",
        "NoCryptoRngDuringDefinitionEvaluation: Cannot use cryptographic randomness when "
        "evaluating app definition"}},
      {"unix_timestamp",
       [](DeployTimeHooks& h) { h.unix_timestamp(); },
       {"", "NoDateDuringAuthConfig: Date unsupported when evaluating auth config file", "",
        "NoDateDuringDefinitionEvaluation: Date unsupported when evaluating app definition",
        "NoDateDuringDefinitionEvaluation: Date unsupported when evaluating app definition"}},
      {"performance_now",
       [](DeployTimeHooks& h) { h.performance_now(); },
       {"",
        "NoPerformanceDuringAuthConfig: The Performance API is not supported when evaluating auth "
        "config file",
        "",
        "NoPerformanceDuringDefinitionEvaluation: The Performance API is not supported when "
        "evaluating app definition",
        "NoPerformanceDuringDefinitionEvaluation: The Performance API is not supported when "
        "evaluating app definition"}},
      {"get_environment_variable",
       [](DeployTimeHooks& h) { h.get_environment_variable("UNSET"); },
       {"",
        "AuthConfigMissingEnvironmentVariable: Environment variable UNSET is used in auth config "
        "file but its value was not set",
        "NoEnvironmentVariablesInSchema: Environment variables unsupported when evaluating schema",
        "",
        "EnvironmentVariablesUnsupported: Environment variables are only supported in the app's "
        "quorva.config.ts."}},
      {"get_all_table_mappings",
       [](DeployTimeHooks& h) { h.get_all_table_mappings(); },
       {"NoTableMappingFetchDuringImport: Getting the table mapping unsupported at import time",
        "NoTableMappingFetchDuringAuthConfig: Getting the table mapping unsupported when "
        "evaluating auth config file",
        "NoTableMappingFetchInSchema: Getting the table mapping unsupported when evaluating schema",
        "NoTableMappingFetchDuringDefinitionEvaluation: Getting the table mapping unsupported when "
        "evaluating app definition",
        "NoTableMappingFetchDuringDefinitionEvaluation: Getting the table mapping unsupported when "
        "evaluating app definition"}},
      {"fetch",
       [](DeployTimeHooks& h) { h.start_async_op("Fetch", "fetch()"); },
       {"NoFetchDuringImport: fetch() unsupported at import time",
        "NoFetchDuringAuthConfig: fetch() unsupported while evaluating auth config file",
        "NoFetchInSchema: fetch() unsupported while evaluating schema",
        "NoFetchDuringAppDefinition: fetch() unsupported while evaluating app definition",
        "NoFetchDuringAppDefinition: fetch() unsupported while evaluating app definition"}},
      {"sleep",
       [](DeployTimeHooks& h) { h.start_async_op("Sleep", "setTimeout"); },
       {"NoSleepDuringImport: setTimeout unsupported at import time",
        "NoSleepDuringAuthConfig: setTimeout unsupported while evaluating auth config file",
        "NoSleepInSchema: setTimeout unsupported while evaluating schema",
        "NoSleepDuringAppDefinition: setTimeout unsupported while evaluating app definition",
        "NoSleepDuringAppDefinition: setTimeout unsupported while evaluating app definition"}},
      {"async get",
       [](DeployTimeHooks& h) { h.start_async_syscall("get"); },
       {"NoDbDuringImport: Database unsupported at import time",
        "NoDbDuringAuthConfig: Database unsupported while evaluating auth config file",
        "NoDbInSchema: Database unsupported while evaluating schema", db_def, db_def}},
      {"async 1.0/get",
       [](DeployTimeHooks& h) { h.start_async_syscall("1.0/get"); },
       {"NoSyscallDuringImport: Syscall 1.0/get unsupported at import time",
        "NoSyscallDuringAuthConfig: Syscall 1.0/get unsupported while evaluating auth config file",
        "NoSyscallInSchema: Syscall 1.0/get unsupported while evaluating schema",
        "NoSyscallDuringAppDefinition: Syscall 1.0/get unsupported while evaluating app definition",
        "NoSyscallDuringAppDefinition: Syscall 1.0/get unsupported while evaluating app "
        "definition"}},
      {"syscall queryPage",
       [](DeployTimeHooks& h) { h.syscall("queryPage"); },
       {"NoDbDuringImport: Can't use database at import time",
        "NoSyscallDuringAuthConfig: Syscall queryPage unsupported when evaluating auth config file",
        "NoSyscallInSchema: Syscall queryPage unsupported when evaluating schema",
        "NoSyscallDuringAppDefinitionEvaluation: Syscall queryPage unsupported when evaluating app "
        "definition",
        "NoSyscallDuringAppDefinitionEvaluation: Syscall queryPage unsupported when evaluating app "
        "definition"}},
      {"syscall 1.0/queryStream",
       [](DeployTimeHooks& h) { h.syscall("1.0/queryStream"); },
       {"NoSyscallDuringImport: Syscall 1.0/queryStream unsupported at import time",
        "NoSyscallDuringAuthConfig: Syscall 1.0/queryStream unsupported when evaluating auth "
        "config file",
        "NoSyscallInSchema: Syscall 1.0/queryStream unsupported when evaluating schema",
        "NoSyscallDuringAppDefinitionEvaluation: Syscall 1.0/queryStream unsupported when "
        "evaluating app definition",
        "NoSyscallDuringAppDefinitionEvaluation: Syscall 1.0/queryStream unsupported when "
        "evaluating app definition"}},
  };
  for (const Case& c : cases) {
    for (size_t i = 0; i < kEnvironments.size(); ++i) {
      DeployTimeHooks h = hooks(kEnvironments[i]);
      EXPECT_EQ(refusal([&] { c.call(h); }), c.expected[i]) << c.hook << " in environment " << i;
    }
  }
}

TEST(DeployTimeHooks, DeterministicServices) {
  for (Env env : {Env::ModuleAnalysis, Env::Schema}) {
    DeployTimeHooks a = hooks(env), b = hooks(env);
    std::vector<uint32_t> from_a, from_b;
    for (int i = 0; i < 8; ++i)
      from_a.push_back(a.rng().next_u32()), from_b.push_back(b.rng().next_u32());
    EXPECT_EQ(from_a, from_b);
    EXPECT_NE(from_a[0], DeployTimeHooks(env, seed(8), kTimestamp, nullptr).rng().next_u32());
    EXPECT_EQ(a.unix_timestamp().as_ms_since_epoch(), kTimestamp.as_ms_since_epoch());
    EXPECT_EQ(a.unix_timestamp().as_ms_since_epoch(), a.unix_timestamp().as_ms_since_epoch());
    EXPECT_EQ(a.performance_now(), 0);
    EXPECT_EQ(a.performance_time_origin().subsec_nanos(), 5u);
  }
  auto vars = std::make_shared<EnvironmentVariables>();
  vars->emplace(common::env_vars::EnvVarName::from_str("SITE"),
                common::env_vars::EnvVarValue::from_str("quorva.example"));
  for (Env env : {Env::ModuleAnalysis, Env::AuthConfig, Env::AppDefinition}) {
    DeployTimeHooks h = hooks(env, vars);
    EXPECT_EQ(h.get_environment_variable("SITE"), "quorva.example");
  }
  EXPECT_EQ(hooks(Env::ModuleAnalysis, vars).get_environment_variable("OTHER"), std::nullopt);
  EXPECT_EQ(hooks(Env::AppDefinition, vars).get_environment_variable("not a name!"), std::nullopt);
}

TEST(DeployTimeHooks, ConsoleLines) {
  log::CapturedLogs logs;
  DeployTimeHooks analysis = hooks(Env::ModuleAnalysis);
  for (int i = 0; i < 102; ++i) {
    std::vector<std::string> texts{"line", std::to_string(i)};
    analysis.trace(texts);
  }
  std::deque<std::string> lines = analysis.take_console_lines();
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_EQ(lines.front(), "line 2");
  EXPECT_EQ(lines.back(), "line 101");
  EXPECT_TRUE(logs.contains(log::Level::warn, "Console access at import time: line 101"));

  const std::vector<std::string> texts{"a", "b"};
  hooks(Env::Schema).trace(texts);
  hooks(Env::AuthConfig).trace(texts);
  DeployTimeHooks definition = hooks(Env::ComponentDefinition);
  definition.trace(texts);
  EXPECT_TRUE(
      logs.contains(log::Level::warn, "Unexpected Console access at schema evaluation time: a b"));
  EXPECT_TRUE(logs.contains(log::Level::warn,
                            "Unexpected Console access when evaluating auth config file: a b"));
  EXPECT_TRUE(logs.contains(log::Level::warn,
                            "Unexpected Console access when evaluating app definition: a b"));
  EXPECT_TRUE(definition.take_console_lines().empty());
}

TEST(DeployTimeHooks, InvalidExportValue) {
  errors::Error app =
      invalid_export_value(common::components::ComponentDefinitionPath(), "an object");
  EXPECT_EQ(errors::find_metadata(app)->short_msg, "InvalidDefinition");
  EXPECT_STREQ(app.what(),
               "The default export of `quorva.config.ts` in your app has an invalid value (an "
               "object). Please make sure that you\u2019re exporting the return value of "
               "`defineApp()` (`import { defineApp } from 'quorva/server'`).");
  errors::Error component = invalid_export_value(
      common::components::ComponentDefinitionPath::from_str("node_modules/app/widget"), "null");
  EXPECT_STREQ(
      component.what(),
      "The default export of `quorva.config.ts` in component `node_modules/app/widget` has "
      "an invalid value (null). Please make sure that the component is exporting the "
      "return value of `defineComponent()` (`import { defineComponent } from "
      "'quorva/server'`).");
}

}  // namespace deploy_time_test
}  // namespace
}  // namespace quorva::isolate
