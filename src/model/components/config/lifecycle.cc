// The lifecycle operations of `ComponentConfigModel`: namespaces, unmount, delete, disable.
#include "model/components/config/component_config.h"

// g++ 12 misreads the coroutine frames' sized delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <vector>

#include "base/log/log.h"
#include "common/tracing/span.h"
#include "database/bootstrap_model/defaults.h"
#include "database/bootstrap_model/schema.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/bootstrap_model/table.h"
#include "database/transaction.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "model/components/handles/function_handles.h"
#include "model/cron_jobs/cron_model.h"
#include "model/initialize.h"
#include "model/modules/module_model.h"
#include "model/system_tables.h"

namespace quorva::model::components {

namespace {

namespace bm = database::bootstrap_model;
namespace cc = common::components;
constexpr std::string_view kLogTarget = "model::components::config";

cc::ComponentId component_of(const bm::ParsedComponent& doc) {
  return doc->parent_and_name() ? child_component_id(doc.id().developer_id)
                                : cc::ComponentId::root();
}

}  // namespace

runtime::Future<value::DeveloperDocumentId> ComponentConfigModel::initialize_component_namespace(
    bool is_root) {
  common::tracing::Span span = common::tracing::Span::enter_with_local_parent(
      "model::components::config::initialize_component_namespace");
  value::InternalId internal_id = tx_.id_generator().generate_internal();
  value::TableNumber number = tx_.table_mapping()
                                  .namespace_view(value::TableNamespace::global())
                                  .id(bm::ComponentsTable::table_name())
                                  .table_number;
  value::DeveloperDocumentId id(number, internal_id);
  if (is_root) {
    log::info(kLogTarget,
              "No-op initializing component tables in global namespace, because they already "
              "exist.");
    co_return id;
  }
  value::TableNamespace ns = value::TableNamespace::by_component(child_component_id(id));
  std::vector<database::ErasedSystemTablePtr> tables{
      database::erased_system_table<bm::SchemasTable>(),
      database::erased_system_table<bm::SchemaValidationProgressTable>()};
  for (auto& table : component_system_tables()) tables.push_back(std::move(table));
  for (const auto& table : tables) {
    (void)co_await initialize_application_system_table(tx_, *table, ns, DEFAULT_TABLE_NUMBERS());
  }
  co_return id;
}

runtime::Future<std::pair<value::DeveloperDocumentId, ComponentDiff>>
ComponentConfigModel::unmount_component(bm::ParsedComponentPtr component) {
  common::tracing::Span span = common::tracing::Span::enter_with_local_parent(
      "model::components::config::unmount_component");
  const cc::ComponentId id = component_of(*component);
  cc::ComponentMetadata unmounted = component->value();
  unmounted.state = cc::ComponentState::Unmounted;
  value::QuorvaObject object = unmounted.to_object();
  (void)co_await bm::SystemMetadataModel(tx_, value::TableNamespace::global())
      .replace(component->id(), std::move(object));

  ComponentDiff diff;
  diff.diff_type = ComponentDiffType::Unmount;
  diff.module_diff = co_await modules::ModuleModel(tx_).apply(id, {}, std::nullopt, {});
  diff.cron_diff = co_await cron_jobs::CronModel(tx_, id).apply({});
  co_await FunctionHandlesModel(tx_).apply_config_diff(id, std::nullopt);
  std::pair<value::DeveloperDocumentId, ComponentDiff> out{component->id().developer_id,
                                                           std::move(diff)};
  co_return out;
}

runtime::Future<void> ComponentConfigModel::delete_component(cc::ComponentId id) {
  common::tracing::Span span =
      common::tracing::Span::enter_with_local_parent("model::components::config::delete_component");
  if (id.is_root()) throw errors::Error("Cannot delete root component");
  std::optional<bm::ParsedComponent> loaded =
      co_await bm::BootstrapComponentsModel(tx_).load_component(id);
  if (!loaded) {
    throw errors::into_error(errors::ErrorMetadata::not_found(
        "ComponentNotFound",
        fmt::format("Component with ID {} not found", value::component_id_debug(id))));
  }

  // Collect the whole subtree before writing anything.
  std::vector<bm::ParsedComponentPtr> stack{
      std::make_shared<const bm::ParsedComponent>(std::move(*loaded))};
  std::vector<bm::ParsedComponentPtr> to_delete;
  while (!stack.empty()) {
    bm::ParsedComponentPtr doc = std::move(stack.back());
    stack.pop_back();
    if ((*doc)->state != cc::ComponentState::Unmounted) {
      throw errors::into_error(errors::ErrorMetadata::bad_request(
          "ComponentMustBeUnmounted", "Component must be unmounted before deletion"));
    }
    for (auto& child :
         tx_.component_registry().component_children(doc->id().developer_id, tx_.reads())) {
      stack.push_back(std::move(child));
    }
    to_delete.push_back(std::move(doc));
  }

  const value::TableName schemas = bm::SchemasTable::table_name();
  for (const bm::ParsedComponentPtr& doc : to_delete) {
    (void)co_await bm::SystemMetadataModel(tx_, value::TableNamespace::global())
        .delete_document(doc->id());
    value::TableNamespace ns =
        value::TableNamespace::by_component(child_component_id(doc->id().developer_id));
    if (std::optional<value::TabletId> tablet =
            tx_.table_mapping().namespace_view(ns).id_if_exists(schemas)) {
      co_await bm::SchemaModel(tx_, ns).enforce_table_deletion(schemas);
      co_await bm::TableModel(tx_).delete_table_by_id_bypassing_schema_enforcement(*tablet);
    }
    for (const value::TabletEntry& table : tx_.table_mapping().namespace_view(ns).iter()) {
      if (!tx_.table_mapping_no_deps().is_active(table.tablet_id)) continue;
      co_await bm::TableModel(tx_).delete_table_by_id_bypassing_schema_enforcement(table.tablet_id);
    }
  }
}

runtime::Future<void> ComponentConfigModel::disable_components() {
  common::tracing::Span span = common::tracing::Span::enter_with_local_parent(
      "model::components::config::disable_components");
  for (const bm::ParsedComponentPtr& component :
       co_await bm::BootstrapComponentsModel(tx_).load_all_components()) {
    if (!(*component)->parent_and_name() || (*component)->state != cc::ComponentState::Active)
      continue;
    log::warn(kLogTarget, "Unmounting component: {}", component->debug_string());
    (void)co_await unmount_component(component);
  }
  ComponentDefinitionConfigModel definitions(tx_);
  for (const auto& [path, definition] :
       co_await bm::BootstrapComponentsModel(tx_).load_all_definitions()) {
    if (!path.path().empty()) {
      co_await definitions.delete_component_definition(definition);
      continue;
    }
    cc::ComponentDefinitionMetadata bare;
    bare.path = path;
    bare.definition_type.v = cc::ComponentDefinitionType::App{};
    co_await definitions.modify_component_definition(definition, std::move(bare));
  }
}

}  // namespace quorva::model::components
