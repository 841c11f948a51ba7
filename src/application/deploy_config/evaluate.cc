// g++ 12 misreads the coroutine frames of asio awaitables as mismatched allocations.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Push evaluation: a pushed project turned into its uploaded packages, analysed modules, auth
// providers, schemas, evaluated component definitions and checked component tree, with nothing
// written but the package objects (and a newly built dependency package's record).
#include <fmt/format.h>

#include <utility>

#include "application/application.h"
#include "application/deploy_config/push_types.h"
#include "errors/error_chain.h"
#include "model/canonical_urls/canonical_urls.h"
#include "model/environment_variables/environment_variables.h"
#include "udf/environment.h"

namespace quorva::application {

namespace cc = common::components;
namespace mc = model::components;

runtime::Future<DeploymentEnvironment> read_deployment_environment(database::Transaction& tx) {
  DeploymentEnvironment out;
  out.environment_variables =
      co_await model::environment_variables::EnvironmentVariablesModel(tx).get_all();
  model::canonical_urls::CanonicalUrlMap canonical =
      co_await model::canonical_urls::CanonicalUrlsModel(tx).get_canonical_urls();
  std::map<common::http::RequestDestination, std::string> urls;
  for (auto& [destination, row] : canonical) urls.emplace(destination, row->url);
  out.system_env_var_overrides = udf::parse_system_env_var_overrides(std::move(urls));
  co_return out;
}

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

}  // namespace quorva::application
