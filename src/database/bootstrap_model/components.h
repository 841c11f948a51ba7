#pragma once
// Read-only model of the component tables of the global namespace: `_components` (one record per
// mounted component instance) and `_component_definitions` (one per definition).
//
// Every read goes through the caller's transaction (and lands in its read set); nothing is cached
// between calls and nothing is ever written. Definitions are handed out with an empty exports
// map whatever is stored: a stored non-empty map is counted in
// `database_nonempty_component_exports_total` once per definition loaded, and only the returned
// copy is emptied.
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/bootstrap_model/components/component_metadata.h"
#include "common/bootstrap_model/components/definition/component_definition.h"
#include "common/component_refs/function_paths.h"
#include "common/component_refs/resource.h"
#include "common/components/component_definition_path.h"
#include "common/components/component_id.h"
#include "common/components/component_path.h"
#include "common/document/parsed_document.h"
#include "common/runtime/runtime.h"
#include "metrics/lazy.h"
#include "metrics/registry.h"
#include "metrics/reporting.h"
#include "sync_types/module_path.h"
#include "value/value.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::database::bootstrap_model {

using ParsedComponent = common::document::ParsedDocument<common::components::ComponentMetadata>;
using ParsedDefinition =
    common::document::ParsedDocument<common::components::ComponentDefinitionMetadata>;
using ParsedComponentPtr = std::shared_ptr<const ParsedComponent>;
using ParsedDefinitionPtr = std::shared_ptr<const ParsedDefinition>;

inline constinit quorva::metrics::Lazy<quorva::metrics::Counter>
    NONEMPTY_COMPONENT_EXPORTS_TOTAL{[] {
      return quorva::metrics::register_counter(
          "database_nonempty_component_exports_total",
          "Nonempty component definition loaded from database");
    }};
// Counts one stored definition whose exports map was not empty.
void log_nonempty_component_exports();

class BootstrapComponentsModel {
 public:
  explicit BootstrapComponentsModel(Transaction& tx) : tx_(tx) {}

  // The path of a mounted component; "component {} missing" (the id's developer form) when the
  // tree has no such component.
  common::components::ComponentPath must_component_path(
      const common::components::ComponentId& id);

  // The component of the function's component path and a copy of its module path; "Component path
  // not found" when the path leads to no mounted component.
  std::pair<common::components::ComponentId, sync_types::CanonicalizedModulePath>
  function_path_to_module(const common::components::CanonicalizedComponentFunctionPath& path);

  // The root: the component without a parent (none before the app is pushed). A child: its
  // `_components` document (none when deleted); a record that does not convert fails under
  // "Failed to parse document id: {}".
  runtime::Future<std::optional<ParsedComponent>> load_component(
      common::components::ComponentId id);

  // A child's stored environment bindings / value arguments (identifier order). "Component not
  // found for ComponentId {}" without a component; BadRequest "InvalidComponentType" for the
  // app; a function-reference argument fails with "Non-value resource within component args".
  runtime::Future<common::components::EnvBindingMap> load_component_env(
      common::components::ComponentId id);
  runtime::Future<std::map<common::components::Identifier, value::QuorvaValue>>
  load_component_args(common::components::ComponentId id);

  // The definition by id (the root's through the root component); none when missing.
  runtime::Future<std::optional<ParsedDefinitionPtr>> load_definition(
      common::components::ComponentDefinitionId id);

  // Every component, in creation order.
  runtime::Future<std::vector<ParsedComponentPtr>> load_all_components();
  // Every definition by its path; two definitions of one path are an internal error.
  runtime::Future<
      std::map<common::components::ComponentDefinitionPath, ParsedDefinitionPtr>>
  load_all_definitions();

 private:
  Transaction& tx_;
};

}  // namespace quorva::database::bootstrap_model
