// g++ 12 misreads the coroutine frames of asio awaitables as mismatched allocations.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// What a push learns from its modules: the function runtime settings it runs with, the analysis
// of its modules within the module limits, and the auth providers its auth config module (or
// its config file) gives; and the evaluation of the deployed auth config module again when the
// variables or canonical URLs it may read change between pushes.
#include <fmt/format.h>

#include <utility>

#include "application/application.h"
#include "application/deploy_config/environment.h"
#include "common/knobs/knobs.h"
#include "common/tracing/span.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "model/auth/auth.h"
#include "model/config/module_loader.h"
#include "model/config/udf_config.h"
#include "model/modules/module_model.h"

namespace quorva::application {

namespace {

constexpr std::string_view kAuthConfigPath = "auth.config.js";

}  // namespace

runtime::Future<model::config::UdfConfig> Application::generate_udf_config(
    Identity identity, semver::Version server_version) const {
  auto span = common::tracing::Span::enter_with_local_parent(
      "application::Application::generate_udf_config");
  std::optional<model::config::UdfConfig> stored;
  {
    database::Transaction tx = co_await begin(std::move(identity));
    model::config::UdfConfigModel configs(tx, value::TableNamespace::global());
    auto row = co_await configs.get();
    if (row.has_value()) stored = (*row)->value();
  }
  // The same library version keeps the seed and time that its modules were imported with.
  if (stored.has_value() && stored->server_version == server_version) {
    co_return model::config::UdfConfig{std::move(server_version), stored->import_phase_rng_seed,
                                       stored->import_phase_unix_timestamp};
  }
  model::config::UdfConfig config;
  config.server_version = std::move(server_version);
  runtime_->rng()->fill_bytes(config.import_phase_rng_seed);
  std::optional<runtime::UnixTimestamp> now =
      runtime::UnixTimestamp::from_system_time(runtime_->system_time());
  if (!now.has_value()) throw errors::Error("Failed to compute unix timestamp");
  config.import_phase_unix_timestamp = *now;
  co_return config;
}

runtime::Future<function_runner::AnalyzedModules> Application::analyze_modules(
    model::config::UdfConfig udf_config, std::vector<model::config::ModuleConfig> modules,
    model::source_packages::SourcePackage source_package,
    function_runner::EnvironmentVariables environment_variables,
    function_runner::EnvironmentVariables system_env_var_overrides) const {
  auto span =
      common::tracing::Span::enter_with_local_parent("application::Application::analyze_modules");
  size_t dependencies = 0;
  for (const model::config::ModuleConfig& m : modules) {
    if (m.path.is_deps()) ++dependencies;
  }
  const size_t total = modules.size();
  const size_t function_files = total - dependencies;
  const size_t max_user_modules = common::knobs::MAX_USER_MODULES.get();
  if (function_files > max_user_modules) {
    throw errors::into_error(errors::ErrorMetadata::bad_request(
        "InvalidModules", fmt::format("Too many function files ({} > maximum {}) in \"quorva/\".",
                                      function_files, max_user_modules)));
  }
  if (total > 2 * max_user_modules) {
    throw errors::Error(fmt::format(
        "Too many dependencies modules! Dependencies: {}, Total modules: {}", dependencies, total));
  }
  function_runner::AnalyzeResult analyzed =
      co_await analyze(std::move(udf_config), std::move(modules), std::move(source_package),
                       std::move(environment_variables), std::move(system_env_var_overrides));
  if (auto* thrown = std::get_if<errors::JsError>(&analyzed)) {
    std::string text = thrown->to_string();
    throw errors::Error(std::move(*thrown))
        .context(errors::ErrorMetadata::bad_request(
            "InvalidModules",
            fmt::format("Loading the pushed modules encountered the following\n    error:\n{}",
                        text)));
  }
  co_return std::get<function_runner::AnalyzedModules>(std::move(analyzed));
}

runtime::Future<
    std::pair<function_runner::AnalyzedModules, std::optional<model::config::ModuleConfig>>>
Application::analyze_modules_with_auth_config(
    model::config::UdfConfig udf_config, std::vector<model::config::ModuleConfig> modules,
    model::source_packages::SourcePackage source_package,
    function_runner::EnvironmentVariables environment_variables,
    function_runner::EnvironmentVariables system_env_var_overrides) const {
  const sync_types::CanonicalizedModulePath auth_path =
      sync_types::CanonicalizedModulePath::from_str(kAuthConfigPath);
  std::optional<model::config::ModuleConfig> auth_config_module;
  std::vector<model::config::ModuleConfig> rest;
  rest.reserve(modules.size());
  for (model::config::ModuleConfig& m : modules) {
    if (m.path.canonicalize() == auth_path) {
      if (!auth_config_module.has_value()) auth_config_module = std::move(m);
      continue;
    }
    rest.push_back(std::move(m));
  }
  // The auth config is evaluated on its own later: it is neither run here nor counted.
  function_runner::AnalyzedModules analyzed = co_await analyze_modules(
      std::move(udf_config), std::move(rest), std::move(source_package),
      std::move(environment_variables), std::move(system_env_var_overrides));
  if (auth_config_module.has_value()) {
    analyzed.insert_or_assign(auth_path, model::modules::AnalyzedModule{});
  }
  co_return std::make_pair(std::move(analyzed), std::move(auth_config_module));
}

runtime::Future<std::vector<common::auth::AuthInfo>> Application::get_evaluated_auth_config(
    std::shared_ptr<application_function_runner::ApplicationFunctionRunner> runner,
    function_runner::EnvironmentVariables environment_variables,
    function_runner::EnvironmentVariables system_env_var_overrides,
    std::optional<model::config::ModuleConfig> auth_config_module,
    const model::config::ConfigFile& config_file) {
  if (!auth_config_module.has_value()) {
    std::vector<common::auth::AuthInfo> providers;
    if (config_file.auth_info.has_value()) {
      providers.reserve(config_file.auth_info->size());
      for (const common::auth::SerializedAuthInfo& s : *config_file.auth_info) {
        providers.push_back(common::auth::AuthInfo::from_serialized(s));
      }
    }
    co_return providers;
  }
  if (config_file.auth_info.has_value()) {
    throw errors::into_error(errors::ErrorMetadata::bad_request(
        "InvalidAuthConfig",
        "Cannot set auth config in both auth config file and `quorva.json`, remove it from "
        "`quorva.json`"));
  }
  if (auth_config_module->environment == common::functions::ModuleEnvironment::Node) {
    throw errors::Error("auth config file can't be analyzed in Node.js!");
  }
  function_runner::EnvironmentVariables environment = deploy_config::compose_environment(
      runner->system_env_vars(), std::move(system_env_var_overrides),
      std::move(environment_variables));
  common::auth::AuthConfig evaluated = co_await runner->evaluate_auth_config(
      auth_config_module->source.str(), std::move(auth_config_module->source_map),
      std::move(environment), "The pushed auth config is invalid");
  co_return std::move(evaluated.providers);
}

runtime::Future<void> Application::reevaluate_existing_auth_config(
    database::Transaction& tx) const {
  auto span = common::tracing::Span::enter_with_local_parent(
      "application::Application::reevaluate_existing_auth_config");
  const sync_types::CanonicalizedModulePath path =
      sync_types::CanonicalizedModulePath::from_str(kAuthConfigPath);
  const common::components::ComponentId root = common::components::ComponentId::root();
  std::optional<model::modules::ModuleMetadataPtr> metadata =
      co_await model::modules::ModuleModel(tx).get_metadata(root, path);
  if (!metadata.has_value()) co_return;

  model::config::UncachedModuleLoader loader(application_storage_.modules);
  std::optional<model::config::FullModuleSourcePtr> source =
      co_await loader.get_module(tx, root, path);
  if (!source.has_value()) throw errors::Error("Module has metadata but no source");

  deploy_config::DeploymentEnvironment deployment =
      co_await deploy_config::read_deployment_environment(tx);
  function_runner::EnvironmentVariables environment = deploy_config::compose_environment(
      runner_->system_env_vars(), std::move(deployment.system_env_var_overrides),
      std::move(deployment.environment_variables));
  common::auth::AuthConfig evaluated = co_await runner_->evaluate_auth_config(
      (*source)->source.str(), (*source)->source_map, std::move(environment),
      "This change would make the auth config invalid");
  // What changed is the caller's to report, not this check's.
  (void)co_await model::auth::AuthInfoModel(tx).put(std::move(evaluated.providers));
}

}  // namespace quorva::application
