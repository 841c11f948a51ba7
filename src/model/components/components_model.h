#pragma once
// `ComponentsModel`: resolves what code inside a component refers to (an argument its parent
// passed in, a function of its own modules, a function a child component exports, or the same
// system function inside another component), within the caller's transaction. It only reads;
// every read enters the transaction's read set, so a concurrent push that changes a component,
// its arguments or its modules conflicts with the transaction.
#include <map>
#include <optional>
#include <vector>

#include "common/component_refs/function_paths.h"
#include "common/component_refs/reference.h"
#include "common/component_refs/resource.h"
#include "common/components/component_id.h"
#include "common/components/component_path.h"
#include "common/runtime/runtime.h"
#include "model/components/file_based_routing.h"
#include "sync_types/module_path.h"
#include "sync_types/udf_path.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::model::components {

class ComponentsModel {
 public:
  explicit ComponentsModel(database::Transaction& tx) : tx_(tx) {}

  // The resource `reference` stands for inside `current`, resolved on behalf of the function
  // `current_udf` (none from outside a running function). Refusals are BadRequest
  // "InvalidReference"; a function reference is not checked to exist.
  runtime::Future<common::components::Resource> resolve(
      common::components::ComponentId current, std::optional<sync_types::UdfPath> current_udf,
      common::components::Reference reference);

  // What `component` exports at `attributes` (module path components, then the function name):
  // the first public function of that name in the module's analysis, none otherwise (no module,
  // no analysis, no public function of that name).
  runtime::Future<std::optional<common::components::Resource>> resolve_export(
      common::components::ComponentId component, std::vector<sync_types::PathComponent> attributes);

  // A function named through the root application's exports. Without a root definition, or when
  // its exports do not hold the name, the name is taken as a root-component function; an export
  // that is no function fails with the internal error "Expected a function".
  runtime::Future<common::components::CanonicalizedComponentFunctionPath>
  resolve_public_export_path(common::components::ExportPath path);

  // Every reference the functions of `component` may resolve, with its resource, for code that
  // runs outside a transaction (actions): a child's arguments (one attribute each), every
  // analysed function of the component's non-system modules, and every leaf of the exports tree
  // of each direct child its definition instantiates (one level deep). Never a system-function
  // reference. A child id without a record is BadRequest "InvalidReference", "Component {} not
  // found"; an id without a component path "component {} missing"; any other failure of a read,
  // of an exports tree or of resolving an export ends it (no partial map).
  runtime::Future<std::map<common::components::Reference, common::components::Resource>>
  preload_resources(common::components::ComponentId component);

  // The direct children of `component` that its definition instantiates, by name. A child that
  // the definition names and the tree does not hold is logged ("Missing child component: {}")
  // and left out. A child whose `_components` document is gone fails with "component missing",
  // one whose definition is gone with BadRequest "InvalidReference" "Component definition {} not
  // found"; the root without a record or definition has no children.
  runtime::Future<std::map<common::components::ComponentName, common::components::ComponentId>>
  component_children(common::components::ComponentId component);

  // Every leaf of the exports tree of `component`'s analysed modules (system modules included),
  // by export path, with what it resolves to inside `component`.
  runtime::Future<std::map<std::vector<sync_types::PathComponent>, common::components::Resource>>
  preload_exported_resources(common::components::ComponentId component);

 private:
  database::Transaction& tx_;
};

}  // namespace quorva::model::components
