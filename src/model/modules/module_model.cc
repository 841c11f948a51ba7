#include "model/modules/module_model.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <set>

#include "base/text/quote.h"
#include "common/document/resolved_document.h"
#include "common/tracing/span.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/system_query/system_query.h"
#include "database/transaction.h"
#include "errors/error_chain.h"
#include "model/source_packages/source_packages.h"

namespace quorva::model::modules {

namespace {

using common::components::ComponentId;
using database::bootstrap_model::is_system_or_admin;
using database::bootstrap_model::unauthorized_error;
using sync_types::CanonicalizedModulePath;

void require_system_or_admin(database::Transaction& tx, std::string_view operation) {
  if (!is_system_or_admin(tx)) throw errors::into_error(unauthorized_error(operation));
}

// What every write of one module row checks, before anything is read.
void check_put(database::Transaction& tx, const CanonicalizedModulePath& path,
               const std::optional<AnalyzedModule>& analyze_result) {
  require_system_or_admin(tx, "put_module");
  if (path.is_system()) throw errors::Error("You cannot push a function under '_system/'");
  if (!path.is_deps() && !analyze_result.has_value()) {
    throw errors::Error("AnalyzedModule is required for non-dependency modules");
  }
}

}  // namespace

value::TableNamespace component_namespace(const ComponentId& component) {
  return component.is_root() ? value::TableNamespace::global()
                             : value::TableNamespace::by_component(component);
}

runtime::Future<std::optional<ModuleMetadataPtr>> ModuleModel::get_metadata(
    ComponentId component, CanonicalizedModulePath path) {
  if (path.is_system() && !is_system_or_admin(tx_)) {
    throw errors::into_error(unauthorized_error("get_module"));
  }
  co_return co_await database::query_system(tx_, component_namespace(component),
                                            MODULE_INDEX_BY_PATH())
      .eq_str(path.as_str())
      .unique();
}

runtime::Future<std::optional<ModuleMetadataPtr>> ModuleModel::get_metadata_for_function_by_id(
    common::components::ResolvedComponentFunctionPath path) {
  co_return co_await get_metadata(path.component, path.udf_path.module());
}

runtime::Future<std::vector<ModuleMetadataPtr>> ModuleModel::get_all_metadata(
    ComponentId component) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "model::modules::ModuleModel::get_all_metadata");
  co_return co_await database::query_system(tx_, component_namespace(component),
                                            database::SystemIndex<ModulesTable>::by_id())
      .all();
}

bool ModuleModel::has_pending_module(const ComponentId& component) {
  tx_.take_table_mapping_dep();
  std::optional<value::TabletId> tablet = tx_.table_mapping_no_deps()
                                              .namespace_view(component_namespace(component))
                                              .id_if_exists(ModulesTable::table_name());
  if (!tablet.has_value()) return false;
  std::optional<database::TransactionIndexMap> pending =
      tx_.index().pending_writes_for_by_id_index(*tablet);
  return pending.has_value() && !pending->empty();
}

runtime::Future<config::ModuleDiff> ModuleModel::apply(
    ComponentId component, std::vector<config::ModuleConfig> modules,
    std::optional<source_packages::SourcePackageId> source_package_id,
    AnalyzeResults analyze_results) {
  auto span = common::tracing::Span::enter_with_local_parent("model::modules::ModuleModel::apply");
  for (const config::ModuleConfig& m : modules) {
    if (m.path.is_system()) {
      throw errors::Error("You cannot push functions under the '_system/' directory.");
    }
  }
  // Two modules of one canonical path would both be written, and every later lookup of that
  // path would then find two rows: refuse the list before anything is read or written.
  {
    std::set<CanonicalizedModulePath> paths;
    for (const config::ModuleConfig& m : modules) {
      CanonicalizedModulePath p = m.path.canonicalize();
      if (!paths.insert(p).second) {
        throw errors::Error(fmt::format("Two modules of this push have the path {}", p.as_str()));
      }
    }
  }

  std::map<CanonicalizedModulePath, value::ResolvedDocumentId> existing;
  std::vector<ModuleMetadataPtr> rows = co_await get_all_metadata(component);
  for (const ModuleMetadataPtr& row : rows) {
    if ((*row)->path.is_system()) continue;
    existing.insert_or_assign((*row)->path, row->id());
  }

  std::set<CanonicalizedModulePath> added;
  for (config::ModuleConfig& m : modules) {
    CanonicalizedModulePath path = m.path.canonicalize();
    std::optional<value::ResolvedDocumentId> id;
    if (auto it = existing.find(path); it != existing.end()) {
      id = it->second;
      existing.erase(it);
    } else {
      added.insert(path);
    }
    std::optional<AnalyzedModule> analysis;
    if (!path.is_deps()) {
      auto it = analyze_results.find(path);
      if (it == analyze_results.end()) {
        throw errors::Error(fmt::format("Missing analyze result for module {}", path.as_str()));
      }
      analysis = std::move(it->second);
      analyze_results.erase(it);
    }
    if (!source_package_id.has_value()) throw errors::Error("missing source_package_id");
    co_await put(component, id, std::move(path), std::move(m.source), *source_package_id,
                 std::move(m.source_map), std::move(analysis), m.environment);
  }

  std::set<CanonicalizedModulePath> removed;
  for (auto& [path, id] : existing) {
    removed.insert(path);
    require_system_or_admin(tx_, "delete_module");
    (void)co_await database::bootstrap_model::SystemMetadataModel(tx_,
                                                                  component_namespace(component))
        .delete_document(id);
  }
  co_return config::ModuleDiff::make(added, removed);
}

runtime::Future<void> ModuleModel::put(ComponentId component, CanonicalizedModulePath path,
                                       ModuleSource source,
                                       source_packages::SourcePackageId source_package_id,
                                       std::optional<std::string> source_map,
                                       std::optional<AnalyzedModule> analyze_result,
                                       common::functions::ModuleEnvironment environment) {
  check_put(tx_, path, analyze_result);
  std::optional<ModuleMetadataPtr> existing = co_await get_metadata(component, path);
  std::optional<value::ResolvedDocumentId> id;
  if (existing.has_value()) id = (*existing)->id();
  co_await put(component, id, std::move(path), std::move(source), source_package_id,
               std::move(source_map), std::move(analyze_result), environment);
}

runtime::Future<void> ModuleModel::put(ComponentId component,
                                       std::optional<value::ResolvedDocumentId> id,
                                       CanonicalizedModulePath path, ModuleSource source,
                                       source_packages::SourcePackageId source_package_id,
                                       std::optional<std::string> source_map,
                                       std::optional<AnalyzedModule> analyze_result,
                                       common::functions::ModuleEnvironment environment) {
  check_put(tx_, path, analyze_result);
  std::optional<std::string_view> map;
  if (source_map.has_value()) map = *source_map;
  value::Sha256Digest digest = hash_module_source(source, map);
  // Bound to a local first: g++ 12 destroys a braced temporary inside a co_await twice.
  ModuleMetadata metadata{std::move(path), source_package_id, environment,
                          std::move(analyze_result), digest};
  co_await put_module_metadata(component, id, std::move(metadata));
}

runtime::Future<void> ModuleModel::put_module_metadata(ComponentId component,
                                                       std::optional<value::ResolvedDocumentId> id,
                                                       ModuleMetadata metadata) {
  const value::TableNamespace ns = component_namespace(component);
  database::bootstrap_model::SystemMetadataModel writer(tx_, ns);
  if (!id.has_value()) {
    (void)co_await writer.insert(ModulesTable::table_name(), metadata.to_object());
    co_return;
  }
  std::optional<ModuleMetadataPtr> current =
      co_await database::query_system(tx_, ns, database::SystemIndex<ModulesTable>::by_id())
          .eq_str(id->developer_id.encode())
          .exact_key()
          .unique();
  if (current.has_value() && (**current)->matches_module_contents(metadata)) {
    source_packages::SourcePackageModel packages(tx_, ns);
    source_packages::SourcePackagePtr old_package =
        co_await packages.get((**current)->source_package_id);
    source_packages::SourcePackagePtr new_package =
        co_await packages.get(metadata.source_package_id);
    if (old_package->creation_time() < new_package->creation_time() &&
        (*old_package)->node_version == (*new_package)->node_version &&
        (*old_package)->external_deps_package_id == (*new_package)->external_deps_package_id) {
      // Unchanged, and its package is older and compatible: the row keeps naming it.
      co_return;
    }
  }
  (void)co_await writer.replace(*id, metadata.to_object());
}

ModuleNotFoundError::ModuleNotFoundError(std::string_view path)
    : msg(fmt::format(
          "Couldn't find JavaScript module '{}'. Did you forget to run `npx quorva dev`?", path)) {}

SystemModuleNotFoundError::SystemModuleNotFoundError(std::string_view path)
    : msg(fmt::format("Couldn't find system module '{}'.", text::debug_quote(path))) {}

FunctionNotFoundError::FunctionNotFoundError(std::string_view function_name,
                                             std::string_view module_path)
    : msg(fmt::format("Couldn't find {} in module {}.", text::debug_quote(function_name),
                      text::debug_quote(module_path))) {}

}  // namespace quorva::model::modules
