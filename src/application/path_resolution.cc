// g++ 12 misreads the coroutine frames' own operator delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "application/path_resolution.h"

#include <utility>
#include <variant>

#include "application/audit_logging.h"
#include "common/component_refs/reference.h"
#include "common/component_refs/resource.h"
#include "errors/error_metadata.h"
#include "model/backend_state/backend_state.h"
#include "model/components/components_model.h"
#include "model/components/handles/function_handles.h"
#include "sync_types/udf_path.h"

namespace quorva::application {

using common::components::CanonicalizedComponentFunctionPath;
using common::components::Reference;
using common::components::Resource;

runtime::Future<CanonicalizedComponentFunctionPath> canonicalized_function_path(
    const database::Database& db, common::identity::Identity identity,
    common::components::ComponentId component, std::optional<std::string> function_path,
    std::optional<std::string> reference, std::optional<std::string> function_handle) {
  if (function_handle.has_value()) {
    common::components::FunctionHandle handle =
        common::components::FunctionHandle::from_str(*function_handle);
    co_return co_await lookup_function_handle(db, std::move(identity), std::move(handle));
  }
  if (!function_path.has_value() && !reference.has_value()) {
    throw errors::into_error(errors::ErrorMetadata::bad_request(
        "MissingUdfPathOrFunctionReference",
        "Missing UDF path or function reference. One must be provided."));
  }
  if (function_path.has_value() && reference.has_value()) {
    throw errors::into_error(errors::ErrorMetadata::bad_request(
        "InvalidUdfPathOrFunctionReference",
        "Both UDF path and function reference provided. Only one must be provided."));
  }
  std::optional<Reference> parsed;
  if (function_path.has_value()) {
    parsed.emplace(Reference::Function{sync_types::CanonicalizedUdfPath::from_str(*function_path)});
  } else {
    parsed.emplace(Reference::from_str(*reference));
  }
  database::Transaction tx = co_await begin_transaction(db, std::move(identity));
  std::optional<sync_types::UdfPath> no_current_function;
  Resource resource = co_await model::components::ComponentsModel(tx).resolve(
      std::move(component), std::move(no_current_function), std::move(*parsed));
  if (const auto* function = std::get_if<CanonicalizedComponentFunctionPath>(&resource.variant())) {
    co_return *function;
  }
  throw errors::Error("Resource type not supported for internal query");
}

runtime::Future<CanonicalizedComponentFunctionPath> lookup_function_handle(
    const database::Database& db, common::identity::Identity identity,
    common::components::FunctionHandle handle) {
  database::Transaction tx = co_await begin_transaction(db, std::move(identity));
  co_return co_await model::components::FunctionHandlesModel(tx).lookup(std::move(handle));
}

runtime::Future<void> bail_if_not_running(const database::Database& db) {
  common::identity::Identity unauthenticated = common::identity::Identity::unknown();
  database::Transaction tx = co_await begin_transaction(db, std::move(unauthenticated));
  co_await model::backend_state::BackendStateModel(tx).bail_if_not_running();
}

runtime::Future<CanonicalizedComponentFunctionPath> Application::canonicalized_function_path(
    Identity identity, common::components::ComponentId component, std::optional<std::string> path,
    std::optional<std::string> reference, std::optional<std::string> function_handle) const {
  co_return co_await ::quorva::application::canonicalized_function_path(
      database_, std::move(identity), std::move(component), std::move(path), std::move(reference),
      std::move(function_handle));
}

runtime::Future<CanonicalizedComponentFunctionPath> Application::lookup_function_handle(
    Identity identity, common::components::FunctionHandle handle) const {
  co_return co_await ::quorva::application::lookup_function_handle(database_, std::move(identity),
                                                                   std::move(handle));
}

runtime::Future<void> Application::bail_if_not_running() const {
  co_await ::quorva::application::bail_if_not_running(database_);
}

}  // namespace quorva::application
