#pragma once
// `FunctionHandlesModel`: keeps `_function_handles` in step with the functions each push deploys,
// finds the handle of a function, and turns a handle back into the function it names.
//
// Handles are made only by pushes. A function that disappears from a later push (or whose
// component is unmounted) keeps its record, marked deleted with the push's snapshot time; when
// the same path comes back in the same component the record is revived, so the handle stays
// valid across an absence. Nothing is created on demand.
#include <map>
#include <optional>

#include "common/bootstrap_model/components/handles/function_handle.h"
#include "common/component_refs/function_paths.h"
#include "common/components/component_id.h"
#include "common/runtime/runtime.h"
#include "errors/error_metadata.h"
#include "model/modules/module_model.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::model::components {

// BadRequest "FunctionHandleNotFound": "Function handle not found".
errors::ErrorMetadata function_handle_not_found();

class FunctionHandlesModel {
 public:
  explicit FunctionHandlesModel(database::Transaction& tx) : tx_(tx) {}

  // Brings the component's records in line with its analysed modules after a push (every
  // function of every kind and visibility gets one); none deletes every live record (unmount).
  // From the 32nd revival or deletion of one call on, the transaction also depends on the whole
  // table.
  runtime::Future<void> apply_config_diff(common::components::ComponentId component,
                                          std::optional<modules::AnalyzeResults> modules);

  // The function a live handle names.
  runtime::Future<common::components::CanonicalizedComponentFunctionPath> lookup(
      common::components::FunctionHandle handle);
  // The handle of a deployed function; BadRequest "ComponentNotFound" ("Component not found")
  // for a component path that does not exist.
  runtime::Future<common::components::FunctionHandle> get_with_component_path(
      common::components::CanonicalizedComponentFunctionPath path);
  runtime::Future<common::components::FunctionHandle> get(common::components::ComponentId component,
                                                          sync_types::CanonicalizedUdfPath path);

 private:
  database::Transaction& tx_;
};

}  // namespace quorva::model::components
