// Deploy-time evaluations through the runner: retries of refused attempts, the auth-config error
// texts, the environment checks made before anything is sent, and module analysis.
#include <chrono>
#include <deque>
#include <mutex>

#include "base/log/log.h"
#include "errors/testing.h"
#include "function_runner/tests/function_runner_test_util.h"
#include "isolate/environment/worker_environments.h"

namespace quorva::function_runner {
namespace {
namespace evaluations_test {

using namespace std::chrono_literals;
using errors::testing::catch_error;
using Clock = std::chrono::steady_clock;

// Evaluations that fail with the queued errors first, one per attempt, then succeed.
class ScriptedEvaluations final : public isolate::DeployEvaluations {
 public:
  void fail_with(std::vector<errors::Error> errors) {
    std::lock_guard lock(mu_);
    failures_.assign(errors.begin(), errors.end());
  }
  int attempts() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(times_.size());
  }
  std::vector<Clock::time_point> times() const {
    std::lock_guard lock(mu_);
    return times_;
  }

  runtime::Future<common::schemas::DatabaseSchema> evaluate_schema(
      isolate::RunContext, isolate::EvaluateSchemaInputs inputs,
      isolate::ConcurrencyPermit) override {
    attempt();
    common::schemas::DatabaseSchema schema;
    schema.schema_validation = inputs.bundle == "strict";
    co_return schema;
  }
  runtime::Future<common::auth::AuthConfig> evaluate_auth_config(
      isolate::RunContext, isolate::EvaluateAuthConfigInputs, isolate::ConcurrencyPermit) override {
    attempt();
    co_return common::auth::AuthConfig{};
  }
  runtime::Future<isolate::EvaluatedDefinitions> evaluate_app_definitions(
      isolate::RunContext, isolate::EvaluateAppDefinitionsInputs inputs,
      isolate::ConcurrencyPermit) override {
    attempt();
    EXPECT_EQ(inputs.user_environment_variables.size(), 1u);
    co_return isolate::EvaluatedDefinitions{};
  }
  runtime::Future<isolate::ComponentArguments> evaluate_component_initializer(
      isolate::RunContext, isolate::EvaluateComponentInitializerInputs,
      isolate::ConcurrencyPermit) override {
    attempt();
    co_return isolate::ComponentArguments{};
  }

 private:
  void attempt() {
    std::lock_guard lock(mu_);
    times_.push_back(Clock::now());
    if (!failures_.empty()) {
      errors::Error e = std::move(failures_.front());
      failures_.pop_front();
      throw e;
    }
  }
  mutable std::mutex mu_;
  std::deque<errors::Error> failures_;
  std::vector<Clock::time_point> times_;
};

errors::Error refused() {
  return isolate::rejection_error(isolate::RejectionReason::WorkerPoolOverloaded);
}
errors::Error overloaded() {
  return errors::Error(errors::ErrorMetadata::overloaded("Overloaded", "The pool is busy"));
}

model::config::ModuleConfig definition(std::string path, bool node = false) {
  return model::config::ModuleConfig{sync_types::ModulePath::from_str(path),
                                     model::modules::ModuleSource("export default {};"),
                                     std::nullopt,
                                     node ? common::functions::ModuleEnvironment::Node
                                          : common::functions::ModuleEnvironment::Isolate};
}

size_t warnings(const log::CapturedLogs& logs, std::string_view prefix) {
  size_t n = 0;
  for (const auto& r : logs.records()) {
    if (r.level == log::Level::warn && r.message.starts_with(prefix)) ++n;
  }
  return n;
}

class EvaluationsTest : public testing::RunnerFixture {
 protected:
  void SetUp() override {
    RunnerFixture::SetUp();
    isolate::Environments envs;
    envs.evaluations = evals_;
    scripted_ = make_runner(std::move(envs));
  }
  void TearDown() override {
    auto handles = scripted_->core()->isolate_client().worker_handles();
    scripted_.reset();
    run(handles->join_all());
    RunnerFixture::TearDown();
  }

  common::auth::AuthConfig auth(std::vector<errors::Error> failures) {
    evals_->fail_with(std::move(failures));
    return run(scripted_->evaluate_auth_config("bundle", std::nullopt, {},
                                               "The pushed auth config is invalid"));
  }

  std::shared_ptr<ScriptedEvaluations> evals_ = std::make_shared<ScriptedEvaluations>();
  std::shared_ptr<InProcessFunctionRunner> scripted_;
};

TEST_P(EvaluationsTest, RefusedAttemptsAreRetriedTwiceWithGrowingDelays) {
  log::CapturedLogs logs;
  evals_->fail_with({refused(), refused()});
  common::schemas::DatabaseSchema schema = run(
      scripted_->evaluate_schema("strict", std::nullopt, {}, runtime::UnixTimestamp::from_secs(1)));
  EXPECT_TRUE(schema.schema_validation);
  std::vector<Clock::time_point> t = evals_->times();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(warnings(logs, "Retrying evaluate_schema after system error: "), 2u);
  // Delays are drawn below 500 ms, then below 1 s (with room for a loaded machine).
  EXPECT_LT(t[1] - t[0], 500ms + 250ms);
  EXPECT_LT(t[2] - t[1], 1000ms + 250ms);

  // A developer's error is final at once.
  evals_->fail_with(
      {errors::Error(errors::ErrorMetadata::bad_request("InvalidSchema", "bad index"))});
  auto caught = catch_error([&] {
    (void)run(
        scripted_->evaluate_schema("", std::nullopt, {}, runtime::UnixTimestamp::from_secs(1)));
  });
  EXPECT_EQ(caught.tag, "InvalidSchema");
  EXPECT_EQ(evals_->attempts(), 4);
  EXPECT_EQ(warnings(logs, "Retrying evaluate_schema after system error: "), 2u);
}

TEST_P(EvaluationsTest, AuthConfigErrorsNameWhatWentWrong) {
  const std::string missing =
      "Environment variable ISSUER is used in auth config file but its value was not set";
  struct Case {
    const char* what;
    std::vector<errors::Error> failures;
    std::string tag;
    std::string message;
    int attempts;
  };
  std::vector<Case> cases;
  cases.push_back({"missing variable",
                   {errors::JsError("Uncaught Error: " + missing).into_error()},
                   "AuthConfigMissingEnvironmentVariable",
                   missing,
                   1});
  cases.push_back({"any other failure",
                   {errors::Error(errors::ErrorMetadata::bad_request("Whatever",
                                                                     "providers must be "
                                                                     "an array"))},
                   "InvalidAuthConfig",
                   "The pushed auth config is invalid: providers must be an array",
                   1});
  cases.push_back({"overloaded three times",
                   {overloaded(), overloaded(), overloaded()},
                   "InvalidAuthConfig",
                   "The pushed auth config is invalid: The pool is busy",
                   3});
  for (Case& c : cases) {
    const int before = evals_->attempts();
    auto caught = catch_error([&] { (void)auth(std::move(c.failures)); });
    EXPECT_EQ(caught.tag, c.tag) << c.what;
    EXPECT_EQ(caught.message, c.message) << c.what;
    EXPECT_EQ(evals_->attempts() - before, c.attempts) << c.what;
  }
  // Refused three times: the refusal itself comes back, not an invalid config.
  auto refusal = catch_error([&] { (void)auth({refused(), refused(), refused()}); });
  EXPECT_EQ(refusal.tag, "WorkerOverloaded");
  (void)auth({});
}

TEST_P(EvaluationsTest, OnlyIsolateDefinitionsAreEvaluated) {
  std::map<common::components::ComponentDefinitionPath, model::config::ModuleConfig> components;
  for (std::string name : {"a", "b", "c"}) {
    components.emplace(common::components::ComponentDefinitionPath::from_str(name),
                       definition(name + "/app.config.js", name == "c"));
  }
  EnvironmentVariables user;
  user.emplace(common::env_vars::EnvVarName::from_str("APP_MODE"),
               common::env_vars::EnvVarValue::from_str("test"));
  EXPECT_EQ(catch_error([&] {
              (void)run(scripted_->evaluate_app_definitions(definition("app.config.js"), components,
                                                            {}, user, {}));
            }).chain,
            "Can only evaluate Isolate modules");
  EXPECT_EQ(evals_->attempts(), 0);
  components.erase(common::components::ComponentDefinitionPath::from_str("c"));
  (void)run(
      scripted_->evaluate_app_definitions(definition("app.config.js"), components, {}, user, {}));
  EXPECT_EQ(evals_->attempts(), 1);
  // An initializer is sent whatever its module's environment: the isolate side decides.
  (void)run(scripted_->evaluate_component_initializer(
      std::make_shared<const EvaluatedDefinitions>(),
      common::components::ComponentDefinitionPath::from_str("a"),
      definition("a/app.config.js", true), {}, common::components::ComponentName::from_str("a")));
  EXPECT_EQ(evals_->attempts(), 2);
}

TEST_P(EvaluationsTest, AnalysisCoversEveryModuleButDependencies) {
  model::config::UdfConfig config{
      semver::Version::parse("1.0.0"), {}, runtime::UnixTimestamp::from_secs(1)};
  ModuleConfigs modules;
  for (int i = 9; i >= 0; --i) {
    std::string path = "m" + std::to_string(i) + ".js";
    modules.emplace(
        sync_types::CanonicalizedModulePath::from_str(path),
        model::config::ModuleConfig{sync_types::ModulePath::from_str(path),
                                    model::modules::ModuleSource("export const n = 1;"),
                                    std::nullopt, common::functions::ModuleEnvironment::Isolate});
  }
  modules.emplace(
      sync_types::CanonicalizedModulePath::from_str("_deps/lib.js"),
      model::config::ModuleConfig{sync_types::ModulePath::from_str("_deps/lib.js"),
                                  model::modules::ModuleSource("throw new Error('not analysed');"),
                                  std::nullopt, common::functions::ModuleEnvironment::Isolate});
  AnalyzeResult result = run(runner_->analyze(config, modules, {}));
  ASSERT_TRUE(std::holds_alternative<AnalyzedModules>(result))
      << std::get<errors::JsError>(result).message;
  std::vector<std::string> paths;
  for (const auto& [path, analyzed] : std::get<AnalyzedModules>(result)) {
    paths.emplace_back(path.as_str());
    EXPECT_TRUE(analyzed.functions->empty());
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"m0.js", "m1.js", "m2.js", "m3.js", "m4.js", "m5.js",
                                             "m6.js", "m7.js", "m8.js", "m9.js"}));

  // A module that throws while it is evaluated: its error is the answer.
  ModuleConfigs bad;
  bad.emplace(
      sync_types::CanonicalizedModulePath::from_str("bad.js"),
      model::config::ModuleConfig{sync_types::ModulePath::from_str("bad.js"),
                                  model::modules::ModuleSource("throw new Error('broken module');"),
                                  std::nullopt, common::functions::ModuleEnvironment::Isolate});
  AnalyzeResult failed = run(runner_->analyze(config, bad, {}));
  ASSERT_TRUE(std::holds_alternative<errors::JsError>(failed));
  EXPECT_NE(std::get<errors::JsError>(failed).message.find("broken module"), std::string::npos);

  // One module bundled for Node.js: nothing is analysed.
  modules.begin()->second.environment = common::functions::ModuleEnvironment::Node;
  EXPECT_EQ(catch_error([&] { (void)run(runner_->analyze(config, modules, {})); }).chain,
            "Can only analyze Isolate modules");
}

INSTANTIATE_TEST_SUITE_P(Sqlite, EvaluationsTest,
                         ::testing::Values(model::testing::Driver::Sqlite));

}  // namespace evaluations_test
}  // namespace
}  // namespace quorva::function_runner
