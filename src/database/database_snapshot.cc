#include "database/database_snapshot.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "common/document/creation_time.h"
#include "common/persistence/repeatable.h"
#include "database/id_generator.h"
#include "database/table_count_snapshot.h"
#include "database/transaction_index.h"
#include "indexing/database_index_snapshot.h"
#include "sync_types/timestamp.h"

namespace quorva::database {

DatabaseSnapshot::DatabaseSnapshot(
    common::types::RepeatableTimestamp ts, Snapshot snapshot,
    common::persistence::PersistenceReaderPtr reader,
    common::persistence::RetentionValidatorPtr retention_validator,
    std::optional<indexing::IndexCacheHandle> index_cache, runtime::RuntimePtr runtime,
    common::virtual_system_mapping::VirtualSystemMapping virtual_system_mapping,
    std::shared_ptr<Searcher> searcher, std::shared_ptr<SearchStorageCell> search_storage)
    : ts_(ts),
      snapshot_(std::move(snapshot)),
      reader_(std::move(reader)),
      retention_validator_(std::move(retention_validator)),
      index_cache_(std::move(index_cache)),
      runtime_(std::move(runtime)),
      virtual_system_mapping_(std::move(virtual_system_mapping)),
      searcher_(std::move(searcher)),
      search_storage_(std::move(search_storage)) {}

TransactionTextSnapshotPtr DatabaseSnapshot::text_snapshot() const {
  return std::make_shared<TextIndexManagerSnapshot>(
      snapshot_.index_registry, snapshot_.text_indexes, searcher_, search_storage_);
}

TableCountSnapshotPtr DatabaseSnapshot::table_count_snapshot() const {
  std::shared_ptr<const table_summary::TableSummaries> summaries;
  if (snapshot_.table_summaries.has_value()) {
    summaries = std::make_shared<const table_summary::TableSummaries>(*snapshot_.table_summaries);
  }
  return std::make_shared<const TableCountsSnapshot>(std::move(summaries));
}

std::map<common::types::IndexId, sync_types::Timestamp>
DatabaseSnapshot::in_memory_indexes_last_modified() const {
  if (snapshot_.in_memory_indexes == nullptr) return {};
  return snapshot_.in_memory_indexes->in_memory_indexes_last_modified();
}

Transaction DatabaseSnapshot::begin_tx(
    common::identity::Identity identity, std::shared_ptr<FunctionUsageTracker> usage_tracker,
    TextSearchMode text_search, std::optional<indexing::DatabaseIndexSnapshotCache> cache) const {
  TransactionIdGenerator id_generator = TransactionIdGenerator::make(*runtime_);

  // Index rows the in-memory state lacks are read from persistence at exactly this timestamp
  // (the view's upper bound, so nothing newer is ever seen).
  common::persistence::RepeatablePersistence repeatable(reader_, ts_, retention_validator_);
  auto persistence_snapshot =
      std::make_shared<common::persistence::PersistenceSnapshot>(repeatable.read_snapshot(ts_));
  indexing::InMemoryIndexesPtr in_memory = snapshot_.in_memory_indexes;
  if (in_memory == nullptr) in_memory = std::make_shared<indexing::NoInMemoryIndexes>();
  indexing::DatabaseIndexSnapshot index_snapshot(
      snapshot_.index_registry, std::move(in_memory), snapshot_.table_mapping(),
      std::move(persistence_snapshot), index_cache_, std::move(cache));

  TransactionTextSnapshotPtr text_snapshot = text_search == TextSearchMode::Enabled
                                                 ? this->text_snapshot()
                                                 : std::make_shared<SearchNotEnabled>();
  TransactionIndex index(snapshot_.index_registry, std::move(index_snapshot),
                         std::move(text_snapshot));
  TableCountSnapshotPtr count_snapshot = table_count_snapshot();

  // New documents are created no earlier than the snapshot they were read at, even when the wall
  // clock is behind it.
  const sync_types::Timestamp now =
      sync_types::Timestamp::from_system_time(runtime_->system_time());
  const common::document::CreationTime creation_time =
      common::document::CreationTime::try_from(std::max(now, ts_.ts()));

  return Transaction(std::move(identity), std::move(id_generator), std::move(index),
                     snapshot_.table_registry, snapshot_.schema_registry,
                     snapshot_.component_registry, std::move(count_snapshot), creation_time,
                     runtime_, std::move(usage_tracker), virtual_system_mapping_);
}

}  // namespace quorva::database
