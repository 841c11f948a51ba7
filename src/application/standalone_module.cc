// g++ 12 misreads the coroutine frames of asio awaitables as mismatched allocations.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// One-off runs of a query module that is not deployed (the dashboard's test runner).
//
// Everything the run writes (the module row, its package record, default function settings) goes
// into one transaction that the query then reads through and that is never committed, so
// concurrent runs, even of modules with the same path, never see each other or disturb the
// deployed code. The package archive is uploaded before that transaction begins and stays in
// module storage unreferenced.
#include <fmt/format.h>

#include <utility>

#include "application/application.h"
#include "application/application_function_runner/run_checks.h"
#include "application/deploy_config/environment.h"
#include "common/errors/js_error.h"
#include "common/tracing/span.h"
#include "database/bootstrap_model/components.h"
#include "database/bootstrap_model/system_metadata.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "model/config/udf_config.h"
#include "model/modules/module_model.h"
#include "model/source_packages/source_packages.h"

namespace quorva::application {

namespace {

using common::functions::UdfType;

errors::Error invalid_test_query(std::string_view message) {
  return errors::into_error(
      errors::ErrorMetadata::bad_request("InvalidTestQuery", std::string(message)));
}

// The refusal of a default export that is not a query.
errors::Error unsupported_test_query(UdfType kind) {
  std::string_view what;
  switch (kind) {
    case UdfType::Mutation:
      what = "Mutations";
      break;
    case UdfType::Action:
      what = "Actions";
      break;
    case UdfType::HttpAction:
      what = "HTTP actions";
      break;
    case UdfType::Query:
      what = "Queries";
      break;
  }
  return errors::into_error(errors::ErrorMetadata::bad_request(
      "UnsupportedTestQuery", fmt::format("{} are not supported in the REPL yet.", what)));
}

// The settings a component without stored ones runs with: a server version newer than any
// release, a fresh import-phase seed and the current time.
model::config::UdfConfig default_udf_config(runtime::Runtime& rt) {
  model::config::UdfConfig config{semver::Version::parse("1000.0.0"), {}, rt.unix_timestamp()};
  rt.rng()->fill_bytes(config.import_phase_rng_seed);
  return config;
}

}  // namespace

runtime::Future<api::FunctionOutcome> Application::execute_standalone_module(
    common::execution_context::RequestId request_id, model::config::ModuleConfig module,
    sync_types::SerializedArgs args, Identity identity, FunctionCaller caller,
    common::components::ComponentId component) const {
  auto span = common::tracing::Span::enter_with_local_parent(
      "application::Application<_>::execute_standalone_module");
  // Checked before anything is uploaded, with the errors that storing and running the module
  // would give: no other identity may leave package objects in module storage, and a system path
  // would otherwise be evaluated as a system module by the analysis.
  if (!application_function_runner::is_system_or_admin(identity)) {
    throw errors::into_error(
        database::bootstrap_model::unauthorized_error("query_without_caching"));
  }
  if (module.path.is_system()) throw errors::Error("You cannot push a function under '_system/'");

  bool redact = false;
  {
    Identity for_begin = identity;
    database::Transaction tx = co_await begin(std::move(for_begin));
    Identity for_policy = identity;
    redact = co_await log_visibility_->should_redact_logs_and_error(tx, std::move(for_policy),
                                                                    caller.allowed_visibility());
    // A component that does not exist is refused here, before anything is uploaded, with the
    // lookup's own "component {} missing".
    (void)database::bootstrap_model::BootstrapComponentsModel(tx).must_component_path(component);
    // Only read: dropped uncommitted.
  }

  std::vector<model::config::ModuleConfig> to_upload{module};
  std::optional<std::pair<model::source_packages::ExternalDepsPackageId,
                          model::external_packages::ExternalDepsPackage>>
      no_external_package;
  std::optional<model::source_packages::NodeVersion> no_node_version;
  model::source_packages::SourcePackage source_package =
      co_await upload_package(to_upload, std::move(no_external_package), no_node_version);

  Identity for_begin = identity;
  database::Transaction tx = co_await begin(std::move(for_begin));
  const value::TableNamespace ns = model::modules::component_namespace(component);

  // A child component's modules see neither the deployment's variables nor its URLs.
  function_runner::EnvironmentVariables environment_variables;
  function_runner::EnvironmentVariables system_env_var_overrides;
  if (component.is_root()) {
    deploy_config::DeploymentEnvironment deployment =
        co_await deploy_config::read_deployment_environment(tx);
    environment_variables = std::move(deployment.environment_variables);
    system_env_var_overrides = std::move(deployment.system_env_var_overrides);
  }

  std::optional<model::config::UdfConfig> udf_config;
  {
    model::config::UdfConfigModel configs(tx, ns);
    auto stored = co_await configs.get();
    if (stored.has_value()) {
      udf_config = (*stored)->value();
    } else {
      udf_config = default_udf_config(*runtime_);
      model::config::UdfConfig to_store = *udf_config;
      (void)co_await configs.set(std::move(to_store));
    }
  }

  std::vector<model::config::ModuleConfig> to_analyze{module};
  model::source_packages::SourcePackage for_analysis = source_package;
  function_runner::AnalyzeResult analyzed =
      co_await analyze(*udf_config, std::move(to_analyze), std::move(for_analysis),
                       std::move(environment_variables), std::move(system_env_var_overrides));
  if (auto* thrown = std::get_if<errors::JsError>(&analyzed)) {
    std::string text = thrown->to_string();
    throw errors::Error(std::move(*thrown))
        .context(errors::ErrorMetadata::bad_request(
            "InvalidModules", fmt::format("Could not analyze the given module:\n{}", text)));
  }

  sync_types::CanonicalizedModulePath path = module.path.canonicalize();
  auto& modules = std::get<function_runner::AnalyzedModules>(analyzed);
  auto found = modules.find(path);
  if (found == modules.end()) throw errors::Error("Unexpectedly missing analyze result");
  model::modules::AnalyzedModule analysis = found->second;

  std::optional<UdfType> default_kind;
  for (const model::modules::AnalyzedFunction& function : *analysis.functions) {
    if (!function.name().is_default_export()) {
      throw invalid_test_query("Only `export default` is supported.");
    }
    default_kind = function.udf_type();
  }
  if (!default_kind.has_value())
    throw invalid_test_query("Default export is not a Quorva function.");

  const model::source_packages::SourcePackageId package_id =
      co_await model::source_packages::SourcePackageModel(tx, ns).put(source_package);
  {
    sync_types::CanonicalizedModulePath row_path = path;
    model::modules::ModuleSource source = module.source;
    std::optional<model::modules::AnalyzedModule> row_analysis = std::move(analysis);
    co_await model::modules::ModuleModel(tx).put(component, std::move(row_path), std::move(source),
                                                 package_id, module.source_map,
                                                 std::move(row_analysis), module.environment);
  }

  CanonicalizedComponentFunctionPath function_path{
      database::bootstrap_model::BootstrapComponentsModel(tx).must_component_path(component),
      sync_types::CanonicalizedUdfPath(path, sync_types::FunctionName::default_export())};

  if (*default_kind != UdfType::Query) throw unsupported_test_query(*default_kind);

  RequestContext request{request_id, {}};
  udf::UdfOutcome outcome = co_await runner_->run_query_without_caching(
      std::move(request), std::move(tx), std::move(function_path), std::move(args),
      std::move(caller));

  RedactedLogLines log_lines = RedactedLogLines::from_log_lines(outcome.log_lines, redact);
  if (auto* thrown = std::get_if<errors::JsError>(&outcome.result)) {
    co_return api::FunctionError{RedactedJsError(std::move(*thrown), redact, request_id),
                                 std::move(log_lines)};
  }
  co_return api::FunctionReturn{std::get<udf::PackedResult>(outcome.result).try_into_value_body(),
                                std::move(log_lines)};
}

}  // namespace quorva::application
