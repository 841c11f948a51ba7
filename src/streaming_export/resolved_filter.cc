#include "streaming_export/resolved_filter.h"

#include <fmt/format.h>

#include "base/error/error.h"
#include "database/reads.h"

namespace quorva::streaming_export {

std::map<ComponentId, ComponentPath> component_paths(const database::Snapshot& snapshot) {
  // Reads nothing that is checked later: the read set is dropped.
  database::TransactionReadSet scratch;
  return snapshot.component_registry.all_component_paths(scratch);
}

ResolvedStreamingExportFilter ResolvedStreamingExportFilter::resolve(
    const database::Snapshot& snapshot, const database::StreamingExportFilter& filter) {
  const std::map<ComponentId, ComponentPath> paths = component_paths(snapshot);
  const auto by_id = snapshot.index_registry.by_id_indexes();
  const value::TableMapping& mapping = snapshot.table_mapping();
  ResolvedStreamingExportFilter out;
  for (const value::TabletEntry& entry : mapping.iter()) {
    if (!database::streaming_export_table_filter(filter, entry.tablet_id, mapping, paths)) continue;
    const auto index = by_id.find(entry.tablet_id);
    if (index == by_id.end()) {
      throw errors::Error(fmt::format("by_id index for {} missing", entry.tablet_id.debug_string()));
    }
    out.tables_.emplace(entry.tablet_id, index->second);
  }
  return out;
}

std::vector<NamedTable> ResolvedStreamingExportFilter::named(const database::Snapshot& snapshot) const {
  const std::map<ComponentId, ComponentPath> paths = component_paths(snapshot);
  std::vector<NamedTable> out;
  for (const auto& [tablet, index] : tables_) {
    auto [component, table] = resolve_name(snapshot.table_mapping(), paths, tablet);
    out.push_back(NamedTable{tablet, std::move(component), std::move(table)});
  }
  return out;
}

std::vector<std::pair<ComponentPath, value::TableName>> names_not_in(
    const std::map<value::TabletId, std::pair<ComponentPath, value::TableName>>& names,
    const std::set<value::TabletId>& except) {
  std::vector<std::pair<ComponentPath, value::TableName>> out;
  for (const auto& [tablet, name] : names) {
    if (!except.contains(tablet)) out.push_back(name);
  }
  return out;
}

}  // namespace quorva::streaming_export
