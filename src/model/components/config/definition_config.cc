#include "model/components/config/definition_config.h"

// g++ 12 misreads the coroutine frames' sized delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/log/log.h"
#include "common/tracing/span.h"
#include "database/bootstrap_model/defaults.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/transaction.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"

namespace quorva::model::components {

namespace {

namespace bm = database::bootstrap_model;
namespace cc = common::components;
constexpr std::string_view kLogTarget = "model::components::config";

}  // namespace

std::pair<modules::AnalyzeResults, std::vector<model::config::ModuleConfig>> gather_modules(
    const modules::AnalyzeResults& functions, const source_packages::DownloadedPackage& package) {
  modules::AnalyzeResults analyze_results = functions;
  std::vector<model::config::ModuleConfig> list;
  list.reserve(package.size());
  for (const auto& [path, module] : package) {
    if (!path.is_deps() && !analyze_results.contains(path)) {
      log::warn(kLogTarget, "Module not in functions: {}", path.as_str());
      analyze_results.emplace(path, modules::AnalyzedModule{});
    }
    list.push_back(module);
  }
  return {std::move(analyze_results), std::move(list)};
}

runtime::Future<value::DeveloperDocumentId>
ComponentDefinitionConfigModel::create_component_definition(
    cc::ComponentDefinitionMetadata definition) {
  common::tracing::Span span = common::tracing::Span::enter_with_local_parent(
      "model::components::config::create_component_definition");
  value::QuorvaObject object = definition.to_object();
  value::ResolvedDocumentId id =
      co_await bm::SystemMetadataModel(tx_, value::TableNamespace::global())
          .insert(bm::ComponentDefinitionsTable::table_name(), std::move(object));
  co_return id.developer_id;
}

runtime::Future<void> ComponentDefinitionConfigModel::modify_component_definition(
    bm::ParsedDefinitionPtr existing, cc::ComponentDefinitionMetadata definition) {
  common::tracing::Span span = common::tracing::Span::enter_with_local_parent(
      "model::components::config::modify_component_definition");
  value::QuorvaObject object = definition.to_object();
  (void)co_await bm::SystemMetadataModel(tx_, value::TableNamespace::global())
      .replace(existing->id(), std::move(object));
}

runtime::Future<void> ComponentDefinitionConfigModel::delete_component_definition(
    bm::ParsedDefinitionPtr existing) {
  common::tracing::Span span = common::tracing::Span::enter_with_local_parent(
      "model::components::config::delete_component_definition");
  (void)co_await bm::SystemMetadataModel(tx_, value::TableNamespace::global())
      .delete_document(existing->id());
}

runtime::Future<DefinitionsDiff> ComponentDefinitionConfigModel::apply_component_definitions_diff(
    EvaluatedComponentDefinitions evaluated,
    std::map<cc::ComponentDefinitionPath, source_packages::SourcePackage> source_packages,
    std::map<cc::ComponentDefinitionPath, source_packages::DownloadedPackage> downloaded) {
  common::tracing::Span span = common::tracing::Span::enter_with_local_parent(
      "model::components::config::apply_component_definitions_diff");
  std::map<cc::ComponentDefinitionPath, bm::ParsedDefinitionPtr> stored =
      co_await bm::BootstrapComponentsModel(tx_).load_all_definitions();
  DefinitionsDiff out;

  for (const auto& [path, existing] : stored) {
    if (evaluated.contains(path)) continue;
    co_await delete_component_definition(existing);
    out.definition_diffs.emplace(path, ComponentDefinitionDiff{});
  }

  for (auto& [path, definition] : evaluated) {
    auto package = source_packages.find(path);
    if (package == source_packages.end()) {
      throw errors::into_error(errors::ErrorMetadata::bad_request(
          "MissingSourcePackage", "Missing source package for component"));
    }
    auto contents = downloaded.find(path);
    if (contents == downloaded.end()) {
      throw errors::Error("Missing downloaded source package for component");
    }
    auto [analyze_results, module_list] = gather_modules(definition.functions, contents->second);

    std::optional<value::DeveloperDocumentId> id;
    auto existing = stored.find(path);
    if (existing != stored.end()) {
      co_await modify_component_definition(existing->second, definition.definition);
      id = existing->second->id().developer_id;
    } else {
      id = co_await create_component_definition(definition.definition);
    }
    out.definition_diffs.emplace(path, ComponentDefinitionDiff{});
    NewModules modules{std::move(module_list), package->second, std::move(analyze_results)};
    out.modules_by_definition.emplace(*id, std::move(modules));
    out.udf_configs_by_definition.emplace(*id, definition.udf_config);
  }
  co_return out;
}

}  // namespace quorva::model::components
