// g++ 12 reports a false mismatched new/delete when a coroutine frame's allocation is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "application/snapshot_import/prepare_component.h"

#include <fmt/format.h>

#include <optional>
#include <set>
#include <utility>

#include "base/log/log.h"
#include "common/bootstrap_model/components/component_metadata.h"
#include "common/bootstrap_model/components/definition/component_definition.h"
#include "database/bootstrap_model/defaults.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/transaction.h"
#include "model/components/config/component_config.h"
#include "model/components/config/definition_config.h"
#include "model/components/config/schema_change.h"

namespace quorva::application::snapshot_import {
namespace {

namespace cc = common::components;
namespace bm = database::bootstrap_model;
constexpr std::string_view kTarget = "application::snapshot_import";

cc::ComponentDefinitionMetadata bare_definition(cc::ComponentDefinitionPath path,
                                                cc::ComponentDefinitionType type) {
  cc::ComponentDefinitionMetadata definition;
  definition.path = std::move(path);
  definition.definition_type = std::move(type);
  return definition;
}

runtime::Future<void> insert_component_row(database::Transaction& tx,
                                           const value::DeveloperDocumentId& id,
                                           const cc::ComponentMetadata& record) {
  value::QuorvaObject object = record.to_object();
  (void)co_await bm::SystemMetadataModel(tx, value::TableNamespace::global())
      .insert_with_internal_id(bm::ComponentsTable::table_name(), id.internal_id(),
                               std::move(object));
}

runtime::Future<cc::ComponentId> create_root_component(const database::Database& db,
                                                       database::Transaction tx) {
  log::info(kTarget, "Creating a root component during import");
  const value::DeveloperDocumentId id =
      co_await model::components::ComponentConfigModel(tx).initialize_component_namespace(true);
  cc::ComponentDefinitionType app;
  app.v = cc::ComponentDefinitionType::App{};
  const value::DeveloperDocumentId definition =
      co_await model::components::ComponentDefinitionConfigModel(tx).create_component_definition(
          bare_definition(cc::ComponentDefinitionPath(), std::move(app)));
  cc::ComponentType type;
  type.v = cc::ComponentType::App{};
  const cc::ComponentMetadata record{definition, std::move(type), cc::ComponentState::Active,
                                     std::nullopt};
  co_await insert_component_row(tx, id, record);
  (void)co_await db.commit_with_write_source(std::move(tx),
                                             "snapshot_import_create_root_component");
  co_return cc::ComponentId::root();
}

runtime::Future<cc::ComponentId> create_unmounted_component(const database::Database& db,
                                                            const cc::ComponentPath& parent,
                                                            const cc::ComponentName& name) {
  log::info(kTarget, "Creating component {} during import", name.debug_string());
  std::optional<value::DeveloperDocumentId> allocated;
  {
    database::Transaction tx = co_await db.begin_system();
    allocated =
        co_await model::components::ComponentConfigModel(tx).initialize_component_namespace(false);
    (void)co_await db.commit_with_write_source(std::move(tx),
                                               "snapshot_import_prepare_unmounted_component");
  }
  const value::DeveloperDocumentId id = *allocated;
  std::set<value::TableName> schemas{value::TableName::from_str("_schemas")};
  co_await db.load_indexes_into_memory(std::move(schemas));

  database::Transaction tx = co_await db.begin_system();
  cc::ComponentDefinitionType child;
  child.v = cc::ComponentDefinitionType::ChildComponent{name, {}};
  const value::DeveloperDocumentId definition =
      co_await model::components::ComponentDefinitionConfigModel(tx).create_component_definition(
          bare_definition(cc::ComponentDefinitionPath::from_str(parent.push(name).to_string()),
                          std::move(child)));
  database::ComponentDocument parent_row =
      tx.component_registry().resolve_path(parent, tx.reads());
  if (parent_row == nullptr) {
    throw errors::Error(
        fmt::format("{} not found in create_unmounted_component", parent.debug_string()));
  }
  cc::ComponentType type;
  type.v = cc::ComponentType::ChildComponent{parent_row->id().developer_id, name, {}, {}};
  const cc::ComponentMetadata record{definition, std::move(type), cc::ComponentState::Unmounted,
                                     std::nullopt};
  co_await insert_component_row(tx, id, record);
  (void)co_await db.commit_with_write_source(std::move(tx),
                                             "snapshot_import_insert_unmounted_component");
  co_return model::components::child_component_id(id);
}

}  // namespace

runtime::Future<cc::ComponentId> prepare_component_for_import(const database::Database& db,
                                                              cc::ComponentPath path) {
  std::optional<std::pair<cc::ComponentPath, cc::ComponentName>> parent;
  {
    database::Transaction tx = co_await db.begin_system();
    database::ComponentDocument found = tx.component_registry().resolve_path(path, tx.reads());
    if (found != nullptr) {
      co_return found->value().parent_and_name()
          ? model::components::child_component_id(found->id().developer_id)
          : cc::ComponentId::root();
    }
    parent = path.parent();
    if (!parent) co_return co_await create_root_component(db, std::move(tx));
  }
  // The parent first, each level in commits of its own.
  (void)co_await prepare_component_for_import(db, parent->first);
  co_return co_await create_unmounted_component(db, parent->first, parent->second);
}

}  // namespace quorva::application::snapshot_import
