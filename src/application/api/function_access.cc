#include "application/api/function_access.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "database/bootstrap_model/components.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "model/modules/module_model.h"

namespace quorva::application::api {

using common::functions::FunctionCaller;

void check_public_caller(const FunctionCaller& caller) {
  switch (caller.kind()) {
    case FunctionCaller::Kind::SyncWorker:
    case FunctionCaller::Kind::HttpApi:
    case FunctionCaller::Kind::HttpEndpoint:
      return;
    default:
      throw errors::Error("This method should not be used by internal callers.");
  }
}

void check_component_access(const common::components::ComponentPath& component,
                            const Identity& identity) {
  if (component.is_root()) return;
  const auto& v = identity.variant();
  if (std::holds_alternative<Identity::InstanceAdmin>(v) ||
      std::holds_alternative<Identity::System>(v)) {
    return;
  }
  throw errors::Error(
      "Only admin or system users can call functions on non-root components directly");
}

runtime::Future<std::variant<common::functions::UdfType, FunctionError>> find_any_function(
    database::Transaction& tx, const Identity& identity,
    const CanonicalizedComponentFunctionPath& path, bool redact, RequestId request_id) {
  auto [component, module_path] =
      database::bootstrap_model::BootstrapComponentsModel(tx).function_path_to_module(path);
  std::optional<model::modules::ModuleMetadataPtr> module =
      co_await model::modules::ModuleModel(tx).get_metadata(component, module_path);
  if (!module.has_value()) {
    throw errors::into_error(errors::ErrorMetadata::bad_request(
        "ModuleNotFound", model::modules::ModuleNotFoundError(module_path.as_str()).msg));
  }
  const std::string& function_name = path.udf_path.function_name().as_str();
  std::optional<model::modules::AnalyzedFunction> function =
      (*module)->value().find_analyzed_function(path.udf_path);
  if (!function.has_value()) {
    throw errors::into_error(errors::ErrorMetadata::bad_request(
        "FunctionNotFound",
        model::modules::FunctionNotFoundError(function_name, module_path.as_str()).msg));
  }
  const bool is_admin = std::holds_alternative<Identity::InstanceAdmin>(identity.variant());
  const bool visible = function->udf_type() != common::functions::UdfType::HttpAction &&
                       (is_admin || function->visibility() == model::modules::Visibility::Public);
  if (visible) co_return function->udf_type();
  const std::string message =
      fmt::format("Could not find function for '{}'{}. Did you forget to run `npx quorva dev`?",
                  path.udf_path.strip().to_string(), path.component.in_component_str());
  co_return FunctionError{
      function_log::RedactedJsError(errors::JsError(message), redact, std::move(request_id)),
      function_log::RedactedLogLines{}};
}

}  // namespace quorva::application::api
