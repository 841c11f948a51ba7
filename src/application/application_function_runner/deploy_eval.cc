// Deploy-time evaluation: the analysis of pushed modules in both runtimes, the check of their
// cron jobs, and the evaluations and dependency builds that the runner hands to the function
// runner and the Node executor unchanged.
#include <fmt/format.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <exception>
#include <utility>

#include "application/application_function_runner/application_function_runner.h"
#include "common/runtime/join_both.h"
#include "common/tracing/span.h"
#include "database/usage_stats.h"
#include "model/external_packages/external_packages.h"

namespace quorva::application::application_function_runner {

using common::functions::ModuleEnvironment;
using common::tracing::Span;
using function_runner::AnalyzedModules;
using function_runner::AnalyzeResult;
using function_runner::ModuleConfigs;

namespace {

// Signed download URLs handed to the Node executor for analysis stay valid this long.
constexpr runtime::Duration kAnalyzeUrlLifetime = std::chrono::seconds(60);

// Modules whose analysis needs the embedded runtime.
constexpr std::string_view kIsolateOnlyModules[] = {"schema.js", "crons.js", "http.js"};

// What a wait ended with: its value or its failure.
template <typename T>
struct Settled {
  std::optional<T> value;
  std::exception_ptr error;
};
template <typename T>
runtime::Future<Settled<T>> settle(runtime::Future<T> f) {
  Settled<T> out;
  try {
    T value = co_await std::move(f);
    out.value.emplace(std::move(value));
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}

runtime::Future<std::optional<std::string>> maybe_signed_url(
    std::shared_ptr<storage::Storage> storage, std::optional<storage::ObjectKey> key) {
  if (!key) co_return std::nullopt;
  auto signing = storage->signed_url(std::move(*key), kAnalyzeUrlLifetime);
  std::string url = co_await std::move(signing);
  co_return url;
}

const model::modules::AnalyzedFunction* find_function(const model::modules::AnalyzedModule& m,
                                                      const sync_types::FunctionName& name) {
  for (const auto& f : m.functions.get()) {
    if (f.name() == name) return &f;
  }
  return nullptr;
}

}  // namespace

runtime::Future<AnalyzeResult> ApplicationFunctionRunner::analyze(
    model::config::UdfConfig udf_config, std::vector<model::config::ModuleConfig> modules,
    model::source_packages::SourcePackage source_package, EnvironmentVariables user_env_vars,
    EnvironmentVariables extra_env_vars) {
  auto span = Span::enter_with_local_parent(
      "application::application_function_runner::ApplicationFunctionRunner<_>::analyze::{{"
      "closure}}");
  // The system's variables, then the deployment's, then the overrides: later ones win.
  EnvironmentVariables env = system_env_vars_;
  for (auto& [name, value] : user_env_vars) env.insert_or_assign(name, std::move(value));
  for (auto& [name, value] : extra_env_vars) env.insert_or_assign(name, std::move(value));

  ModuleConfigs isolate_modules;
  ModuleConfigs node_modules;
  for (model::config::ModuleConfig& m : modules) {
    sync_types::CanonicalizedModulePath path = m.path.canonicalize();
    ModuleConfigs& target =
        m.environment == ModuleEnvironment::Node ? node_modules : isolate_modules;
    target.insert_or_assign(std::move(path), std::move(m));
  }

  // Every piece is named before the wait: g++ 12 mishandles temporaries of an expression that
  // also holds a co_await.
  runtime::Future<AnalyzeResult> isolate_analysis = isolate_functions_.function_runner()->analyze(
      std::move(udf_config), std::move(isolate_modules), env);
  runtime::Future<node_executor::NodeAnalyzeResult> node_analysis =
      analyze_node_modules(std::move(node_modules), std::move(source_package), env);
  // Both halves run to their end whatever the other does, so which result wins does not depend
  // on which finished first: the isolate's failure, then its JavaScript error (the pushed code's
  // own fault), then the Node side's failure.
  auto both_done =
      runtime::try_join_both(settle(std::move(isolate_analysis)), settle(std::move(node_analysis)));
  auto [isolate, node] = co_await std::move(both_done);

  if (isolate.error) std::rethrow_exception(isolate.error);
  if (auto* js = std::get_if<errors::JsError>(&*isolate.value)) {
    co_return AnalyzeResult(std::move(*js));
  }
  if (node.error) std::rethrow_exception(node.error);
  if (auto* js = std::get_if<errors::JsError>(&*node.value)) {
    co_return AnalyzeResult(std::move(*js));
  }
  AnalyzedModules result = std::move(std::get<AnalyzedModules>(*isolate.value));
  for (auto& [path, module] : std::get<node_executor::NodeAnalyzedModules>(*node.value)) {
    if (!result.emplace(path, std::move(module)).second) {
      throw errors::Error("actions.analyze returned isolate modules");
    }
  }
  // A bad cron job is the pushed code's fault but fails the push as an error that carries it.
  if (std::optional<errors::JsError> bad_cron = validate_cron_jobs(result)) {
    throw errors::Error(std::move(*bad_cron));
  }
  co_return AnalyzeResult(std::move(result));
}

runtime::Future<node_executor::NodeAnalyzeResult> ApplicationFunctionRunner::analyze_node_modules(
    function_runner::ModuleConfigs modules, model::source_packages::SourcePackage source_package,
    EnvironmentVariables environment_variables) {
  if (modules.empty()) co_return node_executor::NodeAnalyzedModules{};
  for (std::string_view name : kIsolateOnlyModules) {
    if (modules.contains(sync_types::CanonicalizedModulePath::from_str(name))) {
      throw errors::Error(fmt::format("{} can't be analyzed in Node.js!", name));
    }
  }
  node_executor::SourceMaps source_maps;
  for (const auto& [path, module] : modules) {
    if (module.source_map) source_maps.emplace(path, *module.source_map);
  }

  std::optional<node_executor::Package> external_deps;
  if (source_package.external_deps_package_id) {
    auto begin = database_.begin_with_usage(common::identity::Identity::system(),
                                            database::UsageStatsTracker::make());
    database::Transaction tx = co_await std::move(begin);
    model::external_packages::ExternalPackagesModel packages(tx);
    auto get = packages.get(*source_package.external_deps_package_id);
    model::external_packages::ExternalDepsPackagePtr package = co_await std::move(get);
    external_deps.emplace(node_executor::Package{"", (*package)->storage_key, (*package)->sha256});
  }
  std::optional<storage::ObjectKey> external_deps_key;
  if (external_deps) external_deps_key = external_deps->key;
  auto source_url_made =
      modules_storage_->signed_url(source_package.storage_key, kAnalyzeUrlLifetime);
  auto deps_url_made = maybe_signed_url(modules_storage_, std::move(external_deps_key));
  auto urls = runtime::try_join_both(std::move(source_url_made), std::move(deps_url_made));
  auto [source_url, external_deps_url] = co_await std::move(urls);
  if (external_deps) external_deps->uri = std::move(*external_deps_url);

  node_executor::AnalyzeRequest request{
      node_executor::SourcePackage{
          node_executor::Package{std::move(source_url), source_package.storage_key,
                                 source_package.sha256},
          std::move(external_deps)},
      std::move(environment_variables)};
  auto analysis = node_actions_->analyze(std::move(request), std::move(source_maps));
  node_executor::NodeAnalyzeResult result = co_await std::move(analysis);
  co_return result;
}

std::optional<errors::JsError> ApplicationFunctionRunner::validate_cron_jobs(
    const AnalyzedModules& modules) const {
  auto span = Span::enter_with_local_parent(
      "application::application_function_runner::ApplicationFunctionRunner<_>::validate_cron_"
      "jobs");
  for (const auto& [module_path, module] : modules) {
    if (!module.cron_specs) continue;
    for (const auto& [identifier, spec] : module.cron_specs->get()) {
      const std::string path = spec.udf_path.to_string();
      const model::modules::AnalyzedFunction* function = nullptr;
      if (auto it = modules.find(spec.udf_path.module()); it != modules.end()) {
        function = find_function(it->second, spec.udf_path.function_name());
      }
      if (!function) {
        return errors::JsError(
            fmt::format("The cron job '{}' schedules a function that does not exist: {}",
                        identifier.as_str(), path));
      }
      switch (function->udf_type()) {
        case UdfType::Query:
          return errors::JsError(fmt::format(
              "The cron job '{}' schedules a query function, only actions and mutations can be "
              "scheduled: {}",
              identifier.as_str(), path));
        case UdfType::HttpAction:
          return errors::JsError(fmt::format(
              "The cron job '{}' schedules an HTTP action, only actions and mutations can be "
              "scheduled: {}",
              identifier.as_str(), path));
        case UdfType::Mutation:
        case UdfType::Action:
          break;
      }
    }
  }
  return std::nullopt;
}

runtime::Future<function_runner::ComponentArguments>
ApplicationFunctionRunner::evaluate_component_initializer(
    std::shared_ptr<const function_runner::EvaluatedDefinitions> evaluated_definitions,
    common::components::ComponentDefinitionPath path, model::config::ModuleConfig definition,
    function_runner::ComponentArguments args, common::components::ComponentName name) {
  auto span = Span::enter_with_local_parent(
      "application::application_function_runner::ApplicationFunctionRunner<_>::evaluate_"
      "component_initializer::{{closure}}");
  auto evaluation = isolate_functions_.function_runner()->evaluate_component_initializer(
      std::move(evaluated_definitions), std::move(path), std::move(definition), std::move(args),
      std::move(name));
  function_runner::ComponentArguments out = co_await std::move(evaluation);
  co_return out;
}

runtime::Future<common::schemas::DatabaseSchema> ApplicationFunctionRunner::evaluate_schema(
    std::string schema_bundle, std::optional<std::string> source_map,
    std::array<uint8_t, 32> rng_seed, runtime::UnixTimestamp unix_timestamp) {
  auto span = Span::enter_with_local_parent(
      "application::application_function_runner::ApplicationFunctionRunner<_>::evaluate_schema::{"
      "{closure}}");
  auto evaluation = isolate_functions_.function_runner()->evaluate_schema(
      std::move(schema_bundle), std::move(source_map), rng_seed, unix_timestamp);
  common::schemas::DatabaseSchema schema = co_await std::move(evaluation);
  co_return schema;
}

runtime::Future<function_runner::EvaluatedDefinitions>
ApplicationFunctionRunner::evaluate_app_definitions(
    model::config::ModuleConfig app_definition,
    std::map<common::components::ComponentDefinitionPath, model::config::ModuleConfig>
        component_definitions,
    function_runner::DependencyGraph dependency_graph,
    EnvironmentVariables user_environment_variables,
    EnvironmentVariables system_environment_variables) {
  auto span = Span::enter_with_local_parent(
      "application::application_function_runner::ApplicationFunctionRunner<_>::evaluate_app_"
      "definitions::{{closure}}");
  auto evaluation = isolate_functions_.function_runner()->evaluate_app_definitions(
      std::move(app_definition), std::move(component_definitions), std::move(dependency_graph),
      std::move(user_environment_variables), std::move(system_environment_variables));
  function_runner::EvaluatedDefinitions out = co_await std::move(evaluation);
  co_return out;
}

// No span of its own: it runs inside the caller's.
runtime::Future<common::auth::AuthConfig> ApplicationFunctionRunner::evaluate_auth_config(
    std::string auth_config_bundle, std::optional<std::string> source_map,
    EnvironmentVariables environment_variables, std::string explanation) {
  return isolate_functions_.function_runner()->evaluate_auth_config(
      std::move(auth_config_bundle), std::move(source_map), std::move(environment_variables),
      std::move(explanation));
}

runtime::Future<node_executor::BuildDepsResult> ApplicationFunctionRunner::build_deps(
    std::vector<common::functions::NodeDependency> dependencies) {
  auto span = Span::enter_with_local_parent(
      "application::application_function_runner::ApplicationFunctionRunner<_>::build_deps::{{"
      "closure}}");
  // The build may take up to this long; the URL must outlive it whatever the knobs say.
  auto upload = modules_storage_->presigned_upload_url(kBuildDepsTimeout);
  auto [key, upload_url] = co_await std::move(upload);
  node_executor::BuildDepsRequest request{dependencies, std::move(upload_url)};
  auto build = node_actions_->build_deps(std::move(request));
  node_executor::NodeBuildDepsResult built = co_await std::move(build);
  if (auto* js = std::get_if<errors::JsError>(&built)) {
    co_return node_executor::BuildDepsResult(std::move(*js));
  }
  auto& package = std::get<node_executor::BuiltDepsPackage>(built);
  node_executor::BuildDepsResult result(node_executor::BuiltDependencies{
      std::move(key), package.sha256, package.package_size, std::move(dependencies)});
  co_return result;
}

}  // namespace quorva::application::application_function_runner
