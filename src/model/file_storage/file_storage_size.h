#pragma once
// The total size of all stored files, kept incrementally for the usage gauges.
//
// A data-sync walk over every active `_file_storage` table (of the root and of every component)
// first counts each entry once, table by table; later walks read only the document log since
// the previous one and adjust the total: a new entry adds its size, a deleted one subtracts it,
// a replaced one changes the total by the difference. The walk's position and the two counters
// form a resumable `FileStorageSyncProgress`.
//
// `FileStorageSizeTracker` keeps the progress between calls. It resumes it only when it counted
// at least FILE_STORAGE_SIZE_MIN_DOCUMENTS_TO_RESUME files (below that a full count is cheap)
// and every table it captured is still a target (a component may have been deleted); otherwise,
// and after any failed call, it counts from the start.
#include <cstdint>
#include <optional>

#include "common/persistence/persistence.h"
#include "common/persistence/retention_validator.h"
#include "common/runtime/runtime.h"
#include "table_iteration/data_sync.h"

namespace quorva::database {
class DatabaseSnapshot;
class Transaction;
}  // namespace quorva::database

namespace quorva::model::file_storage {

using FileStorageTargetTables = table_iteration::TargetTables;

struct FileStorageSyncProgress {
  table_iteration::DataSyncPosition position;
  // Sum of `size` over the current entries of the target tables, and their number.
  int64_t total_size = 0;
  int64_t file_count = 0;

  friend bool operator==(const FileStorageSyncProgress&, const FileStorageSyncProgress&) = default;
};

// The walk's reader: the data-sync iterator, plus the persistence it reads, from which the
// previous revisions of changed entries are loaded (a page of the log names only their
// timestamps).
struct FileStorageDataSync {
  table_iteration::DataSyncIterator iterator;
  common::persistence::PersistenceReaderPtr reader;
  common::persistence::RetentionValidatorPtr retention_validator;

  // An iterator over the snapshot's persistence with the data-sync knobs' limits.
  static FileStorageDataSync from_snapshot(const database::DatabaseSnapshot& snapshot,
                                           runtime::RuntimePtr runtime);
};

// Every active `_file_storage` table of every namespace, with the id of its `by_id` index.
// Records reads of the index metadata and the table mapping. A table without an enabled `by_id`
// index fails with "_file_storage by_id index not found".
FileStorageTargetTables file_storage_target_tables(database::Transaction& tx);

// Walks from `progress` (none: from the start, both counters 0) until the walk is up to date.
// Fails with BadRequest "InvalidDataSyncCursor" for a progress ahead of persistence, and with
// "Failed to parse document id: {}" for a revision that is not an entry; the progress of a failed
// call is lost.
runtime::Future<FileStorageSyncProgress> sync_totals(
    std::optional<FileStorageSyncProgress> progress, const FileStorageDataSync& data_sync,
    FileStorageTargetTables target_tables);

class FileStorageSizeTracker {
 public:
  // Reads FILE_STORAGE_SIZE_MIN_DOCUMENTS_TO_RESUME.
  explicit FileStorageSizeTracker(FileStorageDataSync data_sync);

  // The total bytes of all stored files. Used by one task at a time (the call takes the saved
  // progress and puts the new one back). A failed resumed count is logged and reported with the
  // context "Resuming file storage size sync failed", then made again from the start; a negative
  // total fails with "DataSyncIterator returned negative file storage total {}".
  runtime::Future<int64_t> total_size(const database::DatabaseSnapshot& snapshot);

  // The progress saved by the last successful call (none before it and after a failure).
  const std::optional<FileStorageSyncProgress>& progress() const noexcept { return progress_; }

 private:
  FileStorageDataSync data_sync_;
  std::optional<FileStorageSyncProgress> progress_;
  int64_t resume_threshold_;
};

}  // namespace quorva::model::file_storage
