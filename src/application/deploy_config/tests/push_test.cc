// The staged push over a whole application (real isolates, local module storage, the running
// schema and index workers; SQLite and Postgres): start, wait for the schema, finish, for an app
// with a schema and a child component that takes an argument and an environment variable; the
// component diffs of creating, modifying, unmounting and remounting the child, whose function
// handles survive; the environment re-checks of the finish step; two finishes racing; and the
// single-step apply bringing the tree back to the bare app.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "application/deploy_config/push_types.h"
#include "application/deploy_config/types.h"
#include "application/deploy_config/tests/push_fixture.h"
#include "common/knobs/knobs.h"
#include "database/bootstrap_model/components.h"
#include "database/bootstrap_model/index.h"
#include "database/bootstrap_model/schema.h"
#include "database/system_query/system_query.h"
#include "errors/testing.h"
#include "model/components/handles/function_handles.h"
#include "application/tests/audit_test_util.h"

namespace quorva::application {
namespace {
namespace push_test {

namespace cc = common::components;
namespace mc = model::components;
using errors::testing::catch_error;
using model::config::ModuleConfig;

ModuleConfig module(std::string_view path, std::string source) {
  return ModuleConfig{sync_types::ModulePath::from_str(path),
                      model::modules::ModuleSource(std::move(source)), std::nullopt,
                      common::functions::ModuleEnvironment::Isolate};
}

// A public query `name` answering `result` (a JSON text).
std::string query(std::string_view name, std::string_view result) {
  return fmt::format(
      "export const {} = {{ isQuery: true, isPublic: true, _handler: () => null, invokeQuery: "
      "async () => '{}' }};\n",
      name, result);
}

// The app's definition module: no components, or the child "widget" of definition "widget",
// given its `limit` and, for its `TOKEN`, the app's own required `APP_TOKEN`.
std::string app_definition(bool with_widget) {
  const std::string children =
      with_widget ? R"([{name: "widget", path: "widget", args: [["limit", {type: "value", value: "3"}]],
                        env: [["TOKEN", {type: "envVar", name: "APP_TOKEN"}]]}])"
                  : "[]";
  return fmt::format(
      R"(export default {{ export: () => ({{ definitionType: {{ type: "app" }}, childComponents: {},
  httpMounts: {{}}, exports: {{ type: "branch", branch: [] }},
  envVars: [["APP_TOKEN", {{ type: "value", value: '{{"type":"string"}}' }}]] }}) }};
)",
      children);
}

constexpr std::string_view kWidgetDefinition = R"(export default { export: () => ({
  definitionType: { type: "childComponent", name: "widget",
                    args: [["limit", { type: "value", value: '{"type":"number"}' }]] },
  childComponents: [], httpMounts: {}, exports: { type: "branch", branch: [] },
  envVars: [["TOKEN", { type: "value", value: '{"type":"string"}' }]] }) };
)";

// Table "messages" with the index "by_author" on its "author" field.
constexpr std::string_view kAppSchema = R"(export default { export: () => JSON.stringify({
  tables: [{ tableName: "messages",
             indexes: [{ indexDescriptor: "by_author", fields: ["author"] }],
             stagedDbIndexes: [], searchIndexes: [], stagedSearchIndexes: [], vectorIndexes: [],
             stagedVectorIndexes: [], documentType: { type: "any" } }],
  schemaValidation: true }) };
)";

const semver::Version& version() {
  static const semver::Version v = semver::Version::parse("1.0.0");
  return v;
}

deploy_config::ProjectConfig project(bool with_widget) {
  deploy_config::ProjectConfig config;
  config.config.functions = "quorva/";
  config.app_definition.definition = module("quorva.config.js", app_definition(with_widget));
  config.app_definition.schema = module("schema.js", std::string(kAppSchema));
  config.app_definition.functions.push_back(module("messages.js", query("list", "[]")));
  config.app_definition.udf_server_version = version();
  if (with_widget) {
    const cc::ComponentDefinitionPath widget = cc::ComponentDefinitionPath::from_str("widget");
    config.app_definition.dependencies.insert(widget);
    config.component_definitions.push_back(mc::ComponentDefinitionConfig{
        .definition_path = widget,
        .definition = module("quorva.config.js", std::string(kWidgetDefinition)),
        .dependencies = {},
        .schema = std::nullopt,
        .functions = {module("counter.js", query("get", "7"))},
        .udf_server_version = version(),
    });
  }
  return config;
}

class PushTest : public testing::PushAppFixture {
 protected:
  deploy_config::StartPushResponse start(deploy_config::ProjectConfig config) {
    return run(app_->start_push(std::move(config))).first;
  }

  // Waits for the validation and backfill the start step set going.
  void wait(const deploy_config::StartPushResponse& started) {
    for (int i = 0; i < 100; ++i) {
      SchemaStatus status = run(app_->wait_for_schema(Identity::system(), started.schema_change,
                                                      std::chrono::seconds(5)));
      if (std::holds_alternative<schema_status::Complete>(status)) return;
      ASSERT_TRUE(is_in_progress(status)) << "the schema did not validate";
    }
    FAIL() << "the schema never completed";
  }

  deploy_config::FinishPushDiff finish(deploy_config::StartPushResponse started) {
    return run(app_->finish_push(Identity::system(), std::move(started), RequestMetadata{},
                                 std::nullopt));
  }

  deploy_config::FinishPushDiff push(bool with_widget) {
    deploy_config::StartPushResponse started = start(project(with_widget));
    wait(started);
    return finish(std::move(started));
  }

  // Component path text to diff type tag.
  static std::map<std::string, std::string> diff_types(const deploy_config::FinishPushDiff& diff) {
    std::map<std::string, std::string> out;
    for (const auto& [path, component] : diff.component_diffs) {
      out.emplace(path.to_string(), std::string(mc::component_diff_type_tag(component.diff_type)));
    }
    return out;
  }

  std::optional<cc::ComponentId> widget_id() {
    database::Transaction tx = begin();
    for (const auto& component :
         run(database::bootstrap_model::BootstrapComponentsModel(tx).load_all_components())) {
      if ((*component)->parent_and_name()) {
        return cc::ComponentId::child(component->id().developer_id.table().value(),
                                      component->id().developer_id.internal_id().bytes());
      }
    }
    return std::nullopt;
  }

  cc::FunctionHandle widget_handle() {
    std::optional<cc::ComponentId> id = widget_id();
    EXPECT_TRUE(id.has_value());
    database::Transaction tx = begin();
    return run(mc::FunctionHandlesModel(tx).get(
        *id, sync_types::CanonicalizedUdfPath::from_str("counter.js:get")));
  }

  // The action names of the audit rows, oldest first.
  std::vector<std::string> audit_actions() {
    database::Transaction tx = begin();
    std::vector<std::string> out;
    for (const std::string& row : run(testing::audit_rows(tx))) {
      out.push_back(row.substr(0, row.find(' ')));
    }
    return out;
  }

};

// Create, the same push again, the child dropped, the child back: one audit row per finish, the
// schema in force, and the child's function handle the same before and after its absence.
TEST_P(PushTest, StagedPushCreatesModifiesUnmountsAndRemountsTheChild) {
  set_env("APP_TOKEN", "quorva");

  deploy_config::StartPushResponse started = start(project(true));
  EXPECT_EQ(started.schema_change.allocated_component_ids.size(), 2u) << "root and widget";
  const mc::EvaluatedComponentDefinition& widget =
      started.analysis.at(cc::ComponentDefinitionPath::from_str("widget"));
  EXPECT_EQ(widget.definition.exports.size(), 1u) << "counter.js's exports filled in";
  EXPECT_EQ(started.environment_variables.size(), 1u);
  wait(started);
  deploy_config::FinishPushDiff created = finish(std::move(started));
  EXPECT_EQ(diff_types(created),
            (std::map<std::string, std::string>{{"", "create"}, {"widget", "create"}}));
  EXPECT_EQ(created.definition_diffs.size(), 2u);
  const cc::FunctionHandle handle = widget_handle();
  {
    database::Transaction tx = begin();
    auto active = database::bootstrap_model::SchemaModel(tx, value::TableNamespace::global())
                      .get_by_state(common::bootstrap_model::SchemaState::active());
    ASSERT_TRUE(active.has_value());
    EXPECT_EQ(active->second->tables.size(), 1u);
  }

  EXPECT_EQ(diff_types(push(true)),
            (std::map<std::string, std::string>{{"", "modify"}, {"widget", "modify"}}));

  deploy_config::FinishPushDiff dropped = push(false);
  EXPECT_EQ(diff_types(dropped),
            (std::map<std::string, std::string>{{"", "modify"}, {"widget", "unmount"}}));
  EXPECT_TRUE(dropped.definition_diffs.contains(cc::ComponentDefinitionPath::from_str("widget")))
      << "the deleted definition is in the diff";

  EXPECT_EQ(diff_types(push(true)),
            (std::map<std::string, std::string>{{"", "modify"}, {"widget", "remount"}}));
  EXPECT_EQ(widget_handle(), handle);

  std::vector<std::string> actions = audit_actions();
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "push_config_with_components"), 4);
}

// The finish step re-reads the environment: a variable the root requires that is not set, and
// variables changed since the start, each refuse the push and write nothing.
TEST_P(PushTest, FinishRefusesAnIncompleteOrChangedEnvironment) {
  deploy_config::StartPushResponse started = start(project(false));
  wait(started);
  errors::testing::Caught missing = catch_error([&] { (void)finish(started); });
  EXPECT_EQ(missing.tag, "MissingEnvironmentVariables");
  EXPECT_EQ(missing.message,
            "Required environment variables are not set: APP_TOKEN. Set them in the Quorva "
            "dashboard or CLI before pushing.");

  set_env("APP_TOKEN", "quorva");
  errors::testing::Caught raced = catch_error([&] { (void)finish(started); });
  EXPECT_EQ(raced.tag, "RaceDetected");
  EXPECT_EQ(raced.message, "Environment variables have changed during push");
  EXPECT_TRUE(audit_actions().empty());
  EXPECT_FALSE(widget_id().has_value());

  // Started again, it goes through.
  EXPECT_EQ(diff_types(push(false)), (std::map<std::string, std::string>{{"", "create"}}));
}

// Evaluating a push, and a dry start, leave the index side alone: the evaluation only predicts
// the new index, and the dry start stages none but reports the same prediction. A component
// schema that throws is BadRequest "InvalidSchema" with the thrown text.
TEST_P(PushTest, EvaluationAndDryStartStageNoIndex) {
  mc::SchemaChange evaluated = run(app_->evaluate_push(project(true)));
  ASSERT_TRUE(evaluated.index_diffs.contains(cc::ComponentPath::root()));
  EXPECT_EQ(evaluated.index_diffs.at(cc::ComponentPath::root()).added_indexes.size(), 1u);
  EXPECT_FALSE(widget_id().has_value());
  {
    database::Transaction tx = begin();
    EXPECT_FALSE(tx.table_mapping()
                     .namespace_view(value::TableNamespace::global())
                     .id_if_exists(value::TableName::from_str("messages"))
                     .has_value())
        << "evaluation creates no table";
  }

  deploy_config::ProjectConfig dry = project(true);
  dry.dry_run = true;
  deploy_config::StartPushResponse started = start(std::move(dry));
  EXPECT_EQ(started.schema_change.index_diffs.at(cc::ComponentPath::root()).added_indexes.size(),
            1u)
      << "the prediction";
  {
    database::Transaction tx = begin();
    EXPECT_TRUE(database::bootstrap_model::IndexModel(tx).get_indexes(
                        value::TableNamespace::global(),
                        database::bootstrap_model::IndexCategory::User)
                    .empty())
        << "a dry start stages no index";
  }

  deploy_config::ProjectConfig bad_schema = project(true);
  bad_schema.component_definitions[0].schema =
      module("schema.js", "throw new Error('no tables');\nexport default {};");
  errors::testing::Caught invalid =
      catch_error([&] { (void)run(app_->evaluate_push(std::move(bad_schema))); });
  EXPECT_EQ(invalid.tag, "InvalidSchema");
  EXPECT_NE(invalid.message.find("no tables"), std::string::npos) << invalid.message;
}

// The tag of the error a finish ended with, "" for one without metadata; none when it committed.
runtime::Future<void> finish_recording(Application app, deploy_config::StartPushResponse started,
                                       std::optional<std::string>* outcome) {
  try {
    (void)co_await app.finish_push(Identity::system(), std::move(started), RequestMetadata{},
                                   std::nullopt);
  } catch (const errors::Error& e) {
    const errors::ErrorMetadata* md = e.find<errors::ErrorMetadata>();
    *outcome = md ? md->short_msg.str() : "";
  }
}

// Two finishes of one start at once. With the default retries both commit (the later one
// applies the same push again); with one attempt only (FINISH_PUSH_MAX_OCC_FAILURES=1, its own
// ctest entry) a finish that meets the other's commit fails with "ConcurrentPush", and never
// with anything else.
TEST_P(PushTest, RacingFinishes) {
  set_env("APP_TOKEN", "quorva");
  const bool one_attempt = common::knobs::FINISH_PUSH_MAX_OCC_FAILURES.get() == 1;
  int concurrent_pushes = 0;
  for (int round = 0; round < 8 && (!one_attempt || concurrent_pushes == 0); ++round) {
    SCOPED_TRACE(round);
    deploy_config::StartPushResponse started = start(project(true));
    wait(started);
    std::optional<std::string> first;
    std::optional<std::string> second;
    auto a = od_->rt->spawn("finish_a", finish_recording(*app_, started, &first));
    auto b = od_->rt->spawn("finish_b", finish_recording(*app_, started, &second));
    run(a->join());
    run(b->join());
    if (!one_attempt) {
      EXPECT_EQ(first, std::nullopt);
      EXPECT_EQ(second, std::nullopt);
      continue;
    }
    EXPECT_FALSE(first && second) << "one of the two commits";
    for (const std::optional<std::string>& outcome : {first, second}) {
      if (!outcome) continue;
      EXPECT_EQ(*outcome, "ConcurrentPush");
      ++concurrent_pushes;
    }
  }
  if (one_attempt) {
    EXPECT_GT(concurrent_pushes, 0) << "the finishes never overlapped";
  }
}

// The single-step apply after a staged push with a child: the root's configuration is replaced,
// the child is unmounted and its definition deleted, with one "push_config" audit row.
TEST_P(PushTest, SingleStepApplyUnmountsComponents) {
  set_env("APP_TOKEN", "quorva");
  (void)push(true);
  ASSERT_TRUE(widget_id().has_value());

  std::vector<ModuleConfig> modules{module("messages.js", query("list", "[1]"))};
  model::config::UdfConfig udf_config =
      run(app_->generate_udf_config(Identity::system(), version()));
  model::source_packages::SourcePackage package =
      run(app_->upload_package(modules, std::nullopt, std::nullopt));
  function_runner::AnalyzeResult analyzed =
      run(app_->analyze(udf_config, modules, package, {}, {}));
  ASSERT_TRUE(std::holds_alternative<function_runner::AnalyzedModules>(analyzed));
  ApplyConfigArgs args{
      .config_file = model::config::ConfigFile{"quorva/", std::nullopt},
      .modules = modules,
      .auth_module = std::nullopt,
      .udf_config = udf_config,
      .source_package = package,
      .analyze_results = std::get<function_runner::AnalyzedModules>(analyzed),
      .schema_id = std::nullopt,
  };
  ConfigMetadataAndSchema applied =
      run(app_->apply_config_with_retries(Identity::system(), RequestMetadata{}, args));
  EXPECT_EQ(applied.config_metadata.functions, "quorva/");
  EXPECT_FALSE(applied.schema.has_value()) << "no schema id: none in force";

  database::Transaction tx = begin();
  auto components =
      run(database::bootstrap_model::BootstrapComponentsModel(tx).load_all_components());
  for (const auto& component : components) {
    if ((*component)->parent_and_name()) {
      EXPECT_EQ((*component)->state, cc::ComponentState::Unmounted);
    }
  }
  auto definitions =
      run(database::bootstrap_model::BootstrapComponentsModel(tx).load_all_definitions());
  ASSERT_EQ(definitions.size(), 1u);
  EXPECT_TRUE(definitions.begin()->first.path().empty());
  EXPECT_TRUE((*definitions.begin()->second)->child_components.empty());
  std::vector<std::string> actions = audit_actions();
  ASSERT_FALSE(actions.empty());
  EXPECT_EQ(actions.back(), "push_config");

  // A schema id that names no `_schemas` document is refused before anything is written.
  args.schema_id = "not-an-id";
  errors::testing::Caught refused = catch_error([&] {
    (void)run(app_->apply_config_with_retries(Identity::system(), RequestMetadata{}, args));
  });
  EXPECT_EQ(refused.tag, "InvalidSchemaId");
  EXPECT_EQ(refused.message, "Invalid schema id: not-an-id");
}

INSTANTIATE_TEST_SUITE_P(Drivers, PushTest,
                         ::testing::Values(model::testing::Driver::Sqlite,
                                           model::testing::Driver::Postgres),
                         model::testing::driver_test_name);

}  // namespace push_test
}  // namespace
}  // namespace quorva::application
