// The two walks of a push over the component tree: starting each component's schema change, and
// applying the tree diff when the push finishes. Both pair stored and new children with
// `tree_diff_children`, so they visit the tree alike: depth first, a component before its
// children, from an explicit stack.
#include "model/components/config/component_config.h"

// g++ 12 misreads the coroutine frames' sized delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <vector>

#include "base/log/log.h"
#include "common/tracing/span.h"
#include "database/bootstrap_model/defaults.h"
#include "database/bootstrap_model/index.h"
#include "database/bootstrap_model/schema.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/transaction.h"
#include "errors/error_chain.h"
#include "model/components/handles/function_handles.h"
#include "model/config/udf_config.h"
#include "model/cron_jobs/cron_model.h"
#include "model/modules/module_model.h"
#include "model/source_packages/source_packages.h"

namespace quorva::model::components {

namespace {

namespace bm = database::bootstrap_model;
namespace cc = common::components;
constexpr std::string_view kLogTarget = "model::components::config";

using UdfConfigs = std::map<value::DeveloperDocumentId, model::config::UdfConfig>;
using ModulesByDefinition = std::map<value::DeveloperDocumentId, NewModules>;

// One entry of a walk's stack; at least one of `stored` and `node` is set.
struct Entry {
  cc::ComponentPath path;
  ParentAndName parent;
  bm::ParsedComponentPtr stored;
  const CheckedComponent* node = nullptr;
};

void push_children(std::vector<Entry>& stack, const StoredComponents& stored, const Entry& entry,
                   const value::DeveloperDocumentId& id) {
  TreeDiffChildren children = tree_diff_children(stored, id, entry.node);
  while (std::optional<ChildPair> child = children.next()) {
    stack.push_back(Entry{entry.path.push(child->name), std::make_pair(id, child->name),
                          std::move(child->stored), child->node});
  }
}

bm::ParsedComponentPtr stored_root(const StoredComponents& stored) {
  auto it = stored.find(ParentAndName{});
  return it == stored.end() ? nullptr : it->second;
}

// The steps create and modify share from the module step on; fills the diff's module, cron,
// schema and index parts.
runtime::Future<void> install(database::Transaction& tx, cc::ComponentId component,
                              const NewModules& modules,
                              std::optional<value::ResolvedDocumentId> schema_id,
                              source_packages::SourcePackageId package, ComponentDiff& diff) {
  value::TableNamespace ns = modules::component_namespace(component);
  std::vector<model::config::ModuleConfig> module_list = modules.modules;
  modules::AnalyzeResults analysis = modules.analyze_results;
  diff.module_diff = co_await modules::ModuleModel(tx).apply(component, std::move(module_list),
                                                             package, std::move(analysis));
  analysis = modules.analyze_results;
  diff.cron_diff = co_await cron_jobs::CronModel(tx, component).apply(std::move(analysis));
  std::optional<modules::AnalyzeResults> handles = modules.analyze_results;
  co_await FunctionHandlesModel(tx).apply_config_diff(component, std::move(handles));
  bm::SchemaModel schemas(tx, ns);
  diff.schema_diff = co_await schemas.apply(schema_id);
  auto active = schemas.get_by_state(common::bootstrap_model::SchemaState::active());
  const common::schemas::DatabaseSchema* schema = active ? active->second.get() : nullptr;
  bm::IndexModel indexes(tx);
  diff.index_diff =
      deployment_audit_log::AuditLogIndexDiff::from(indexes.get_full_index_diff(ns, schema));
  (void)co_await indexes.apply(ns, schema);
}

// What the definition step of the push gathered for the record's definition.
std::pair<const NewModules&, const model::config::UdfConfig&> definition_inputs(
    const cc::ComponentMetadata& record, const ModulesByDefinition& modules,
    const UdfConfigs& udf_configs) {
  auto m = modules.find(record.definition_id);
  if (m == modules.end()) throw errors::Error("Missing modules for component definition");
  auto u = udf_configs.find(record.definition_id);
  if (u == udf_configs.end()) throw errors::Error("Missing UDF config for component definition");
  return {m->second, u->second};
}

runtime::Future<std::pair<value::DeveloperDocumentId, ComponentDiff>> create_component(
    database::Transaction& tx, const Entry& entry, cc::ComponentMetadata record,
    const UdfConfigs& udf_configs, const SchemaChange& schema_change,
    const ModulesByDefinition& modules) {
  auto allocated = schema_change.allocated_component_ids.find(entry.path);
  if (allocated == schema_change.allocated_component_ids.end()) {
    throw errors::Error("Missing allocated component ID");
  }
  const value::DeveloperDocumentId id = allocated->second;
  std::optional<value::ResolvedDocumentId> schema_id =
      schema_id_from_schema_change(tx, schema_change, entry.path);

  common::tracing::Span span =
      common::tracing::Span::enter_with_local_parent("model::components::config::create_component");
  const auto [new_modules, udf_config] = definition_inputs(record, modules, udf_configs);
  const bool is_app = std::holds_alternative<cc::ComponentType::App>(record.component_type.v);
  const cc::ComponentId component = is_app ? cc::ComponentId::root() : child_component_id(id);
  const value::TableNamespace ns = modules::component_namespace(component);

  // The record goes in under the id its namespace was created for.
  value::QuorvaObject object = record.to_object();
  value::ResolvedDocumentId inserted =
      co_await bm::SystemMetadataModel(tx, value::TableNamespace::global())
          .insert_with_internal_id(bm::ComponentsTable::table_name(), id.internal_id(),
                                   std::move(object));
  if (!(inserted.developer_id == id)) {
    throw errors::Error(
        fmt::format("Condition failed: `DeveloperDocumentId::from(document_id) == id` ({} vs {})",
                    inserted.developer_id.encode(), id.encode()));
  }

  ComponentDiff diff;
  diff.diff_type = ComponentDiffType::Create;
  diff.udf_config_diff = co_await model::config::UdfConfigModel(tx, ns).set(udf_config);
  source_packages::SourcePackage package = new_modules.source_package;
  source_packages::SourcePackageId package_id =
      co_await source_packages::SourcePackageModel(tx, ns).put(std::move(package));
  co_await install(tx, component, new_modules, schema_id, package_id, diff);
  std::pair<value::DeveloperDocumentId, ComponentDiff> out{id, std::move(diff)};
  co_return out;
}

runtime::Future<std::pair<value::DeveloperDocumentId, ComponentDiff>> modify_component(
    database::Transaction& tx, const Entry& entry, cc::ComponentMetadata record,
    const UdfConfigs& udf_configs, const SchemaChange& schema_change,
    const ModulesByDefinition& modules) {
  std::optional<value::ResolvedDocumentId> schema_id =
      schema_id_from_schema_change(tx, schema_change, entry.path);
  common::tracing::Span span =
      common::tracing::Span::enter_with_local_parent("model::components::config::modify_component");
  const bm::ParsedComponent& stored = *entry.stored;
  const value::DeveloperDocumentId id = stored.id().developer_id;
  const cc::ComponentId component =
      stored->parent_and_name() ? child_component_id(id) : cc::ComponentId::root();
  const value::TableNamespace ns = modules::component_namespace(component);
  const auto [new_modules, udf_config] = definition_inputs(record, modules, udf_configs);

  ComponentDiff diff;
  diff.diff_type = stored->state == cc::ComponentState::Unmounted ? ComponentDiffType::Remount
                                                                  : ComponentDiffType::Modify;
  // The new record is active, so this also brings an unmounted component back.
  value::QuorvaObject object = record.to_object();
  (void)co_await bm::SystemMetadataModel(tx, value::TableNamespace::global())
      .replace(stored.id(), std::move(object));
  source_packages::SourcePackage package = new_modules.source_package;
  source_packages::SourcePackageId package_id =
      co_await source_packages::SourcePackageModel(tx, ns).put(std::move(package));
  diff.udf_config_diff = co_await model::config::UdfConfigModel(tx, ns).set(udf_config);
  co_await install(tx, component, new_modules, schema_id, package_id, diff);
  std::pair<value::DeveloperDocumentId, ComponentDiff> out{id, std::move(diff)};
  co_return out;
}

}  // namespace

runtime::Future<SchemaChange> ComponentConfigModel::start_component_schema_changes(
    const CheckedComponent& app, const EvaluatedComponentDefinitions& evaluated, bool dry) {
  common::tracing::Span span = common::tracing::Span::enter_with_local_parent(
      "model::components::config::start_component_schema_changes");
  StoredComponents stored = stored_components_by_parent_and_name(
      co_await bm::BootstrapComponentsModel(tx_).load_all_components());
  SchemaChange out;
  std::vector<Entry> stack{
      Entry{cc::ComponentPath::root(), std::nullopt, stored_root(stored), &app}};
  while (!stack.empty()) {
    Entry entry = std::move(stack.back());
    stack.pop_back();

    std::optional<value::DeveloperDocumentId> id;
    if (entry.stored) {
      id = entry.stored->id().developer_id;
    } else if (entry.node != nullptr) {
      id = co_await initialize_component_namespace(entry.path.is_root());
      out.allocated_component_ids.emplace(entry.path, *id);
    } else {
      throw errors::Error("Unexpected None/None in stack");
    }

    if (entry.node != nullptr) {
      const value::TableNamespace ns =
          entry.path.is_root() ? value::TableNamespace::global()
                               : value::TableNamespace::by_component(child_component_id(*id));
      auto definition = evaluated.find(entry.node->definition_path);
      if (definition == evaluated.end()) throw errors::Error("Missing definition for component");
      bm::IndexModel indexes(tx_);
      if (!definition->second.schema) {
        if (!dry) {
          out.index_diffs.emplace(entry.path, deployment_audit_log::AuditLogIndexDiff::from(
                                                  indexes.get_index_diff(ns, {})));
        }
        out.schema_ids.emplace(entry.path, std::nullopt);
      } else {
        const common::schemas::DatabaseSchema& schema = *definition->second.schema;
        // A dry push stages no index: nothing is backfilled for code that is not deployed.
        if (!dry) {
          bm::IndexDiff staged = co_await indexes.prepare_new_and_mutated_indexes(ns, &schema);
          out.index_diffs.emplace(entry.path,
                                  deployment_audit_log::AuditLogIndexDiff::from(staged));
        }
        common::schemas::DatabaseSchema copy = schema;
        auto [schema_id, state] = co_await bm::SchemaModel(tx_, ns).submit_pending(std::move(copy));
        using State = common::bootstrap_model::SchemaState;
        if (!std::holds_alternative<State::Pending>(state.v) &&
            !std::holds_alternative<State::Validated>(state.v) &&
            !std::holds_alternative<State::Active>(state.v)) {
          throw errors::Error(
              fmt::format("Unexpected state for newly written schema: {}", state.debug_string()));
        }
        out.schema_ids.emplace(entry.path, schema_id.internal_document_id());
      }
    } else {
      log::warn(kLogTarget, "Leaving existing schema and tables in place for deleted component: {}",
                entry.path.debug_string());
    }
    push_children(stack, stored, entry, *id);
  }
  co_return out;
}

runtime::Future<ComponentDiffs> ComponentConfigModel::apply_component_tree_diff(
    const CheckedComponent& app, UdfConfigs udf_configs_by_definition,
    const SchemaChange& schema_change, ModulesByDefinition modules_by_definition) {
  common::tracing::Span span = common::tracing::Span::enter_with_local_parent(
      "model::components::config::apply_component_tree_diff");
  bm::BootstrapComponentsModel bootstrap(tx_);
  std::map<cc::ComponentDefinitionPath, value::DeveloperDocumentId> definition_ids;
  for (const auto& [path, definition] : co_await bootstrap.load_all_definitions()) {
    definition_ids.emplace(path, definition->id().developer_id);
  }
  StoredComponents stored =
      stored_components_by_parent_and_name(co_await bootstrap.load_all_components());

  ComponentDiffs out;
  std::vector<Entry> stack{
      Entry{cc::ComponentPath::root(), std::nullopt, stored_root(stored), &app}};
  while (!stack.empty()) {
    Entry entry = std::move(stack.back());
    stack.pop_back();

    std::optional<cc::ComponentMetadata> record;
    if (entry.node != nullptr) {
      const CheckedComponent& node = *entry.node;
      auto definition = definition_ids.find(node.definition_path);
      if (definition == definition_ids.end()) {
        throw errors::Error("Missing definition ID for component");
      }
      cc::ComponentType type;
      if (!entry.parent) {
        if (!node.args.empty()) throw errors::Error("Condition failed: `new_node.args.is_empty()`");
        if (!node.env.empty()) throw errors::Error("Condition failed: `new_node.env.is_empty()`");
        type.v = cc::ComponentType::App{};
      } else {
        type.v = cc::ComponentType::ChildComponent{entry.parent->first, entry.parent->second,
                                                   node.args, node.env};
      }
      record = cc::ComponentMetadata{definition->second, std::move(type),
                                     cc::ComponentState::Active, node.http_prefix};
    }

    std::optional<std::pair<value::DeveloperDocumentId, ComponentDiff>> step;
    if (!entry.stored && !record) {
      throw errors::Error("Unexpected None/None in stack");
    } else if (!entry.stored) {
      step = co_await create_component(tx_, entry, std::move(*record), udf_configs_by_definition,
                                       schema_change, modules_by_definition);
    } else if (record) {
      step = co_await modify_component(tx_, entry, std::move(*record), udf_configs_by_definition,
                                       schema_change, modules_by_definition);
    } else if ((*entry.stored)->state == cc::ComponentState::Active) {
      step = co_await unmount_component(entry.stored);
    } else {
      // Unmounted and still gone: the whole stored subtree stays as it is.
      continue;
    }
    out.insert_or_assign(entry.path, std::move(step->second));
    push_children(stack, stored, entry, step->first);
  }
  co_return out;
}

}  // namespace quorva::model::components
