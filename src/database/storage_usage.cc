// The storage figures of a database view: document bytes and counts from the table summaries,
// index bytes estimated from the index metadata. Nothing here reads a document.
#include <fmt/format.h>

#include "database/bootstrap_model/system_metadata.h"
#include "database/database.h"
#include "database/database_snapshot.h"
#include "database/table_summary/table_summary.h"

namespace quorva::database {

namespace {

using common::components::ComponentId;
using common::components::ComponentPath;

// The estimated bytes of one index entry: the document id and timestamp every entry carries,
// plus a key part per indexed field.
constexpr uint64_t kIndexEntryBaseBytes = 40;
constexpr uint64_t kIndexEntryFieldBytes = 16;

void require_system_or_admin(const common::identity::Identity& identity, std::string_view op) {
  const auto& v = identity.variant();
  if (!std::holds_alternative<common::identity::Identity::System>(v) &&
      !std::holds_alternative<common::identity::Identity::InstanceAdmin>(v)) {
    throw errors::into_error(bootstrap_model::unauthorized_error(op));
  }
}

ComponentId component_of(const value::TableNamespace& ns) {
  return ns.is_global() ? ComponentId::root() : *ns.component_id();
}

// Every component's path; a component whose chain is broken has none.
std::map<ComponentId, ComponentPath> component_paths(const Snapshot& snapshot) {
  TransactionReadSet scratch;
  return snapshot.component_registry.all_component_paths(scratch);
}

// The active tables of every namespace, user tables first.
std::vector<value::TabletEntry> all_tables(const Snapshot& snapshot) {
  std::vector<value::TabletEntry> tables = snapshot.table_registry.iter_active_user_tables();
  for (auto& t : snapshot.table_registry.iter_active_system_tables()) tables.push_back(t);
  return tables;
}

const table_summary::TableSummaries& summaries_or_throw(const Snapshot& snapshot) {
  if (!snapshot.table_summaries.has_value()) throw table_summary::table_summary_bootstrapping_error();
  return *snapshot.table_summaries;
}

TableStorageBytes search_index_storage(const Snapshot& snapshot, bool vector) {
  const auto paths = component_paths(snapshot);
  TableStorageBytes out;
  for (const value::TabletEntry& t : all_tables(snapshot)) {
    const auto path = paths.find(component_of(t.table_namespace));
    if (path == paths.end()) continue;
    const std::vector<indexing::Index> indexes =
        vector ? snapshot.index_registry.vector_indexes_by_table(t.tablet_id)
               : snapshot.index_registry.text_indexes_by_table(t.tablet_id);
    if (indexes.empty()) continue;
    uint64_t bytes = 0;
    for (const indexing::Index& index : indexes) bytes += index.config().estimate_pricing_size_bytes();
    out[{path->second, t.name}] += bytes;
  }
  return out;
}

}  // namespace

bool Database::has_table_counts_bootstrapped() const {
  return latest_snapshot().table_summaries.has_value();
}

events::usage::TablesUsage DatabaseSnapshot::get_document_and_index_storage(
    const common::identity::Identity& identity) const {
  require_system_or_admin(identity, "get_document_and_index_storage");
  const table_summary::TableSummaries& summaries = summaries_or_throw(snapshot_);
  const auto paths = component_paths(snapshot_);
  events::usage::TablesUsage out;
  for (const value::TabletEntry& t : all_tables(snapshot_)) {
    const table_summary::TableSummary summary = summaries.tablet_summary(t.tablet_id);
    const uint64_t documents = summary.num_values();
    events::usage::TableUsage usage;
    usage.document_size = summary.total_size > 0 ? static_cast<uint64_t>(summary.total_size) : 0;
    for (const indexing::Index& index :
         snapshot_.index_registry.enabled_indexes_for_table(t.tablet_id)) {
      const auto* db = std::get_if<common::bootstrap_model::IndexConfig::Database>(&index.config().v);
      if (db == nullptr) continue;
      const uint64_t entry =
          kIndexEntryBaseBytes + kIndexEntryFieldBytes * db->spec.fields.len();
      if (index.name().descriptor().is_reserved()) {
        usage.system_index_size += entry * documents;
      } else {
        usage.index_size += entry * documents;
      }
    }
    events::usage::TableUsageKey key{t.table_namespace, t.name};
    const auto path = paths.find(component_of(t.table_namespace));
    if (path == paths.end()) {
      out.orphaned_tables.emplace(std::move(key), usage);
      continue;
    }
    if (!t.name.is_system()) {
      out.user_tables.emplace(std::move(key), std::pair{usage, path->second});
    } else if (const value::TableName* virtual_name =
                   virtual_system_mapping_.associated_virtual_table_name(t.name)) {
      out.virtual_tables.emplace(events::usage::TableUsageKey{t.table_namespace, *virtual_name},
                                 std::pair{usage, path->second});
    } else {
      out.system_tables.emplace(std::move(key), std::pair{usage, path->second});
    }
  }
  return out;
}

std::vector<TableDocumentCountEntry> DatabaseSnapshot::get_document_counts(
    const common::identity::Identity& identity) const {
  require_system_or_admin(identity, "get_document_counts");
  const table_summary::TableSummaries& summaries = summaries_or_throw(snapshot_);
  const auto paths = component_paths(snapshot_);
  std::vector<value::TabletEntry> tables = all_tables(snapshot_);
  std::sort(tables.begin(), tables.end(), [](const auto& a, const auto& b) {
    return std::tie(a.table_namespace, a.name) < std::tie(b.table_namespace, b.name);
  });
  std::vector<TableDocumentCountEntry> out;
  for (const value::TabletEntry& t : tables) {
    const uint64_t count = summaries.tablet_count(t.tablet_id);
    const auto path = paths.find(component_of(t.table_namespace));
    if (path == paths.end()) {
      if (t.name.is_system() || count == 0) continue;
      throw errors::Error(fmt::format(
          "Table {} is in an orphaned TableNamespace without a component, but has document count {}",
          t.name.to_string(), count));
    }
    out.push_back(TableDocumentCountEntry{path->second, t.name, count});
  }
  return out;
}

TableStorageBytes DatabaseSnapshot::get_vector_index_storage(
    const common::identity::Identity& identity) const {
  require_system_or_admin(identity, "get_vector_index_storage");
  return search_index_storage(snapshot_, true);
}

TableStorageBytes DatabaseSnapshot::get_text_index_storage(
    const common::identity::Identity& identity) const {
  require_system_or_admin(identity, "get_text_index_storage");
  return search_index_storage(snapshot_, false);
}

}  // namespace quorva::database
