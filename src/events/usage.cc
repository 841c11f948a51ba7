#include "events/usage.h"

namespace quorva::events::usage {

namespace {

std::vector<TableStorage> to_list(
    std::map<TableUsageKey, std::pair<TableUsage, common::components::ComponentPath>>& tables) {
  std::vector<TableStorage> out;
  out.reserve(tables.size());
  for (auto& [key, entry] : tables) {
    const auto& [usage, component] = entry;
    out.push_back(TableStorage{
        .table_name = key.second.to_string(),
        .component_path = component.to_string(),
        .document_size = usage.document_size,
        .index_size = usage.index_size,
        .system_index_size = usage.system_index_size,
    });
  }
  return out;
}

}  // namespace

UsageEvent UsageEvent::from(TablesUsage usage) {
  CurrentTableStorage storage;
  storage.user_tables = to_list(usage.user_tables);
  storage.system_tables = to_list(usage.system_tables);
  storage.virtual_tables = to_list(usage.virtual_tables);
  return UsageEvent(std::move(storage));
}

runtime::Future<void> NoOpUsageEventLogger::record_async(std::vector<UsageEvent> events) {
  // Dropped here, not left to the caller: the logger owns what it was given.
  events.clear();
  co_return;
}

runtime::Future<void> NoOpUsageEventLogger::shutdown() { co_return; }

}  // namespace quorva::events::usage
