// g++ 12 misreads the coroutine frames of asio awaitables as mismatched allocations.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Push evaluation: a pushed project turned into its uploaded packages, analysed modules, auth
// providers, schemas, evaluated component definitions and checked component tree, with nothing
// written but the package objects (and a newly built dependency package's record).
#include <fmt/format.h>

#include <utility>

#include "application/application.h"
#include "application/deploy_config/environment.h"
#include "application/deploy_config/push_types.h"
#include "application/deploy_config/types.h"
#include "common/errors/js_error.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"

namespace quorva::application {

namespace cc = common::components;
namespace mc = model::components;

std::shared_ptr<ApplicationInitializerEvaluator> ApplicationInitializerEvaluator::create(
    const Application& application,
    const std::vector<mc::ComponentDefinitionConfig>& component_definitions,
    function_runner::EvaluatedDefinitions evaluated_definitions) {
  std::map<cc::ComponentDefinitionPath, model::config::ModuleConfig> modules;
  for (const mc::ComponentDefinitionConfig& component_definition : component_definitions) {
    if (!modules.emplace(component_definition.definition_path, component_definition.definition)
             .second) {
      throw errors::Error(
          "Condition failed: "
          "`component_definitions.insert(component_definition.definition_path.clone(),\n"
          "component_definition.definition.clone(),).is_none()`");
    }
  }
  return std::shared_ptr<ApplicationInitializerEvaluator>(new ApplicationInitializerEvaluator(
      application.runner(), std::move(modules),
      std::make_shared<const function_runner::EvaluatedDefinitions>(
          std::move(evaluated_definitions))));
}

runtime::Future<mc::ResourceArgs> ApplicationInitializerEvaluator::evaluate(
    cc::ComponentDefinitionPath parent, mc::ResourceArgs parent_args, cc::ComponentName child) {
  auto module = component_definitions_.find(parent);
  if (module == component_definitions_.end()) {
    throw errors::Error(fmt::format("Missing component definition for {}", parent.debug_string()));
  }
  model::config::ModuleConfig definition = module->second;
  co_return co_await runner_->evaluate_component_initializer(
      evaluated_definitions_, std::move(parent), std::move(definition), std::move(parent_args),
      std::move(child));
}

namespace {

// The component definitions' analyses, schemas and metadata, assembled into the evaluated
// definitions of the push, the root's included.
runtime::Future<mc::EvaluatedComponentDefinitions> evaluate_components(
    const Application& application, const deploy_config::ProjectConfig& config,
    const ComponentDefinitionPackages& packages, const model::config::UdfConfig& app_udf_config,
    model::modules::AnalyzeResults app_analysis, const EnvironmentVariables& environment_variables,
    const EnvironmentVariables& system_env_var_overrides) {
  std::optional<common::schemas::DatabaseSchema> app_schema;
  if (config.app_definition.schema) {
    app_schema = co_await application.evaluate_schema(*config.app_definition.schema);
  }

  std::map<cc::ComponentDefinitionPath, model::config::UdfConfig> udf_configs;
  std::map<cc::ComponentDefinitionPath, model::modules::AnalyzeResults> analyses;
  std::map<cc::ComponentDefinitionPath, common::schemas::DatabaseSchema> schemas;
  for (const mc::ComponentDefinitionConfig& component : config.component_definitions) {
    model::config::UdfConfig udf_config = app_udf_config;
    udf_config.server_version = component.udf_server_version;
    udf_configs.insert_or_assign(component.definition_path, udf_config);
    auto package = packages.find(component.definition_path);
    if (package == packages.end()) throw errors::Error("No package for component?");
    // A component's modules see only the runner's own variables.
    model::modules::AnalyzeResults analysis = co_await application.analyze_modules(
        udf_config, component.functions, package->second, {}, {});
    if (!analyses.emplace(component.definition_path, std::move(analysis)).second) {
      throw errors::Error(
          "Condition failed: "
          "`component_analysis_by_def_path.insert(component_def.definition_path.clone(),\n"
          "component_analysis).is_none()`");
    }
    if (component.schema) {
      common::schemas::DatabaseSchema schema =
          co_await application.evaluate_schema_or_user_error(*component.schema);
      if (!schemas.emplace(component.definition_path, std::move(schema)).second) {
        throw errors::Error(
            "Condition failed: "
            "`component_schema_by_def_path.insert(component_def.definition_path.clone(),\n"
            "schema).is_none()`");
      }
    }
  }

  function_runner::EvaluatedDefinitions metadata;
  if (config.app_definition.definition) {
    function_runner::DependencyGraph dependency_graph;
    for (const cc::ComponentDefinitionPath& d : config.app_definition.dependencies) {
      dependency_graph.emplace(cc::ComponentDefinitionPath(), d);
    }
    std::map<cc::ComponentDefinitionPath, model::config::ModuleConfig> definition_modules;
    for (const mc::ComponentDefinitionConfig& component : config.component_definitions) {
      for (const cc::ComponentDefinitionPath& d : component.dependencies) {
        dependency_graph.emplace(component.definition_path, d);
      }
      if (component.definition_path.path().empty()) {
        throw errors::Error("Condition failed: `!component_def.definition_path.is_root()`");
      }
      definition_modules.insert_or_assign(component.definition_path, component.definition);
    }
    // The runner's own variables with the URL overrides over them.
    EnvironmentVariables system_environment = deploy_config::compose_environment(
        application.runner()->system_env_vars(), system_env_var_overrides, {});
    try {
      metadata = co_await application.runner()->evaluate_app_definitions(
          *config.app_definition.definition, std::move(definition_modules),
          std::move(dependency_graph), environment_variables, std::move(system_environment));
    } catch (errors::Error& e) {
      if (const errors::JsError* js = e.find<errors::JsError>()) {
        std::string text = js->display();
        throw std::move(e).context(
            errors::ErrorMetadata::bad_request("InvalidQuorvaConfig", std::move(text)));
      }
      throw;
    }
  } else {
    cc::ComponentDefinitionMetadata root;
    root.path = cc::ComponentDefinitionPath();
    root.definition_type.v = cc::ComponentDefinitionType::App{};
    metadata.emplace(cc::ComponentDefinitionPath(), std::move(root));
  }

  mc::EvaluatedComponentDefinitions analysis;
  for (auto& [path, definition] : metadata) {
    mc::EvaluatedComponentDefinition evaluated;
    evaluated.definition = std::move(definition);
    if (path.path().empty()) {
      evaluated.schema = app_schema;
      evaluated.functions = std::move(app_analysis);
      evaluated.udf_config = app_udf_config;
    } else {
      if (auto schema = schemas.find(path); schema != schemas.end()) {
        evaluated.schema = std::move(schema->second);
      }
      auto functions = analyses.find(path);
      if (functions == analyses.end()) throw errors::Error("Missing analysis for component?");
      evaluated.functions = std::move(functions->second);
      auto udf_config = udf_configs.find(path);
      if (udf_config == udf_configs.end()) {
        throw errors::Error("Missing UDF config for component?");
      }
      evaluated.udf_config = udf_config->second;
    }
    analysis.emplace(path, std::move(evaluated));
  }
  co_return analysis;
}

// The checked tree from the root component down.
runtime::Future<mc::CheckedComponent> typecheck_root(
    const mc::EvaluatedComponentDefinitions& analysis,
    std::shared_ptr<mc::InitializerEvaluator> initializer, bool require_env_vars) {
  auto root = analysis.find(cc::ComponentDefinitionPath());
  if (root == analysis.end()) {
    throw errors::into_error(mc::typecheck_error("Root component definition not found"));
  }
  std::optional<std::string> http_prefix;
  if (root->second.definition.http_prefix) {
    http_prefix = root->second.definition.http_prefix->as_str();
  }
  mc::TypecheckContext typecheck(std::make_shared<const mc::EvaluatedComponentDefinitions>(analysis),
                                 std::move(initializer), require_env_vars);
  co_return co_await typecheck.instantiate(cc::ComponentDefinitionPath(), cc::ComponentPath::root(),
                                           std::move(http_prefix), {}, {});
}

}  // namespace

runtime::Future<EvaluatedPushContents> Application::evaluate_push_contents(
    deploy_config::ProjectConfig config) const {
  UploadedPackages uploaded = co_await upload_packages(config);
  // From here on the app's modules are all of them: the changed ones, then the restored ones.
  std::vector<model::config::ModuleConfig>& app_modules = uploaded.app_modules;
  std::map<cc::ComponentDefinitionPath, model::source_packages::SourcePackage>& packages =
      uploaded.component_definition_packages;
  model::config::UdfConfig udf_config =
      co_await generate_udf_config(Identity::system(), config.app_definition.udf_server_version);
  auto app_package = packages.find(cc::ComponentDefinitionPath());
  if (app_package == packages.end()) {
    throw errors::Error("No package for app?");
  }

  deploy_config::DeploymentEnvironment environment;
  {
    // Only read: dropped without a commit.
    database::Transaction tx = co_await begin(Identity::system());
    environment = co_await deploy_config::read_deployment_environment(tx);
  }
  const EnvironmentVariables& environment_variables = environment.environment_variables;
  const EnvironmentVariables& system_env_var_overrides = environment.system_env_var_overrides;

  auto [app_analysis, auth_module] = co_await analyze_modules_with_auth_config(
      udf_config, app_modules, app_package->second, environment_variables,
      system_env_var_overrides);
  // The project's own providers are handed on only when it has some (a staged push has none).
  model::config::ConfigFile config_file;
  config_file.functions = config.config.functions;
  if (!config.config.auth_info.empty()) {
    std::vector<common::auth::SerializedAuthInfo> serialized;
    for (const common::auth::AuthInfo& info : config.config.auth_info) {
      serialized.push_back(info.to_serialized());
    }
    config_file.auth_info = std::move(serialized);
  }
  std::vector<common::auth::AuthInfo> app_auth = co_await get_evaluated_auth_config(
      runner_, environment_variables, system_env_var_overrides, std::move(auth_module),
      config_file);

  mc::EvaluatedComponentDefinitions analysis = co_await evaluate_components(
      *this, config, packages, udf_config, std::move(app_analysis),
      environment_variables, system_env_var_overrides);
  deploy_config::validate_env_var_declarations(analysis);

  function_runner::EvaluatedDefinitions definitions;
  for (const auto& [path, evaluated] : analysis) definitions.emplace(path, evaluated.definition);
  std::shared_ptr<ApplicationInitializerEvaluator> initializer =
      ApplicationInitializerEvaluator::create(*this, config.component_definitions,
                                              std::move(definitions));
  mc::CheckedComponent app = co_await typecheck_root(analysis, std::move(initializer),
                                                    /*require_env_vars=*/!config.for_codegen);

  co_return EvaluatedPushContents{
      .app = std::move(app),
      .app_auth = std::move(app_auth),
      .app_modules = std::move(app_modules),
      .external_deps_id = std::move(uploaded.external_deps_id),
      .component_definition_packages = std::move(packages),
      .analysis = std::move(analysis),
      .environment_variables = std::move(environment_variables),
  };
}

runtime::Future<mc::SchemaChange> Application::evaluate_push(
    deploy_config::ProjectConfig config) const {
  EvaluatedPushContents contents = co_await evaluate_push_contents(std::move(config));
  co_return co_await handle_schema_change_read_only(contents.app, contents.analysis);
}

}  // namespace quorva::application
