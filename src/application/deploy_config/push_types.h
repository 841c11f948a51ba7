#pragma once
// The records of the push pipeline's own steps: what evaluating a push yields
// (`EvaluatedPushContents`), what the single-step apply takes (`ApplyConfigArgs`) and gives back
// (`ConfigMetadataAndSchema`), and the application's evaluator of component initializers, through
// which type checking runs a parent definition's initializer in the function runtime.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "application/application_function_runner/application_function_runner.h"
#include "common/auth/auth_info.h"
#include "common/components/component_definition_path.h"
#include "common/env_vars/environment_variables.h"
#include "common/runtime/runtime.h"
#include "common/schemas/database_schema.h"
#include "function_runner/function_runner.h"
#include "model/components/type_checking/checked_component.h"
#include "model/components/type_checking/type_checker.h"
#include "model/components/types/definition_configs.h"
#include "model/components/types/evaluated_definition.h"
#include "model/config/config_metadata.h"
#include "model/config/module_config.h"
#include "model/config/udf_config.h"
#include "model/modules/module_model.h"
#include "model/source_packages/types.h"

namespace quorva::application {

class Application;

using EnvironmentVariables = std::map<common::env_vars::EnvVarName, common::env_vars::EnvVarValue>;
using ComponentDefinitionPackages =
    std::map<common::components::ComponentDefinitionPath, model::source_packages::SourcePackage>;

// Everything the later steps of a push need from its evaluation. Owned by the caller.
struct EvaluatedPushContents {
  // The checked instance tree from the root component down.
  model::components::CheckedComponent app;
  std::vector<common::auth::AuthInfo> app_auth;
  // The app's complete function modules: the changed ones as pushed, then the restored unchanged
  // ones.
  std::vector<model::config::ModuleConfig> app_modules;
  std::optional<model::source_packages::ExternalDepsPackageId> external_deps_id;
  // Root first (the empty path), then each component definition.
  ComponentDefinitionPackages component_definition_packages;
  // Every evaluated definition, the root's included.
  model::components::EvaluatedComponentDefinitions analysis;
  // The deployment's variables as the evaluation read them; the finish step compares them with
  // the current ones.
  EnvironmentVariables environment_variables;
};

// The inputs of one single-step apply; each attempt takes a fresh copy.
struct ApplyConfigArgs {
  model::config::ConfigFile config_file;
  std::vector<model::config::ModuleConfig> modules;
  // Kept apart from `modules`: it is evaluated, not installed as a function module.
  std::optional<model::config::ModuleConfig> auth_module;
  model::config::UdfConfig udf_config;
  model::source_packages::SourcePackage source_package;
  model::modules::AnalyzeResults analyze_results;
  // The text of a `_schemas` document id prepared and validated for this push.
  std::optional<std::string> schema_id;
};

// What a single-step apply stored, and the schema in force afterwards (none without one).
struct ConfigMetadataAndSchema {
  model::config::ConfigMetadata config_metadata;
  std::optional<common::schemas::DatabaseSchema> schema;
};

// Runs a parent definition's initializer for one of its child components, in the application's
// function runner. Holds copies of the pushed definition modules of the non-root definitions and
// of every evaluated definition record; lives as long as one type check.
class ApplicationInitializerEvaluator final : public model::components::InitializerEvaluator {
 public:
  // Fails (internal) when two component definitions share a path.
  static std::shared_ptr<ApplicationInitializerEvaluator> create(
      const Application& application,
      const std::vector<model::components::ComponentDefinitionConfig>& component_definitions,
      function_runner::EvaluatedDefinitions evaluated_definitions);

  // The child's arguments, or the runner's error unchanged; an unpushed `parent` fails (internal)
  // with "Missing component definition for {}", the path in its debug form.
  runtime::Future<model::components::ResourceArgs> evaluate(
      common::components::ComponentDefinitionPath parent,
      model::components::ResourceArgs parent_args,
      common::components::ComponentName child) override;

 private:
  ApplicationInitializerEvaluator(
      std::shared_ptr<application_function_runner::ApplicationFunctionRunner> runner,
      std::map<common::components::ComponentDefinitionPath, model::config::ModuleConfig>
          component_definitions,
      std::shared_ptr<const function_runner::EvaluatedDefinitions> evaluated_definitions)
      : runner_(std::move(runner)),
        component_definitions_(std::move(component_definitions)),
        evaluated_definitions_(std::move(evaluated_definitions)) {}

  std::shared_ptr<application_function_runner::ApplicationFunctionRunner> runner_;
  std::map<common::components::ComponentDefinitionPath, model::config::ModuleConfig>
      component_definitions_;
  std::shared_ptr<const function_runner::EvaluatedDefinitions> evaluated_definitions_;
};

}  // namespace quorva::application
