// Deploy-time evaluation through the application function runner: analysis of pushed modules in
// the real isolate pool beside a scripted Node executor, the split by runtime, the environment
// variables each side sees, the cron checks, and the evaluations forwarded to the function runner.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "application/application_function_runner/application_function_runner.h"
#include "application/audit_log_client.h"
#include "errors/testing.h"
#include "function_runner/tests/function_runner_test_util.h"
#include "model/external_packages/external_packages.h"
#include "node_executor/node_actions.h"

namespace quorva::application::application_function_runner {
namespace {
namespace deploy_eval_test {

using common::env_vars::EnvVarName;
using common::env_vars::EnvVarValue;
using common::functions::ModuleEnvironment;
using errors::testing::catch_error;
using function_runner::AnalyzedModules;
using function_runner::AnalyzeResult;
using model::config::ModuleConfig;
using model::modules::AnalyzedFunction;
using model::modules::AnalyzedModule;

ModuleConfig module(std::string path, std::string source,
                    ModuleEnvironment env = ModuleEnvironment::Isolate) {
  return ModuleConfig{sync_types::ModulePath::from_str(path),
                      model::modules::ModuleSource(std::move(source)), std::nullopt, env};
}

AnalyzedFunction function(std::string name, UdfType kind) {
  return AnalyzedFunction::make(sync_types::FunctionName::from_str(name), std::nullopt, kind,
                                model::modules::Visibility::Public,
                                model::modules::ArgsValidator::unvalidated(),
                                model::modules::ReturnsValidator::unvalidated());
}

AnalyzedModule analyzed(std::vector<AnalyzedFunction> functions) {
  AnalyzedModule m;
  m.functions = value::WithHeapSize<std::vector<AnalyzedFunction>>(std::move(functions));
  return m;
}

// A crons module: `specs` maps identifiers to the function each one schedules.
std::string crons_source(const std::map<std::string, std::string>& specs,
                         const std::string& extra = "") {
  std::string json = "{";
  for (const auto& [id, fn] : specs) {
    if (json.size() > 1) json += ", ";
    json += "\"" + id + "\": {\"name\": \"" + fn +
            "\", \"args\": [], \"schedule\": {\"type\": \"interval\", \"minutes\": 5}}";
  }
  json += "}";
  return extra +
         "export default {isCrons: true, export() { return JSON.stringify(this.specs); }, " +
         "specs: " + json + "};";
}

EnvVarName name(std::string_view n) { return EnvVarName::from_str(n); }

// The Node executor's side, scripted: what it was asked and what it answers.
class ScriptedNodeActions final : public node_executor::NodeActions {
 public:
  runtime::Future<node_executor::NodeActionOutcome> execute(
      node_executor::ExecuteRequest, node_executor::LogLineSender,
      node_executor::SourceMapLookup) override {
    throw errors::Error("not used");
  }
  runtime::Future<node_executor::NodeAnalyzeResult> analyze(
      node_executor::AnalyzeRequest request, node_executor::SourceMaps source_maps) override {
    requests.push_back(request);
    last_source_maps = std::move(source_maps);
    if (failure) throw errors::Error(*failure);
    co_return answer;
  }
  runtime::Future<node_executor::NodeBuildDepsResult> build_deps(
      node_executor::BuildDepsRequest request) override {
    upload_urls.push_back(request.upload_url);
    co_return node_executor::NodeBuildDepsResult(
        node_executor::BuiltDepsPackage{value::Sha256::hash(std::string_view("deps")), {1, 2}});
  }

  node_executor::NodeAnalyzeResult answer = node_executor::NodeAnalyzedModules{};
  std::optional<std::string> failure;
  std::vector<node_executor::AnalyzeRequest> requests;
  node_executor::SourceMaps last_source_maps;
  std::vector<std::string> upload_urls;
};

class DeployEvalTest : public function_runner::testing::RunnerFixture {
 protected:
  void SetUp() override {
    RunnerFixture::SetUp();
    function_log_.emplace(od_->rt);
    app_ = make_app(node_);
  }
  void TearDown() override {
    app_.reset();
    RunnerFixture::TearDown();
  }

  std::shared_ptr<ApplicationFunctionRunner> make_app(
      std::shared_ptr<node_executor::NodeActions> node) {
    EnvironmentVariables system;
    system.emplace(name("QUORVA_CLOUD_URL"), EnvVarValue::from_str("http://127.0.0.1:3210"));
    system.emplace(name("SHARED"), EnvVarValue::from_str("system"));
    return ApplicationFunctionRunner::create(
        od_->rt, *od_->db, keybroker::KeyBroker("quorva-test", keybroker::Secret({})), runner_,
        std::move(node), nullptr, store_, nullptr, *function_log_,
        std::make_shared<InMemoryAuditLogClient>(), std::move(system),
        std::make_shared<cache::QueryCache>());
  }

  AnalyzeResult analyze(std::vector<ModuleConfig> modules, EnvironmentVariables user = {},
                        EnvironmentVariables extra = {},
                        std::optional<model::source_packages::ExternalDepsPackageId> deps = {}) {
    model::config::UdfConfig config{
        semver::Version::parse("1.0.0"), {}, runtime::UnixTimestamp::from_secs(1)};
    model::source_packages::SourcePackage package{
        common::types::ObjectKey::try_from("source-package"),
        value::Sha256::hash(std::string_view("p")),
        deps,
        {10, 20},
        std::nullopt};
    return run(app_->analyze(config, std::move(modules), std::move(package), std::move(user),
                             std::move(extra)));
  }
  static std::vector<std::string> paths(const AnalyzeResult& r) {
    std::vector<std::string> out;
    for (const auto& [path, m] : std::get<AnalyzedModules>(r)) out.emplace_back(path.as_str());
    return out;
  }

  std::shared_ptr<ScriptedNodeActions> node_ = std::make_shared<ScriptedNodeActions>();
  std::optional<FunctionExecutionLog> function_log_;
  std::shared_ptr<ApplicationFunctionRunner> app_;
};

const std::string kJobs =
    "export const tick = {isMutation: true, _handler: () => 0};\n"
    "export const send = {isAction: true, _handler: () => 0};\n"
    "export const q = {isQuery: true, _handler: () => 0};\n";

TEST_P(DeployEvalTest, CronJobsMustScheduleExistingMutationsOrActions) {
  AnalyzedModules modules;
  modules.emplace(sync_types::CanonicalizedModulePath::from_str("jobs.js"),
                  analyzed({function("tick", UdfType::Mutation), function("send", UdfType::Action),
                            function("q", UdfType::Query), function("web", UdfType::HttpAction)}));
  struct Case {
    std::map<std::string, std::string> crons;
    std::optional<std::string> message;
  };
  const std::vector<Case> cases = {
      {{{"a", "jobs.js:tick"}, {"b", "jobs.js:send"}}, std::nullopt},
      {{{"hourly", "jobs.js:q"}},
       "The cron job 'hourly' schedules a query function, only actions and mutations can be "
       "scheduled: jobs.js:q"},
      {{{"web", "jobs.js:web"}},
       "The cron job 'web' schedules an HTTP action, only actions and mutations can be "
       "scheduled: jobs.js:web"},
      {{{"gone", "jobs.js:missing"}},
       "The cron job 'gone' schedules a function that does not exist: jobs.js:missing"},
      {{{"elsewhere", "other.js:tick"}},
       "The cron job 'elsewhere' schedules a function that does not exist: other.js:tick"},
      // Jobs are checked in identifier order: the first failing one is reported.
      {{{"b-query", "jobs.js:q"}, {"a-missing", "jobs.js:nope"}},
       "The cron job 'a-missing' schedules a function that does not exist: jobs.js:nope"},
  };
  for (const Case& c : cases) {
    AnalyzedModules with_crons = modules;
    AnalyzedModule crons;
    std::map<model::cron_jobs::CronIdentifier, model::cron_jobs::CronSpec> specs;
    for (const auto& [id, fn] : c.crons) {
      specs.emplace(model::cron_jobs::CronIdentifier::from_str(id),
                    model::cron_jobs::CronSpec{
                        sync_types::CanonicalizedUdfPath::from_str(fn),
                        sync_types::SerializedArgs::from_slice("[]"),
                        model::cron_jobs::CronSchedule(model::cron_jobs::CronInterval{300})});
    }
    crons.cron_specs = model::modules::CronSpecs(std::move(specs));
    with_crons.emplace(sync_types::CanonicalizedModulePath::from_str("crons.js"), std::move(crons));
    std::optional<errors::JsError> got = app_->validate_cron_jobs(with_crons);
    EXPECT_EQ(got ? std::optional<std::string>(got->message) : std::nullopt, c.message);
    if (got) {
      EXPECT_FALSE(got->frames);
    }
  }
}

TEST_P(DeployEvalTest, AnalysesIsolateModulesWithoutTheNodeExecutor) {
  AnalyzeResult r = analyze(
      {module("jobs.js", kJobs), module("crons.js", crons_source({{"tick", "jobs:tick"}}))});
  ASSERT_TRUE(std::holds_alternative<AnalyzedModules>(r)) << std::get<errors::JsError>(r).message;
  EXPECT_EQ(paths(r), (std::vector<std::string>{"crons.js", "jobs.js"}));
  EXPECT_EQ(std::get<AnalyzedModules>(r)
                .at(sync_types::CanonicalizedModulePath::from_str("jobs.js"))
                .functions->size(),
            3u);
  EXPECT_TRUE(node_->requests.empty());

  // Of two modules with one canonical path, the later is analysed.
  AnalyzeResult twice =
      analyze({module("twice.js", "export const a = {isQuery: true, _handler: () => 0};"),
               module("twice", "export const b = {isMutation: true, _handler: () => 0};")});
  ASSERT_TRUE(std::holds_alternative<AnalyzedModules>(twice));
  const AnalyzedModule& kept = std::get<AnalyzedModules>(twice).at(
      sync_types::CanonicalizedModulePath::from_str("twice.js"));
  ASSERT_EQ(kept.functions->size(), 1u);
  EXPECT_EQ(kept.functions->front().name().as_str(), "b");
}

TEST_P(DeployEvalTest, ABadCronJobFailsThePushWithTheJobsError) {
  // The JavaScript error travels inside the failure for the push to show.
  try {
    (void)analyze({module("crons.js", crons_source({{"hourly", "crons:q"}},
                                                   "export const q = {isQuery: true, _handler: "
                                                   "() => 0};\n"))});
    ADD_FAILURE() << "expected the push to fail";
  } catch (const errors::Error& e) {
    const errors::JsError* js = e.find<errors::JsError>();
    ASSERT_NE(js, nullptr);
    EXPECT_EQ(js->message,
              "The cron job 'hourly' schedules a query function, only actions and mutations can "
              "be scheduled: crons.js:q");
  }
}

TEST_P(DeployEvalTest, NodeModulesGoToTheNodeExecutorAndJoinTheResult) {
  // The source package names an external dependencies package: both URLs go to the executor.
  database::Transaction tx = begin();
  model::source_packages::ExternalDepsPackageId deps_id =
      run(model::external_packages::ExternalPackagesModel(tx).put(
          model::external_packages::ExternalDepsPackage{
              common::types::ObjectKey::try_from("deps-package"),
              value::Sha256::hash(std::string_view("d")),
              {},
              {1, 2}}));
  commit(std::move(tx));

  AnalyzedModules from_node;
  from_node.emplace(sync_types::CanonicalizedModulePath::from_str("node.js"),
                    analyzed({function("fetchAll", UdfType::Action)}));
  node_->answer = from_node;
  ModuleConfig node_module = module("node.js", "export {};", ModuleEnvironment::Node);
  node_module.source_map = "{\"version\": 3}";

  EnvironmentVariables user;
  user.emplace(name("SHARED"), EnvVarValue::from_str("user"));
  user.emplace(name("APP_KEY"), EnvVarValue::from_str("user"));
  EnvironmentVariables extra;
  extra.emplace(name("APP_KEY"), EnvVarValue::from_str("extra"));
  // A cron job may name a function only the Node side found.
  AnalyzeResult r = analyze(
      {module("crons.js", crons_source({{"sync", "node:fetchAll"}})), std::move(node_module)}, user,
      extra, deps_id);
  ASSERT_TRUE(std::holds_alternative<AnalyzedModules>(r)) << std::get<errors::JsError>(r).message;
  EXPECT_EQ(paths(r), (std::vector<std::string>{"crons.js", "node.js"}));

  ASSERT_EQ(node_->requests.size(), 1u);
  const node_executor::AnalyzeRequest& sent = node_->requests.front();
  const std::string& source_url = sent.source_package.bundled_source.uri;
  EXPECT_TRUE(source_url.find("/source-package") != std::string::npos) << source_url;
  ASSERT_TRUE(sent.source_package.external_deps);
  EXPECT_TRUE(sent.source_package.external_deps->uri.find("/deps-package") != std::string::npos);
  // The system's variables, overlaid by the deployment's, then by the extra ones.
  std::map<std::string, std::string> env;
  for (const auto& [k, v] : sent.environment_variables) env.emplace(k.as_str(), v.as_str());
  EXPECT_EQ(env, (std::map<std::string, std::string>{{"APP_KEY", "extra"},
                                                     {"QUORVA_CLOUD_URL", "http://127.0.0.1:3210"},
                                                     {"SHARED", "user"}}));
  ASSERT_EQ(node_->last_source_maps.size(), 1u);
  EXPECT_EQ(node_->last_source_maps.begin()->second, "{\"version\": 3}");

  // The executor claiming a module the isolate analysed is an internal error.
  AnalyzedModules clash;
  clash.emplace(sync_types::CanonicalizedModulePath::from_str("jobs.js"), analyzed({}));
  node_->answer = clash;
  EXPECT_EQ(catch_error([&] {
              (void)analyze({module("jobs.js", kJobs),
                             module("node.js", "export {};", ModuleEnvironment::Node)});
            }).message,
            "actions.analyze returned isolate modules");
}

TEST_P(DeployEvalTest, ModulesThatNeedTheEmbeddedRuntimeAreRefusedForNode) {
  for (std::string name : {"schema.js", "crons.js", "http.js"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(catch_error([&] {
                (void)analyze({module(name, "export {};", ModuleEnvironment::Node)});
              }).message,
              name + " can't be analyzed in Node.js!");
  }
  EXPECT_TRUE(node_->requests.empty());
}

TEST_P(DeployEvalTest, TheIsolatesErrorWinsOverNodes) {
  node_->answer = errors::JsError("node module threw");
  std::vector<ModuleConfig> push = {module("bad.js", "throw new Error('isolate module threw');"),
                                    module("node.js", "export {};", ModuleEnvironment::Node)};
  AnalyzeResult r = analyze(push);
  ASSERT_TRUE(std::holds_alternative<errors::JsError>(r));
  EXPECT_NE(std::get<errors::JsError>(r).message.find("isolate module threw"), std::string::npos);

  AnalyzeResult node_only = analyze({module("ok.js", "export const n = 1;"),
                                     module("node.js", "export {};", ModuleEnvironment::Node)});
  ASSERT_TRUE(std::holds_alternative<errors::JsError>(node_only));
  EXPECT_EQ(std::get<errors::JsError>(node_only).message, "node module threw");

  // A failing executor does not hide the pushed code's own error; alone it fails the analysis.
  node_->failure = "executor crashed";
  AnalyzeResult both_failed = analyze(push);
  ASSERT_TRUE(std::holds_alternative<errors::JsError>(both_failed));
  EXPECT_NE(std::get<errors::JsError>(both_failed).message.find("isolate module threw"),
            std::string::npos);
  EXPECT_EQ(catch_error([&] {
              (void)analyze({module("ok.js", "export const n = 1;"),
                             module("node.js", "export {};", ModuleEnvironment::Node)});
            }).message,
            "executor crashed");
}

TEST_P(DeployEvalTest, WithoutANodeExecutorNodeModulesFailTheAnalysis) {
  app_ = make_app(std::make_shared<node_executor::UnavailableNodeActions>());
  EXPECT_EQ(catch_error([&] {
              (void)analyze({module("node.js", "export {};", ModuleEnvironment::Node)});
            }).message,
            "Node actions are not available");
  // Pushes without Node modules do not need it.
  EXPECT_TRUE(std::holds_alternative<AnalyzedModules>(analyze({module("jobs.js", kJobs)})));
}

TEST_P(DeployEvalTest, EvaluationsAreForwardedToTheFunctionRunner) {
  common::schemas::DatabaseSchema schema = run(app_->evaluate_schema(
      R"(export default { export() { return '{"tables": [], "schemaValidation": true}'; } };)",
      std::nullopt, {}, runtime::UnixTimestamp::from_secs(1)));
  EXPECT_TRUE(schema.schema_validation);

  common::auth::AuthConfig auth = run(app_->evaluate_auth_config(
      R"(export default { providers: [{ domain: "https://auth.quorva.test", applicationID: "app" }] };)",
      std::nullopt, {}, "The pushed auth config is invalid"));
  EXPECT_EQ(auth.providers.size(), 1u);
  // The function runner's error reaches the caller unchanged.
  errors::testing::Caught bad = catch_error([&] {
    (void)run(app_->evaluate_auth_config("export default null;", std::nullopt, {},
                                         "The pushed auth config is invalid"));
  });
  EXPECT_EQ(bad.chain,
            "The pushed auth config is invalid: auth config file is missing default export.");
  EXPECT_EQ(bad.tag, "InvalidAuthConfig");

  function_runner::EvaluatedDefinitions definitions = run(app_->evaluate_app_definitions(
      module("quorva.config.js",
             "export default { export: () => ({ definitionType: { type: 'app' }, "
             "childComponents: [], exports: { type: 'branch', branch: [] } }) };"),
      {}, {}, {}, {}));
  ASSERT_EQ(definitions.size(), 1u);
  EXPECT_TRUE(definitions.begin()->second.is_app());

  function_runner::ComponentArguments args;
  args.emplace(sync_types::Identifier::from_str("a"),
               common::components::Resource(value::QuorvaValue::string("one")));
  function_runner::ComponentArguments initialized = run(app_->evaluate_component_initializer(
      std::make_shared<const function_runner::EvaluatedDefinitions>(definitions),
      common::components::ComponentDefinitionPath::from_str(""),
      module("quorva.config.js",
             "export default { _onInitCallbacks: { widget: (args) => JSON.stringify({ "
             "...JSON.parse(args), added: 'x' }) } };"),
      std::move(args), common::components::ComponentName::from_str("widget")));
  std::vector<std::string> names;
  for (const auto& [n, resource] : initialized) names.push_back(n.as_str());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "added"}));
}

TEST_P(DeployEvalTest, DependencyBuildsUploadIntoTheModulesStorage) {
  node_executor::BuildDepsResult built =
      run(app_->build_deps({common::functions::NodeDependency{"quorva-util", "1.0.0"}}));
  ASSERT_TRUE(std::holds_alternative<node_executor::BuiltDependencies>(built));
  EXPECT_EQ(std::get<node_executor::BuiltDependencies>(built).dependencies.size(), 1u);
  ASSERT_EQ(node_->upload_urls.size(), 1u);
  EXPECT_TRUE(node_->upload_urls.front().starts_with("file://")) << node_->upload_urls.front();
}

INSTANTIATE_TEST_SUITE_P(Sqlite, DeployEvalTest, ::testing::Values(model::testing::Driver::Sqlite));

}  // namespace deploy_eval_test
}  // namespace
}  // namespace quorva::application::application_function_runner
