#include "database/snapshot_loader.h"

// g++ 12 reports a false mismatched new/delete when a coroutine's frame allocation is inlined
// into another coroutine (Asio's frames use their own operator new and delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <array>
#include <map>
#include <set>
#include <string>

#include "base/error/error.h"
#include "database/bootstrap_model/defaults.h"
#include "common/bootstrap_model/components/component_metadata.h"
#include "common/bootstrap_model/schema_metadata.h"
#include "common/interval/interval.h"
#include "common/persistence/global_key.h"
#include "common/persistence/stream.h"

namespace quorva::database {

namespace cp = common::persistence;
namespace document = common::document;
using common::bootstrap_model::TableMetadata;
using common::interval::Interval;
using common::interval::Order;
using common::types::IndexId;
using errors::Error;

namespace {

constexpr std::array<cp::PersistenceGlobalKey, 4> kGlobalKeys = {
    cp::PersistenceGlobalKey::TablesByIdIndex,
    cp::PersistenceGlobalKey::TablesTabletId,
    cp::PersistenceGlobalKey::IndexByIdIndex,
    cp::PersistenceGlobalKey::IndexTabletId,
};

value::InternalId parse_global_id(cp::PersistenceGlobalKey key, const json::Value& stored) {
  if (stored.is_string()) {
    try {
      return value::InternalId::from_str(stored.as_string());
    } catch (const Error&) {
      // Reported below with the key.
    }
  }
  throw Error(fmt::format("persistence global {} is not an id: {}", cp::stored_text(key),
                          json::to_string(stored)));
}

value::TabletId tablet_of(const value::InternalId& id) {
  value::TabletId tablet;
  tablet.bytes = id.bytes();
  return tablet;
}

// Every current document of a table, read through its `by_id` index at the snapshot.
runtime::Future<std::vector<cp::LatestDocument>> scan_table(const cp::PersistenceSnapshot& snapshot,
                                                            IndexId by_id, value::TabletId tablet) {
  cp::BoxStream<cp::IndexScanItem> stream =
      snapshot.index_scan(by_id, tablet, Interval::all(), Order::Asc, 100);
  std::vector<cp::LatestDocument> out;
  for (;;) {
    std::optional<cp::IndexScanItem> item = co_await stream->next();
    if (!item) break;
    out.push_back(std::move(item->second));
  }
  co_return out;
}

// The packed documents of a table, from its in-memory `by_id` index when held, else from
// persistence.
runtime::Future<std::vector<document::PackedDocument>> table_documents(
    const cp::PersistenceSnapshot& snapshot, const indexing::IndexRegistry& registry,
    const indexing::BackendInMemoryIndexes& in_memory, value::TabletId tablet) {
  const IndexId by_id = registry.must_get_by_id(tablet).id();
  std::vector<document::PackedDocument> out;
  if (auto entries = in_memory.range(by_id, Interval::all(), Order::Asc)) {
    for (const auto& entry : *entries) out.push_back(entry.document.packed());
    co_return out;
  }
  std::vector<cp::LatestDocument> docs = co_await scan_table(snapshot, by_id, tablet);
  for (const auto& d : docs) out.push_back(document::PackedDocument::pack(d.value));
  co_return out;
}

}  // namespace

runtime::Future<std::optional<BootstrapGlobals>> read_bootstrap_globals(
    cp::PersistenceReaderPtr reader) {
  std::array<std::optional<json::Value>, 4> stored;
  size_t present = 0;
  for (size_t i = 0; i < kGlobalKeys.size(); ++i) {
    stored[i] = co_await reader->get_persistence_global(kGlobalKeys[i]);
    if (stored[i]) ++present;
  }
  if (present == 0) co_return std::nullopt;
  for (size_t i = 0; i < kGlobalKeys.size(); ++i) {
    if (!stored[i]) {
      throw Error(fmt::format("persistence global {} is missing", cp::stored_text(kGlobalKeys[i])));
    }
  }
  co_return BootstrapGlobals{
      IndexId(parse_global_id(kGlobalKeys[0], *stored[0])),
      tablet_of(parse_global_id(kGlobalKeys[1], *stored[1])),
      IndexId(parse_global_id(kGlobalKeys[2], *stored[2])),
      tablet_of(parse_global_id(kGlobalKeys[3], *stored[3])),
  };
}

runtime::Future<void> write_bootstrap_globals(cp::Persistence& persistence,
                                              BootstrapGlobals globals) {
  co_await persistence.write_persistence_global(cp::PersistenceGlobalKey::TablesByIdIndex,
                                                json::Value(globals.tables_by_id.to_string()));
  co_await persistence.write_persistence_global(cp::PersistenceGlobalKey::TablesTabletId,
                                                json::Value(globals.tables_table_id.to_string()));
  co_await persistence.write_persistence_global(cp::PersistenceGlobalKey::IndexByIdIndex,
                                                json::Value(globals.index_by_id.to_string()));
  co_await persistence.write_persistence_global(cp::PersistenceGlobalKey::IndexTabletId,
                                                json::Value(globals.index_table_id.to_string()));
}

std::pair<value::TableMapping, TableRegistry::TabletStates> table_mapping_and_states(
    const std::vector<ParsedTableDocument>& tables) {
  value::TableMapping mapping;
  TableRegistry::TabletStates states;
  for (const ParsedTableDocument& doc : tables) {
    const TableMetadata& table = doc.value();
    const value::TabletId tablet = tablet_of(doc.id().developer_id.internal_id());
    if (table.state == TableState::Active) {
      mapping.insert(tablet, table.table_namespace, table.number, table.name);
    } else {
      mapping.insert_tablet(tablet, table.table_namespace, table.number, table.name);
    }
    states.insert_or_assign(tablet, table.state);
  }
  return {std::move(mapping), std::move(states)};
}

void verify_invariants(const TableRegistry& table_registry,
                       const indexing::IndexRegistry& index_registry) {
  const value::TableMapping& mapping = table_registry.table_mapping();
  for (const indexing::SharedIndexDocument& index : index_registry.all_indexes()) {
    const value::TabletId& tablet = index->value().name.table();
    if (!mapping.id_exists(tablet)) {
      throw Error(fmt::format("Index {} belongs to unknown table {}",
                              index->id().developer_id.internal_id().to_string(),
                              tablet.to_string()));
    }
  }
  for (const value::TabletEntry& entry : mapping.iter()) {
    if (!mapping.is_active(entry.tablet_id)) continue;
    if (index_registry.get_enabled(common::types::TabletIndexName::by_id(entry.tablet_id)) ==
        nullptr) {
      throw Error(fmt::format("Table {} has no enabled `by_id` index", entry.name.to_string()));
    }
  }
}

runtime::Future<Snapshot> load_snapshot(cp::RepeatablePersistence persistence,
                                        RepeatableTimestamp ts, BootstrapGlobals globals) {
  const cp::PersistenceSnapshot snapshot = persistence.read_snapshot(ts);

  // `_tables`: the table registry.
  std::vector<cp::LatestDocument> table_docs =
      co_await scan_table(snapshot, globals.tables_by_id, globals.tables_table_id);
  std::vector<ParsedTableDocument> tables;
  tables.reserve(table_docs.size());
  for (const auto& d : table_docs)
    tables.push_back(document::parse_document<TableMetadata>(d.value));
  std::pair<value::TableMapping, TableRegistry::TabletStates> mapping_and_states =
      table_mapping_and_states(tables);
  const value::TableMapping mapping = mapping_and_states.first;
  TableRegistry table_registry =
      TableRegistry::bootstrap(mapping, std::move(mapping_and_states.second));

  // `_index`: the index registry.
  std::vector<cp::LatestDocument> index_docs =
      co_await scan_table(snapshot, globals.index_by_id, globals.index_table_id);
  std::vector<document::PackedDocument> packed_indexes;
  indexing::TimestampedDocuments timestamped_indexes;
  packed_indexes.reserve(index_docs.size());
  for (const auto& d : index_docs) {
    packed_indexes.push_back(document::PackedDocument::pack(d.value));
    timestamped_indexes.emplace_back(d.ts, packed_indexes.back());
  }
  indexing::IndexRegistry index_registry =
      indexing::IndexRegistry::bootstrap(mapping, packed_indexes);
  verify_invariants(table_registry, index_registry);

  // The in-memory indexes: the meta index, `_tables`, then every bootstrap system table.
  indexing::BackendInMemoryIndexes in_memory =
      indexing::BackendInMemoryIndexes::bootstrap(index_registry, timestamped_indexes, ts);
  {
    indexing::TimestampedDocuments timestamped_tables;
    timestamped_tables.reserve(table_docs.size());
    for (const auto& d : table_docs) {
      timestamped_tables.emplace_back(d.ts, document::PackedDocument::pack(d.value));
    }
    in_memory.load_table(index_registry, globals.tables_table_id, timestamped_tables, ts);
  }
  std::set<value::TableName> system_tables;
  for (const auto& [name, number] : bootstrap_model::DEFAULT_BOOTSTRAP_TABLE_NUMBERS()) {
    system_tables.insert(name);
  }
  co_await in_memory.load_enabled_for_tables(index_registry, mapping, snapshot, system_tables);

  // `_schemas` of every namespace and the global `_components`.
  const value::TableName schemas_name = value::TableName::from_str(kSchemasTableName);
  const value::TableName components_name = value::TableName::from_str(kComponentsTableName);
  std::map<value::TableNamespace, std::vector<ParsedSchemaDocument>> schemas;
  std::vector<ParsedComponentDocument> components;
  for (const value::TabletEntry& entry : mapping.iter()) {
    if (!mapping.is_active(entry.tablet_id)) continue;
    if (entry.name == schemas_name) {
      std::vector<document::PackedDocument> docs =
          co_await table_documents(snapshot, index_registry, in_memory, entry.tablet_id);
      auto& list = schemas[entry.table_namespace];
      for (const auto& d : docs) list.push_back(document::parse_document<SchemaMetadata>(d));
    } else if (entry.name == components_name && entry.table_namespace.is_global()) {
      std::vector<document::PackedDocument> docs =
          co_await table_documents(snapshot, index_registry, in_memory, entry.tablet_id);
      for (const auto& d : docs)
        components.push_back(document::parse_document<ComponentMetadata>(d));
    }
  }
  SchemaRegistry schema_registry = SchemaRegistry::bootstrap(std::move(schemas));
  ComponentRegistry component_registry =
      ComponentRegistry::bootstrap(mapping, std::move(components));

  VectorIndexManager vector_indexes = VectorIndexManager::bootstrap_index_metadata(index_registry);
  co_return Snapshot{
      std::move(table_registry),
      std::move(schema_registry),
      std::move(component_registry),
      std::move(index_registry),
      std::make_shared<const indexing::BackendInMemoryIndexes>(std::move(in_memory)),
      TextIndexManager::bootstrapping(),
      std::move(vector_indexes),
      std::nullopt,
  };
}

}  // namespace quorva::database
