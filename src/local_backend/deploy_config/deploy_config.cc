#include "local_backend/deploy_config/deploy_config.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "application/deploy_config/environment.h"
#include "base/semver/semver.h"
#include "common/http/extract/extract.h"
#include "common/http/http_response_error.h"
#include "common/tracing/span.h"
#include "database/transaction.h"
#include "database/write_source.h"
#include "errors/error_chain.h"
#include "keybroker/operations.h"
#include "local_backend/admin.h"
#include "local_backend/deploy_config2/push_body.h"
#include "model/config/config_model.h"
#include "model/source_packages/source_packages.h"

namespace quorva::local_backend::deploy_config {

namespace http = common::http;
using common::identity::Identity;

namespace {

errors::Error push_failure(errors::Error e) {
  return errors::wrap_error_message(
      std::move(e), [](std::string msg) { return "Hit an error while pushing:\n" + msg; });
}

semver::Version parse_udf_server_version(const std::string& text) {
  try {
    return semver::Version::parse(text);
  } catch (const semver::ParseError&) {
    throw errors::Error(
        errors::ErrorMetadata::bad_request("InvalidVersion", "The function version is invalid"));
  }
}

std::optional<model::source_packages::NodeVersion> parse_node_version(
    const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    return model::source_packages::node_version_from_str(*text);
  } catch (const errors::Error&) {
    throw errors::Error(errors::ErrorMetadata::bad_request(
        "InvalidNodeVersion", fmt::format("The node version `{}` is invalid", *text)));
  }
}

}  // namespace

runtime::Future<std::pair<Identity, application::ConfigMetadataAndSchema>> push_config_handler(
    const application::Application& application,
    model::deployment_audit_log::RequestMetadata request_metadata, ConfigJson config) {
  common::tracing::Span span = common::tracing::Span::enter_with_local_parent(
      "local_backend::deploy_config::push_config_handler");
  std::optional<Identity> checked;
  {
    std::optional<errors::Error> refusal;
    try {
      checked.emplace(co_await application.app_auth()->check_key(std::move(config.admin_key)));
    } catch (const errors::Error& e) {
      refusal.emplace(e);
    }
    if (refusal) {
      refusal->context("bad admin key error");
      throw std::move(*refusal);
    }
  }
  Identity identity = std::move(*checked);
  keybroker::require_operation(identity, keybroker::DeploymentOp::Deploy,
                               application.runtime()->system_time());

  std::vector<model::config::ModuleConfig> modules;
  modules.reserve(config.modules.size());
  for (model::config::ModuleJson& m : config.modules) {
    modules.push_back(model::config::ModuleConfig::try_from(std::move(m)));
  }
  semver::Version udf_server_version = parse_udf_server_version(config.udf_server_version);
  std::optional<model::source_packages::NodeVersion> node_version =
      parse_node_version(config.node_version);

  std::optional<std::pair<model::source_packages::ExternalDepsPackageId,
                          model::external_packages::ExternalDepsPackage>>
      external_deps;
  if (config.node_dependencies && !config.node_dependencies->empty()) {
    std::vector<common::functions::NodeDependency> deps;
    deps.reserve(config.node_dependencies->size());
    for (application::deploy_config::NodeDependencyJson& d : *config.node_dependencies) {
      deps.push_back(common::functions::NodeDependency{std::move(d.name), std::move(d.version)});
    }
    external_deps = co_await application.build_external_node_deps(std::move(deps));
  }
  model::source_packages::PackageSize external_size;
  if (external_deps) external_size = external_deps->second.package_size;

  model::source_packages::SourcePackage source_package =
      co_await application.upload_package(modules, std::move(external_deps), node_version);
  (source_package.package_size + external_size).verify_size();

  model::config::UdfConfig udf_config =
      co_await application.generate_udf_config(identity, std::move(udf_server_version));

  application::deploy_config::DeploymentEnvironment environment;
  {
    // Read only: the transaction is dropped.
    Identity reader = identity;
    database::Transaction tx = co_await application.begin(std::move(reader));
    environment = co_await application::deploy_config::read_deployment_environment(tx);
  }

  auto [analyze_results, auth_module] = co_await application.analyze_modules_with_auth_config(
      udf_config, modules, source_package, std::move(environment.environment_variables),
      std::move(environment.system_env_var_overrides));

  application::ApplyConfigArgs args{
      .config_file = std::move(config.config),
      .modules = std::move(modules),
      .auth_module = std::move(auth_module),
      .udf_config = std::move(udf_config),
      .source_package = std::move(source_package),
      .analyze_results = std::move(analyze_results),
      .schema_id = std::move(config.schema_id),
  };
  Identity applier = identity;
  application::ConfigMetadataAndSchema applied = co_await application.apply_config_with_retries(
      std::move(applier), std::move(request_metadata), std::move(args));
  co_return std::make_pair(std::move(identity), std::move(applied));
}

runtime::Future<http::Response> push_config(LocalAppState state, http::Request& request) {
  model::deployment_audit_log::RequestMetadata metadata = push_request_metadata(request);
  ConfigJson body = (co_await http::extract_json<ConfigJson>(request)).value;
  std::optional<errors::Error> failure;
  try {
    (void)co_await push_config_handler(state.application, std::move(metadata), std::move(body));
  } catch (const errors::Error& e) {
    failure.emplace(e);
  }
  if (failure) throw push_failure(std::move(*failure));
  co_return http::Json<json::Value>{json::Value(json::Object{})}.into_response();
}

runtime::Future<http::Response> get_config(LocalAppState state, http::Request& request) {
  GetConfigRequest body = (co_await http::extract_json<GetConfigRequest>(request)).value;
  Identity identity = co_await must_be_deployer_from_key(state, std::move(body.admin_key));
  database::Transaction tx = co_await state.application.begin(std::move(identity));
  model::config::ConfigWithModuleSource read =
      co_await model::config::ConfigModel(tx).get_with_module_source(
          state.application.application_storage().modules);
  GetConfigResponse response;
  response.config = std::move(read.config).to_object();
  response.modules.reserve(read.modules.size());
  for (const model::config::ModuleConfig& m : read.modules) {
    response.modules.push_back(model::config::ModuleJson::from(m));
  }
  if (read.udf_config) response.udf_server_version = read.udf_config->server_version.to_string();
  (void)co_await state.application.commit(std::move(tx),
                                          database::WriteSource::system("get_config"));
  co_return http::Json<GetConfigResponse>{std::move(response)}.into_response();
}

runtime::Future<http::Response> get_config_hashes(LocalAppState state, http::Request& request) {
  GetConfigRequest body = (co_await http::extract_json<GetConfigRequest>(request)).value;
  Identity identity = co_await must_be_deployer_from_key(state, std::move(body.admin_key));
  database::Transaction tx = co_await state.application.begin(std::move(identity));
  model::config::ConfigWithModuleMetadata read =
      co_await model::config::ConfigModel(tx).get_with_module_metadata();
  GetConfigHashesResponse response;
  response.module_hashes.reserve(read.modules.size());
  for (const model::modules::ModuleMetadataPtr& m : read.modules) {
    response.module_hashes.push_back(ModuleHashJson{
        (*m)->path.as_str(), (*m)->sha256.as_hex(),
        std::string(common::functions::to_string((*m)->environment))});
  }
  response.config = std::move(read.config).to_object();
  std::optional<model::source_packages::SourcePackagePtr> latest =
      co_await model::source_packages::SourcePackageModel(
          tx, model::modules::component_namespace(common::components::ComponentId::root()))
          .get_latest();
  if (latest && (*latest)->value().node_version) {
    response.node_version = std::string(model::source_packages::to_string(*(*latest)->value().node_version));
  }
  if (read.udf_config) response.udf_server_version = read.udf_config->server_version.to_string();
  // A read only: the transaction is dropped.
  co_return http::Json<GetConfigHashesResponse>{std::move(response)}.into_response();
}

void add_deploy_config_routes(http::Router& push, http::Router& command_line,
                              const LocalAppState& state) {
  push.post("/push_config", push_route(state, &push_config));
  command_line.post("/get_config", push_route(state, &get_config));
  command_line.post("/get_config_hashes", push_route(state, &get_config_hashes));
}

}  // namespace quorva::local_backend::deploy_config
