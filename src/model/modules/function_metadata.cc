#include "model/modules/function_metadata.h"

// g++ 12 misreads the coroutine frames' sized delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "database/bootstrap_model/components.h"
#include "database/transaction.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "model/modules/module_model.h"

namespace quorva::model::modules {

runtime::Future<AnalyzedFunction> get_metadata_for_function(
    database::Transaction& tx, const common::components::CanonicalizedComponentFunctionPath& path) {
  auto [component, module_path] =
      database::bootstrap_model::BootstrapComponentsModel(tx).function_path_to_module(path);
  std::optional<ModuleMetadataPtr> module =
      co_await ModuleModel(tx).get_metadata(component, module_path);
  if (!module.has_value()) {
    throw errors::into_error(errors::ErrorMetadata::bad_request(
        "ModuleNotFound", ModuleNotFoundError(module_path.as_str()).msg));
  }
  std::optional<AnalyzedFunction> function = (*module)->value().find_analyzed_function(path.udf_path);
  if (!function.has_value()) {
    throw errors::into_error(errors::ErrorMetadata::bad_request(
        "FunctionNotFound",
        FunctionNotFoundError(path.udf_path.function_name().as_str(), module_path.as_str()).msg));
  }
  co_return std::move(*function);
}

}  // namespace quorva::model::modules
