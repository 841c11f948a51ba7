#include "database/bootstrap_model/components.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <string>

#include "database/bootstrap_model/defaults.h"
#include "database/system_query/system_query.h"
#include "database/transaction.h"
#include "errors/error_chain.h"
#include "value/id_v6.h"

namespace quorva::database::bootstrap_model {

using common::components::ComponentDefinitionId;
using common::components::ComponentDefinitionMetadata;
using common::components::ComponentDefinitionPath;
using common::components::ComponentId;
using common::components::ComponentMetadata;
using common::components::ComponentType;

namespace {

// Exports are not served from stored definitions: hand out a copy without them.
ParsedDefinitionPtr without_exports(const ParsedDefinitionPtr& definition) {
  if (definition->value().exports.empty()) return definition;
  log_nonempty_component_exports();
  ComponentDefinitionMetadata value = definition->value();
  value.exports.clear();
  return std::make_shared<const ParsedDefinition>(definition->id(), definition->creation_time(),
                                                  std::move(value));
}

// `ComponentId::serialize_to_string` in its developer form: None / Some("<id>").
std::string serialized_id_debug(const ComponentId& id) {
  std::optional<std::string> text = value::component_id_text(id);
  if (!text) return "None";
  return fmt::format("Some(\"{}\")", *text);
}

}  // namespace

void log_nonempty_component_exports() {
  quorva::metrics::log_counter(*NONEMPTY_COMPONENT_EXPORTS_TOTAL, 1);
}

common::components::ComponentPath BootstrapComponentsModel::must_component_path(
    const ComponentId& id) {
  std::optional<common::components::ComponentPath> path =
      tx_.component_registry().get_component_path(id, tx_.reads());
  if (!path) {
    throw errors::Error(fmt::format("component {} missing", value::component_id_debug(id)));
  }
  return std::move(*path);
}

std::pair<ComponentId, sync_types::CanonicalizedModulePath>
BootstrapComponentsModel::function_path_to_module(
    const common::components::CanonicalizedComponentFunctionPath& path) {
  auto ids = tx_.component_registry().component_path_to_ids(path.component, tx_.reads());
  if (!ids) throw errors::Error("Component path not found");
  return {ids->second, path.udf_path.module()};
}

runtime::Future<std::optional<ParsedComponent>> BootstrapComponentsModel::load_component(
    ComponentId id) {
  if (id.is_root()) {
    ComponentDocument root = tx_.component_registry().component_in_parent(std::nullopt, tx_.reads());
    if (root == nullptr) co_return std::nullopt;
    co_return *root;
  }
  const value::TabletId tablet = tx_.table_mapping()
                                     .namespace_view(value::TableNamespace::global())
                                     .id(ComponentsTable::table_name())
                                     .tablet_id;
  const value::ResolvedDocumentId doc_id{
      tablet, value::DeveloperDocumentId(value::TableNumber::try_from(*id.table_number()),
                                         value::InternalId(*id.internal_id()))};
  std::optional<common::document::ResolvedDocument> doc = co_await tx_.get(doc_id);
  if (!doc) co_return std::nullopt;
  co_return common::document::parse_document<ComponentMetadata>(std::move(*doc));
}

runtime::Future<common::components::EnvBindingMap> BootstrapComponentsModel::load_component_env(
    ComponentId id) {
  std::optional<ParsedComponent> component = co_await load_component(id);
  if (!component) {
    throw errors::Error(
        fmt::format("Component not found for ComponentId {}", serialized_id_debug(id)));
  }
  const auto* child = std::get_if<ComponentType::ChildComponent>(&component->value().component_type.v);
  if (child == nullptr) {
    throw errors::into_error(errors::ErrorMetadata::bad_request(
        "InvalidComponentType", "Can't load component env within the app"));
  }
  co_return child->env;
}

runtime::Future<std::map<common::components::Identifier, value::QuorvaValue>>
BootstrapComponentsModel::load_component_args(ComponentId id) {
  std::optional<ParsedComponent> component = co_await load_component(id);
  if (!component) {
    throw errors::Error(
        fmt::format("Component not found for ComponentId {}", serialized_id_debug(id)));
  }
  const auto* child = std::get_if<ComponentType::ChildComponent>(&component->value().component_type.v);
  if (child == nullptr) {
    throw errors::into_error(errors::ErrorMetadata::bad_request(
        "InvalidComponentType", "Can't load component args within the app"));
  }
  std::map<common::components::Identifier, value::QuorvaValue> out;
  for (const auto& [name, resource] : child->args) {
    const value::QuorvaValue* v = resource.value();
    if (v == nullptr) throw errors::Error("Non-value resource within component args");
    out.emplace(name, *v);
  }
  co_return out;
}

runtime::Future<std::optional<ParsedDefinitionPtr>> BootstrapComponentsModel::load_definition(
    ComponentDefinitionId id) {
  value::DeveloperDocumentId doc_id(value::TableNumber::try_from(1), value::InternalId());
  if (id.is_root()) {
    std::optional<ParsedComponent> root = co_await load_component(ComponentId::root());
    if (!root) co_return std::nullopt;
    doc_id = root->value().definition_id;
  } else {
    doc_id = value::DeveloperDocumentId(value::TableNumber::try_from(*id.table_number()),
                                        value::InternalId(*id.internal_id()));
  }
  std::optional<SystemRecordPtr<ComponentDefinitionsTable>> row =
      co_await query_system(tx_, value::TableNamespace::global(),
                            SystemIndex<ComponentDefinitionsTable>::by_id())
          .eq_str(doc_id.encode())
          .exact_key()
          .unique();
  if (!row) co_return std::nullopt;
  co_return without_exports(*row);
}

runtime::Future<std::vector<ParsedComponentPtr>> BootstrapComponentsModel::load_all_components() {
  co_return co_await query_system(tx_, value::TableNamespace::global(),
                                  SystemIndex<ComponentsTable>::by_creation_time())
      .all();
}

runtime::Future<std::map<ComponentDefinitionPath, ParsedDefinitionPtr>>
BootstrapComponentsModel::load_all_definitions() {
  std::vector<SystemRecordPtr<ComponentDefinitionsTable>> rows =
      co_await query_system(tx_, value::TableNamespace::global(),
                            SystemIndex<ComponentDefinitionsTable>::by_creation_time())
          .all();
  std::map<ComponentDefinitionPath, ParsedDefinitionPtr> out;
  for (const auto& row : rows) {
    ParsedDefinitionPtr definition = without_exports(row);
    ComponentDefinitionPath path = definition->value().path;
    if (!out.emplace(std::move(path), std::move(definition)).second) {
      throw errors::Error("Condition failed: `definitions.insert(path, definition).is_none()`");
    }
  }
  co_return out;
}

}  // namespace quorva::database::bootstrap_model
