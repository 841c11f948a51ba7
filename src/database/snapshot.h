#pragma once
// The database state at one commit timestamp (`Snapshot`), and the versions the database keeps of
// it (`SnapshotManager`).
//
// A `Snapshot` is a value whose members are persistent, structurally shared structures: copying
// one costs a few reference-count increments, so transactions copy the snapshot they begin at and
// the committer builds each commit's snapshot on a copy of the previous one.
//
// The `SnapshotManager` holds the published versions, oldest first, and always at least one. It
// has no lock of its own: the database shares it behind a reader-writer lock
// (`new_snapshot_manager`), whose writer half belongs to the committer. Lock order: the snapshot
// manager's lock may be held while the write log's mutex is taken, never the reverse.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/persistent/persistent_map.h"
#include "common/persistence/rows.h"
#include "common/runtime/runtime.h"
#include "common/runtime/sync.h"
#include "common/types/repeatable_timestamp.h"
#include "database/component_registry.h"
#include "database/pending_writes.h"
#include "database/schema_registry.h"
#include "database/search_index_managers.h"
#include "database/table_registry.h"
#include "database/table_summary/table_summary.h"
#include "indexing/in_memory_indexes.h"
#include "indexing/index_registry.h"
#include "sync_types/timestamp.h"
#include "value/table_mapping.h"

namespace quorva::database {

using common::types::RepeatableTimestamp;
using sync_types::Timestamp;

// What `Snapshot::update` gives back for one document update.
struct SnapshotUpdateResult {
  // The update's changes of every database index of the document's table.
  std::vector<common::persistence::DatabaseIndexUpdate> index_updates;
  // Bytes added to the in-memory vector and text indexes.
  size_t vector_index_bytes = 0;
  size_t text_index_bytes = 0;
};

// What the table registry asks while it checks a `_tables` write: an index registry as it was
// before the write, and which tables are the bootstrap system tables.
class IndexRegistryTableChecks final : public TableRegistryChecks {
 public:
  explicit IndexRegistryTableChecks(const indexing::IndexRegistry& registry)
      : registry_(registry) {}
  bool has_no_indexes(const value::TabletId& tablet) const override;
  bool is_bootstrap_system_table(const value::TableName& name) const override;

 private:
  const indexing::IndexRegistry& registry_;
};

struct Snapshot {
  TableRegistry table_registry;
  SchemaRegistry schema_registry;
  ComponentRegistry component_registry;
  indexing::IndexRegistry index_registry;
  // Shared and never changed once published: an update replaces the pointer.
  std::shared_ptr<const indexing::BackendInMemoryIndexes> in_memory_indexes;
  TextIndexManager text_indexes;
  VectorIndexManager vector_indexes;
  // Absent while table summaries are not loaded (table_summary/, the committer's
  // `FinishTableSummaryBootstrap`).
  std::optional<table_summary::TableSummaries> table_summaries;

  const value::TableMapping& table_mapping() const noexcept {
    return table_registry.table_mapping();
  }

  // The document count of a table: none while table summaries are not loaded, 0 for a table the
  // namespace does not have.
  std::optional<uint64_t> table_count(const value::TableNamespace& ns,
                                      const value::TableName& name) const;
  // The count and total size of a table (0 and 0 when it does not exist); the bootstrapping
  // error ("TableSummariesUnavailable") while the summaries are not loaded.
  std::pair<uint64_t, int64_t> must_table_count(const value::TableNamespace& ns,
                                                const value::TableName& name) const;

  // Applies one committed document update at `commit_ts` to the tables, the index registry, the
  // in-memory indexes, the text and vector indexes, the table summaries, the schemas and the
  // components, in that order. On an error (the registries' checks; a vector index error wrapped
  // in "Vector index update failed") the snapshot is left as it was.
  SnapshotUpdateResult update(const DocumentUpdate& update, Timestamp commit_ts);
};

// The versions of the database state by timestamp.
class SnapshotManager {
 public:
  // One version at `ts`; `persisted_max_repeatable_ts` is the durable max repeatable timestamp
  // the database loaded at (at most `ts`).
  SnapshotManager(Timestamp ts, Snapshot snapshot, Timestamp persisted_max_repeatable_ts);

  // The newest version's timestamp (every version is repeatable once published).
  RepeatableTimestamp latest_ts() const {
    return RepeatableTimestamp::new_validated(versions_.back().first);
  }
  Snapshot latest_snapshot() const { return versions_.back().second; }
  std::pair<RepeatableTimestamp, Snapshot> latest() const {
    return {latest_ts(), versions_.back().second};
  }
  Timestamp persisted_max_repeatable_ts() const noexcept { return persisted_max_repeatable_ts_; }

  // The version in force at `ts` (the newest one at or before it). Errors: "Timestamp {} is more
  // recent than latest_ts {}" after the newest, "Timestamp {} is too early, retry with a higher
  // timestamp" before the oldest version kept.
  Snapshot snapshot(Timestamp ts) const;

  // Publishes the state at `ts`, which must be above the latest ("assertion failed:
  // *self.latest_ts() < ts" stops the process): drops the versions that fell out of the
  // transaction window (those superseded by a version at or before `ts` minus
  // MAX_TRANSACTION_WINDOW, so every timestamp inside the window stays answerable), appends the
  // version, wakes the waiters for newer timestamps and adds `bytes` at `ts` to the
  // write-throughput window.
  void push(Timestamp ts, Snapshot snapshot, uint64_t bytes);

  // Records the durable max repeatable timestamp; "persisted_max_repeatable_ts went backward
  // from {} to {}" when `ts` is below the recorded one. When `ts` lies above the latest
  // version, pushes a copy of the latest snapshot at `ts` with 0 bytes. True when it pushed.
  bool bump_persisted_max_repeatable_ts(Timestamp ts);

  // Replace that part of the latest snapshot, then rebuild every pending snapshot on a copy of
  // the overwritten one.
  void overwrite_last_snapshot_in_memory_indexes(
      std::shared_ptr<const indexing::BackendInMemoryIndexes> in_memory_indexes,
      PendingWrites<Snapshot>& pending_writes);
  void overwrite_last_snapshot_text_and_vector_indexes(TextIndexManager text_indexes,
                                                       VectorIndexManager vector_indexes,
                                                       PendingWrites<Snapshot>& pending_writes);
  void overwrite_last_snapshot_table_summaries(table_summary::TableSummaries summaries,
                                               PendingWrites<Snapshot>& pending_writes);

  // Commits published so far (counted by `count_commit`); readable without the lock through the
  // shared counter.
  void count_commit() { commit_count_->fetch_add(1, std::memory_order_relaxed); }
  const std::shared_ptr<std::atomic<uint64_t>>& commit_counter() const { return commit_count_; }

  // The bytes committed within the write-throughput window (WRITE_THROUGHPUT_WINDOW) before
  // `now` (entries later than `now` count too).
  uint64_t recent_write_bytes(Timestamp now) const;
  uint64_t recent_write_bytes(Timestamp now, std::chrono::nanoseconds window) const;

  // Set by the next `push` (an event is never reused): wait on it outside the lock, then look
  // again. See `wait_for_higher_ts`.
  std::shared_ptr<runtime::AsyncEvent> next_push_event() const { return next_push_; }

  // Timestamps of the versions kept, oldest first.
  std::vector<Timestamp> version_timestamps() const;

 private:
  std::deque<std::pair<Timestamp, Snapshot>> versions_;
  Timestamp persisted_max_repeatable_ts_;
  // (commit timestamp, bytes) of the commits inside the write-throughput window.
  std::vector<std::pair<Timestamp, uint64_t>> recent_writes_;
  std::shared_ptr<runtime::AsyncEvent> next_push_;
  std::shared_ptr<std::atomic<uint64_t>> commit_count_ = std::make_shared<std::atomic<uint64_t>>(0);
};

using SnapshotManagerReader = runtime::Reader<SnapshotManager>;
using SnapshotManagerWriter = runtime::Writer<SnapshotManager>;

// The manager shared behind its reader-writer lock: reader halves for the database handle, the
// writer half for the committer.
std::pair<SnapshotManagerReader, SnapshotManagerWriter> new_snapshot_manager(
    SnapshotManager manager);

// Waits until the manager holds a version above `ts` and returns the latest timestamp then.
// Returns at once when it already does. The lock is never held across the wait.
runtime::Future<RepeatableTimestamp> wait_for_higher_ts(SnapshotManagerReader reader, Timestamp ts);

}  // namespace quorva::database
