#include "model/file_storage/file_storage_size.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <chrono>
#include <set>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "common/document/parsed_document.h"
#include "common/errors/report.h"
#include "common/identity/identity.h"
#include "common/knobs/knobs.h"
#include "common/tracing/span.h"
#include "database/bootstrap_model/index.h"
#include "database/database_snapshot.h"
#include "database/transaction.h"
#include "model/file_storage/file_storage.h"

namespace quorva::model::file_storage {

namespace cp = common::persistence;
using sync_types::Timestamp;

namespace {

int64_t entry_size(const common::document::ResolvedDocument& doc) {
  return common::document::parse_document<FileStorageEntry>(doc)->size;
}

// The previous revisions of the log entries of a page, loaded together. Entries at or before
// `captured_ts` were read by id while capturing a table: they stand alone, with no previous
// revision to take back.
runtime::Future<cp::PrevTsRevisionMap> previous_revisions(
    const FileStorageDataSync& data_sync, const std::vector<cp::DocumentLogEntry>& page,
    Timestamp captured_ts) {
  std::set<cp::DocumentPrevTsQuery> queries;
  for (const cp::DocumentLogEntry& entry : page) {
    if (entry.ts > captured_ts && entry.prev_ts.has_value()) {
      queries.insert(cp::DocumentPrevTsQuery{entry.id, entry.ts, *entry.prev_ts});
    }
  }
  if (queries.empty()) co_return cp::PrevTsRevisionMap{};
  co_return co_await data_sync.reader->previous_revisions_of_documents(
      std::move(queries), data_sync.retention_validator);
}

}  // namespace

FileStorageDataSync FileStorageDataSync::from_snapshot(const database::DatabaseSnapshot& snapshot,
                                                       runtime::RuntimePtr runtime) {
  const auto freshness = std::chrono::duration_cast<std::chrono::nanoseconds>(
      *common::knobs::DATA_SYNC_BY_ID_FRESHNESS);
  return FileStorageDataSync{
      table_iteration::DataSyncIterator::make(
          std::move(runtime), snapshot.persistence_reader(), snapshot.retention_validator(),
          snapshot.timestamp(), *common::knobs::DATA_SYNC_PAGE_SIZE_LIMIT,
          *common::knobs::DATA_SYNC_PAGE_BYTES_LIMIT, *common::knobs::DATA_SYNC_MAX_ROWS_READ,
          sync_types::Duration::from_chrono(freshness)),
      snapshot.persistence_reader(), snapshot.retention_validator()};
}

FileStorageTargetTables file_storage_target_tables(database::Transaction& tx) {
  database::bootstrap_model::IndexModel(tx).take_indexes_dependency();
  const std::map<value::TabletId, common::types::IndexId> by_id =
      tx.index().index_registry().by_id_indexes();
  const value::TableMapping& mapping = tx.table_mapping();
  const value::TableName file_storage = FileStorageTable::table_name();
  FileStorageTargetTables targets;
  for (const value::TabletEntry& table : mapping.iter()) {
    if (table.name != file_storage || !mapping.is_active(table.tablet_id)) continue;
    auto index = by_id.find(table.tablet_id);
    if (index == by_id.end()) throw errors::Error("_file_storage by_id index not found");
    targets.emplace(table.tablet_id, index->second);
  }
  return targets;
}

runtime::Future<FileStorageSyncProgress> sync_totals(
    std::optional<FileStorageSyncProgress> progress, const FileStorageDataSync& data_sync,
    FileStorageTargetTables target_tables) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "model::file_storage::file_storage_size::sync_totals");
  int64_t total_size = progress ? progress->total_size : 0;
  int64_t file_count = progress ? progress->file_count : 0;
  std::optional<table_iteration::DataSyncPosition> position;
  if (progress) position = std::move(progress->position);
  while (true) {
    const std::optional<Timestamp> synced_before =
        position ? std::optional<Timestamp>(position->synced_ts) : std::nullopt;
    table_iteration::DataSyncPage page =
        co_await data_sync.iterator.next_page(std::move(position), target_tables);
    // Log pages hold changes after the position's synced timestamp; by-id pages hold current
    // documents at it (a walk without a position starts with a by-id page at its end timestamp).
    const Timestamp captured_ts = synced_before.value_or(page.position.synced_ts);
    const cp::PrevTsRevisionMap previous =
        co_await previous_revisions(data_sync, page.entries, captured_ts);
    for (const cp::DocumentLogEntry& entry : page.entries) {
      if (entry.value.has_value()) {
        total_size += entry_size(*entry.value);
        file_count += 1;
      }
      if (entry.ts <= captured_ts || !entry.prev_ts.has_value()) continue;
      auto prev = previous.find(cp::DocumentPrevTsQuery{entry.id, entry.ts, *entry.prev_ts});
      if (prev == previous.end()) {
        // The log names a revision persistence no longer has: the total would silently drift.
        throw errors::Error(fmt::format("Previous revision of {} at {} not found",
                                        entry.id.display(), entry.prev_ts->display()));
      }
      if (prev->second.value.has_value()) {
        total_size -= entry_size(*prev->second.value);
        file_count -= 1;
      }
    }
    position = std::move(page.position);
    if (std::holds_alternative<table_iteration::DataSyncStatus::UpToDate>(page.status.state)) {
      break;
    }
  }
  co_return FileStorageSyncProgress{std::move(*position), total_size, file_count};
}

FileStorageSizeTracker::FileStorageSizeTracker(FileStorageDataSync data_sync)
    : data_sync_(std::move(data_sync)),
      resume_threshold_(*common::knobs::FILE_STORAGE_SIZE_MIN_DOCUMENTS_TO_RESUME) {}

runtime::Future<int64_t> FileStorageSizeTracker::total_size(
    const database::DatabaseSnapshot& snapshot) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "model::file_storage::file_storage_size::FileStorageSizeTracker::total_size");
  FileStorageTargetTables targets = [&] {
    database::Transaction tx = snapshot.begin_tx(common::identity::Identity::system(), nullptr,
                                                 database::TextSearchMode::SearchNotEnabled);
    return file_storage_target_tables(tx);
  }();

  std::optional<FileStorageSyncProgress> saved = std::exchange(progress_, std::nullopt);
  if (saved.has_value()) {
    bool resumable = saved->file_count >= resume_threshold_;
    for (const value::TabletId& tablet : saved->position.synced_tablets) {
      if (!targets.contains(tablet)) resumable = false;
    }
    if (!resumable) saved.reset();
  }

  std::optional<FileStorageSyncProgress> result;
  if (saved.has_value()) {
    std::optional<errors::Error> failure;
    try {
      result = co_await sync_totals(std::move(saved), data_sync_, targets);
    } catch (errors::Error& e) {
      failure.emplace(std::move(e).context("Resuming file storage size sync failed"));
    }
    if (failure.has_value()) {
      co_await errors::report_error(*failure);
    }
  }
  if (!result.has_value()) result = co_await sync_totals(std::nullopt, data_sync_, targets);

  if (result->total_size < 0) {
    throw errors::Error(fmt::format("DataSyncIterator returned negative file storage total {}",
                                    result->total_size));
  }
  const int64_t total = result->total_size;
  progress_ = std::move(result);
  co_return total;
}

}  // namespace quorva::model::file_storage
