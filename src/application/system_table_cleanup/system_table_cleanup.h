#pragma once
// The system table cleanup worker ("system_table_cleanup_worker"): removes rows of system tables
// that nothing needs any more and hard-deletes the `_tables` rows of tables whose documents the
// retention workers have removed.
//
// Each cycle waits a random fraction of SYSTEM_TABLE_CLEANUP_FREQUENCY_SECONDS, then runs, in
// order, each step in transactions of its own: hidden tables older than twice
// MAX_IMPORT_AGE_SECONDS; tables of namespaces whose component is gone; `_index_backfills` rows of
// indexes no longer being built; expired, failed and canceled `_exports` rows (with their
// archives); unreferenced `_source_packages` rows; `_session_requests` rows older than
// MAX_SESSION_CLEANUP_DURATION_HOURS, in rate-limited chunks from a cursor. The first failing
// step ends the cycle; it is reported ("SystemTableCleanupWorker died") and a fresh cycle loop
// starts. A second task, "cleanup_deleted_tablets", removes the `_tables` row of each tablet the
// retention workers report on the deleted-tablet channel.
//
// MAX_SESSION_CLEANUP_DURATION_HOURS=0 switches the whole worker off: nothing starts and the
// deleted-tablet receiver is dropped (the retention workers then keep the rows).
#include <memory>
#include <optional>
#include <utility>

#include "common/document/creation_time.h"
#include "common/runtime/rate_limiter.h"
#include "common/runtime/runtime.h"
#include "database/database.h"
#include "database/retention/retention.h"
#include "storage/storage.h"
#include "value/document_id.h"
#include "value/table_name.h"

namespace quorva::application::system_table_cleanup {

// The position after the last `_session_requests` row read.
struct CleanupCursor {
  common::document::CreationTime creation_time;
  value::ResolvedDocumentId id;
};

// Whether a Hidden table whose row was created at `created` is, at `now`, older than `limit_ms`
// (strictly; whole milliseconds, a negative age counting as 0).
bool hidden_table_expired(common::document::CreationTime now,
                          common::document::CreationTime created, double limit_ms);

class SystemTableCleanupWorker {
 public:
  // Spawns "system_table_cleanup_worker" and returns its handle. `exports_storage` is the store
  // the snapshot exports write their archives to.
  static std::unique_ptr<runtime::SpawnHandle> create(
      runtime::RuntimePtr runtime, database::Database database, storage::StoragePtr exports_storage,
      database::retention::DeletedTabletReceiver deleted_tablets);

  SystemTableCleanupWorker(runtime::RuntimePtr runtime, database::Database database,
                           storage::StoragePtr exports_storage)
      : runtime_(std::move(runtime)),
        database_(std::move(database)),
        exports_storage_(std::move(exports_storage)) {}

  // The cycle loop; returns only with an error.
  runtime::Future<void> run();

  runtime::Future<void> cleanup_hidden_tables();
  runtime::Future<void> cleanup_orphaned_table_namespaces();
  runtime::Future<void> cleanup_index_backfills();
  // Deletes the `_exports` rows that ended more than MAX_EXPIRED_SNAPSHOT_AGE_DAYS before the
  // transaction's begin timestamp, and the archives of the completed ones, in one transaction
  // ("system_table_cleanup") committed after the archives are gone. An archive that is already
  // missing counts as deleted, so that a pass whose commit failed after deleting archives does
  // not fail every later pass; any other storage failure ends the step with the rows kept.
  runtime::Future<void> cleanup_expired_exports();
  // Deletes the `_source_packages` rows that no `_modules` row of their namespace refers to, at
  // most 1000 per pass, in one transaction ("cleanup_unused_source_packages").
  runtime::Future<void> cleanup_unused_source_packages();

  // Deletes the rows of `table` (root namespace) created before `cutoff`, reading after `cursor`
  // in chunks of SYSTEM_TABLE_CLEANUP_CHUNK_SIZE along `by_creation_time`, deleting
  // SESSION_CLEANUP_DELETE_CONCURRENCY chunks at once, one limiter cell per deleted row. The
  // cursor the reads reached. A concurrency of 0 fails with "SESSION_CLEANUP_DELETE_CONCURRENCY
  // must be at least 1".
  runtime::Future<std::optional<CleanupCursor>> cleanup_system_table(
      value::TableName table, std::optional<CleanupCursor> cursor,
      common::document::CreationTime cutoff, runtime::RateLimiterPtr limiter);
  // The next chunk after `cursor` (which it moves), empty when nothing is left below `cutoff`.
  runtime::Future<std::vector<value::ResolvedDocumentId>> cleanup_system_table_read_chunk(
      value::TableName table, common::document::CreationTime cutoff,
      std::optional<CleanupCursor>& cursor);
  // Deletes the chunk's rows in one transaction ("system_table_cleanup"); how many.
  runtime::Future<size_t> cleanup_system_table_delete_chunk(
      value::TableName table, std::vector<value::ResolvedDocumentId> chunk);

 private:
  runtime::RuntimePtr runtime_;
  database::Database database_;
  storage::StoragePtr exports_storage_;
};

// Removes the `_tables` row of every tablet received until the channel closes; a failure is
// reported ("cleanup_deleted_tablets failed"), followed by a back-off of 1 s up to 60 s, and the
// tablet is dropped.
runtime::Future<void> cleanup_deleted_tablets(runtime::RuntimePtr runtime,
                                              database::Database database,
                                              database::retention::DeletedTabletReceiver receiver);

}  // namespace quorva::application::system_table_cleanup
