#pragma once
// `ComponentConfigModel`: the component instances of the global `_components` table inside a
// transaction its caller lends it (and commits, retries or drops; nothing is committed here).
//
// Lifecycle: `initialize_component_namespace` allocates a new instance's id and creates the
// system tables of its namespace; `unmount_component` takes an instance out of service and keeps
// its data; `delete_component` removes an unmounted instance with all its descendants and every
// table of their namespaces; `disable_components` unmounts every child and strips the stored
// definitions to a bare app (a push that carries no components).
//
// A push: `start_component_schema_changes` allocates ids for new components and stages each
// component's indexes and pending schema; `apply_component_tree_diff` then makes the stored
// instances match the checked tree: created, modified, remounted or unmounted, never deleted.
#include <map>
#include <utility>

#include "common/components/component_id.h"
#include "common/components/component_path.h"
#include "common/runtime/runtime.h"
#include "database/bootstrap_model/components.h"
#include "model/components/config/component_diff.h"
#include "model/components/config/definition_config.h"
#include "model/components/config/schema_change.h"
#include "model/components/type_checking/checked_component.h"
#include "model/components/types/evaluated_definition.h"
#include "value/id_v6.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::model::components {

using ComponentDiffs = std::map<common::components::ComponentPath, ComponentDiff>;

class ComponentConfigModel {
 public:
  explicit ComponentConfigModel(database::Transaction& tx) : tx_(tx) {}

  // A fresh id on the number of `_components`; for a child, its namespace's eleven system tables
  // (`_schemas`, `_schema_validation_progress`, then the per-component tables). The root's
  // tables are the global ones: nothing is created.
  runtime::Future<value::DeveloperDocumentId> initialize_component_namespace(bool is_root);

  // Marks the record unmounted and removes the instance's modules, cron jobs and function handles;
  // its tables and documents stay for a later remount.
  runtime::Future<std::pair<value::DeveloperDocumentId, ComponentDiff>> unmount_component(
      database::bootstrap_model::ParsedComponentPtr component);

  // "Cannot delete root component"; NotFound "ComponentNotFound" for an id without record;
  // BadRequest "ComponentMustBeUnmounted" when the instance or any descendant is still active
  // (checked before anything is written). Definitions are left alone.
  runtime::Future<void> delete_component(common::components::ComponentId id);

  runtime::Future<void> disable_components();

  // `dry`: the namespaces of new components and the pending schemas are still written (so the
  // schemas can be validated), but no index is staged and `index_diffs` stays empty.
  runtime::Future<SchemaChange> start_component_schema_changes(
      const CheckedComponent& app, const EvaluatedComponentDefinitions& evaluated,
      bool dry = false);

  runtime::Future<ComponentDiffs> apply_component_tree_diff(
      const CheckedComponent& app,
      std::map<value::DeveloperDocumentId, model::config::UdfConfig> udf_configs_by_definition,
      const SchemaChange& schema_change,
      std::map<value::DeveloperDocumentId, NewModules> modules_by_definition);

 private:
  database::Transaction& tx_;
};

}  // namespace quorva::model::components
