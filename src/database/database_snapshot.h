#pragma once
// A consistent view of the database at one repeatable timestamp: the in-memory `Snapshot` of that
// version (registries, index registry, in-memory indexes, text and vector index state, table
// counts) plus the persistence view that serves the index rows the snapshot does not hold.
//
// `begin_tx` turns the view into a fresh `Transaction` at its timestamp. A view is cheap to copy
// (shared handles and persistent collections) and never changes; any number of tasks may hold one.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/identity/identity.h"
#include "common/persistence/persistence.h"
#include "common/runtime/runtime.h"
#include "common/types/repeatable_timestamp.h"
#include "common/virtual_system_mapping/virtual_system_mapping.h"
#include "database/snapshot.h"
#include "database/table_count_snapshot.h"
#include "database/transaction.h"
#include "database/transaction_text_search.h"
#include "database/usage.h"
#include "events/usage.h"
#include "indexing/cache/database_index_snapshot_cache.h"
#include "indexing/cache/index_cache.h"

namespace quorva::database {

// How the transactions begun on a view reach text search: through the database's text index
// state (transactions of the database handle), or not at all (snapshot exports, usage figures).
enum class TextSearchMode { Enabled, SearchNotEnabled };

// One table's document count, as the storage figures below report it.
struct TableDocumentCountEntry {
  common::components::ComponentPath component_path;
  value::TableName table_name;
  uint64_t count = 0;
  friend bool operator==(const TableDocumentCountEntry&, const TableDocumentCountEntry&) = default;
};

// Bytes by (component path, table name).
using TableStorageBytes =
    std::map<std::pair<common::components::ComponentPath, value::TableName>, uint64_t>;

class DatabaseSnapshot {
 public:
  // `snapshot` must be the database state at `ts`; `reader` the persistence it was loaded from.
  // `searcher` and `search_storage` serve text search (a null searcher or an empty cell make
  // searches fail with their own errors, never a wrong answer).
  DatabaseSnapshot(common::types::RepeatableTimestamp ts, Snapshot snapshot,
                   common::persistence::PersistenceReaderPtr reader,
                   common::persistence::RetentionValidatorPtr retention_validator,
                   std::optional<indexing::IndexCacheHandle> index_cache,
                   runtime::RuntimePtr runtime,
                   common::virtual_system_mapping::VirtualSystemMapping virtual_system_mapping,
                   std::shared_ptr<Searcher> searcher,
                   std::shared_ptr<SearchStorageCell> search_storage);

  common::types::RepeatableTimestamp timestamp() const noexcept { return ts_; }
  const Snapshot& snapshot() const noexcept { return snapshot_; }
  const common::persistence::PersistenceReaderPtr& persistence_reader() const noexcept {
    return reader_;
  }
  const common::persistence::RetentionValidatorPtr& retention_validator() const noexcept {
    return retention_validator_;
  }

  // The text-search state of this view as a transaction's text snapshot (its registry, text
  // indexes, segment searcher and search storage).
  TransactionTextSnapshotPtr text_snapshot() const;
  // The per-table document counts of this view (none while the table summaries bootstrap).
  TableCountSnapshotPtr table_count_snapshot() const;
  // The timestamp at which each index held whole in memory last changed, by index id.
  std::map<common::types::IndexId, sync_types::Timestamp> in_memory_indexes_last_modified() const;

  // A new transaction at this view's timestamp for `identity`, charging `usage_tracker`. It gets
  // a fresh id generator, an index view over the snapshot's index registry and a database index
  // snapshot (reading through the shared index cache when the database has one, starting from
  // `cache` when given), copies of the table, schema and component registries, the table counts,
  // and a creation time that is the later of the current time and this view's timestamp.
  Transaction begin_tx(
      common::identity::Identity identity, std::shared_ptr<FunctionUsageTracker> usage_tracker,
      TextSearchMode text_search = TextSearchMode::Enabled,
      std::optional<indexing::DatabaseIndexSnapshotCache> cache = std::nullopt) const;

  // Storage figures of this view, from its table summaries and index metadata: no document is
  // read (storage_usage.cc). Each refuses an identity other than the system or an instance admin
  // (Forbidden "SystemIdentityRequired"), and the first two fail with "TableSummariesUnavailable"
  // while the table summaries are loading.
  //
  // Per table of every namespace: its document bytes, and an estimate of its index bytes (the
  // summaries keep none): each document costs every database index an entry of its id, its
  // timestamp and a key; user indexes count as `index_size`, the reserved `by_id` and
  // `by_creation_time` as `system_index_size`. A system table behind a virtual table (`_storage`,
  // `_scheduled_functions`) is reported under the virtual table's name only; tables of a
  // namespace without a component go to `orphaned_tables`.
  events::usage::TablesUsage get_document_and_index_storage(
      const common::identity::Identity& identity) const;
  // Every table of every component, in (namespace, name) order. System tables of a namespace
  // without a component are skipped; a user table of one that holds documents fails with "Table
  // {} is in an orphaned TableNamespace without a component, but has document count {}".
  std::vector<TableDocumentCountEntry> get_document_counts(
      const common::identity::Identity& identity) const;
  // The estimated search storage of each table's vector (text) indexes, for the tables of a
  // component that have such an index.
  TableStorageBytes get_vector_index_storage(const common::identity::Identity& identity) const;
  TableStorageBytes get_text_index_storage(const common::identity::Identity& identity) const;

 private:
  common::types::RepeatableTimestamp ts_;
  Snapshot snapshot_;
  common::persistence::PersistenceReaderPtr reader_;
  common::persistence::RetentionValidatorPtr retention_validator_;
  std::optional<indexing::IndexCacheHandle> index_cache_;
  runtime::RuntimePtr runtime_;
  common::virtual_system_mapping::VirtualSystemMapping virtual_system_mapping_;
  std::shared_ptr<Searcher> searcher_;
  std::shared_ptr<SearchStorageCell> search_storage_;
};

}  // namespace quorva::database
