#pragma once
// Retention: the two lower bounds of the readable history and the workers that keep the stored
// history within them.
//
// - The index bound (`min_snapshot_ts`): no index read below it is allowed.
// - The document bound (`min_document_snapshot_ts`): no document-log read below it is allowed.
//
// `LeaderRetentionManager` owns both and is the `RetentionValidator` every persistence read and
// transaction of the database checks its snapshot with. It is built while the database loads and
// then starts four tasks:
//   "retention_advance_min_snapshot"  moves both bounds (go_advance_min_snapshot, below);
//   "retention_delete"                deletes expired index rows (index_retention.h);
//   "document_retention_delete"       deletes expired document revisions (document_retention.h);
//   "retention_tablet_deletion"       deletes every document of deleted tables (tablet_deletion.h).
//
// Storage. Both bounds and both deletion checkpoints are persistence globals ("min_snapshot_ts",
// "document_min_snapshot_ts", "confirmed_deleted_ts", "document_confirmed_deleted_ts"), each the
// internal JSON form of an Int64 value; a missing key reads as 0. A value is always written to
// persistence before the in-memory copy moves, and in memory it only moves forward, so a restart
// resumes where the last process stopped.
//
// Locks. The bounds and the two checkpoints each sit behind a split reader-writer lock with one
// writer: the advance task writes the bounds, each deletion worker its own checkpoint (only inside
// `checkpoint`). No lock is held across a persistence call. The document bound never passes the
// index checkpoint, so documents go only after the index rows that point at them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "common/persistence/persistence.h"
#include "common/persistence/retention_validator.h"
#include "common/runtime/bounded_channel.h"
#include "common/runtime/rate_limiter.h"
#include "common/runtime/runtime.h"
#include "common/runtime/shutdown.h"
#include "common/runtime/sync.h"
#include "common/runtime/watch.h"
#include "common/types/index_name.h"
#include "common/types/repeatable_timestamp.h"
#include "database/snapshot.h"
#include "sync_types/backoff.h"
#include "sync_types/timestamp.h"
#include "value/document_id.h"

namespace quorva::database::retention {

namespace cp = common::persistence;
using common::types::IndexId;
using common::types::RepeatableTimestamp;
using sync_types::Timestamp;

enum class RetentionType { Document, Index };
// "Document" / "Index".
std::string_view retention_type_debug(RetentionType type);

struct SnapshotBounds {
  RepeatableTimestamp min_snapshot_ts;
  RepeatableTimestamp min_document_snapshot_ts;
  // Each sets its bound to the larger of the current one and `ts`.
  void advance_min_snapshot_ts(RepeatableTimestamp ts);
  void advance_min_document_snapshot_ts(RepeatableTimestamp ts);
};

// A deletion worker's progress: everything due at or below `checkpoint` has been deleted.
struct Checkpoint {
  std::optional<RepeatableTimestamp> checkpoint;
  void advance_checkpoint(RepeatableTimestamp ts);
};

using BoundsReader = runtime::Reader<SnapshotBounds>;
using BoundsWriter = runtime::Writer<SnapshotBounds>;
using CheckpointReader = runtime::Reader<Checkpoint>;
using CheckpointWriter = runtime::Writer<Checkpoint>;

// OutOfRetention ("InternalServerError", "Your request couldn't be completed. Try again later.")
// under the context "{type} snapshot timestamp out of {window} retention window: {ts} < {min}".
errors::Error snapshot_invalid_error(Timestamp ts, Timestamp min_ts, RetentionType type,
                                     std::string_view window);

class LeaderRetentionManager final : public cp::RetentionValidator {
 public:
  LeaderRetentionManager(runtime::RuntimePtr runtime, BoundsReader bounds,
                         CheckpointReader index_checkpoint, CheckpointReader document_checkpoint);

  // Against the index bound (window "optimistic leader"), counting the check's metrics.
  void optimistic_validate_snapshot(Timestamp ts) override;
  // Against the index bound (window "leader"), counting the check's metrics.
  runtime::Future<void> validate_snapshot(Timestamp ts) override;
  // Against the document bound (window "leader"); no metric.
  runtime::Future<void> validate_document_snapshot(Timestamp ts) override;
  runtime::Future<Timestamp> min_snapshot_ts() override;
  runtime::Future<Timestamp> min_document_snapshot_ts() override;

  SnapshotBounds bounds() const { return *bounds_.lock(); }
  const BoundsReader& bounds_reader() const { return bounds_; }
  std::optional<RepeatableTimestamp> index_checkpoint() const {
    return index_checkpoint_.lock()->checkpoint;
  }
  std::optional<RepeatableTimestamp> document_checkpoint() const {
    return document_checkpoint_.lock()->checkpoint;
  }

 private:
  void validate_index(Timestamp ts, bool optimistic, std::string_view window);

  runtime::RuntimePtr runtime_;
  BoundsReader bounds_;
  CheckpointReader index_checkpoint_;
  CheckpointReader document_checkpoint_;
};

using LeaderRetentionManagerPtr = std::shared_ptr<LeaderRetentionManager>;

// ---- Pieces shared by the workers ----

// The stored bound of `type` ("min_snapshot_ts" / "document_min_snapshot_ts"): 0 when absent;
// "invalid retention snapshot {}" for a value that is not an Int64 (or is negative).
runtime::Future<Timestamp> latest_retention_min_snapshot_ts(cp::PersistenceReader& reader,
                                                            RetentionType type);
// The stored checkpoint of `type`, made repeatable against the persisted max repeatable
// timestamp (its error when it lies above). "invalid retention checkpoint {}" for a bad value.
runtime::Future<RepeatableTimestamp> get_checkpoint(cp::PersistenceReader& reader,
                                                    const SnapshotManagerReader& snapshot_manager,
                                                    RetentionType type);
// Writes `cursor` as the stored checkpoint of `type`, then advances the in-memory one and
// records the cursor's age and lag (or the missing-cursor count for 0).
runtime::Future<void> checkpoint(cp::Persistence& persistence, RepeatableTimestamp cursor,
                                 CheckpointWriter& checkpoint_writer, RetentionType type,
                                 const BoundsReader& bounds,
                                 const SnapshotManagerReader& snapshot_manager);
// Sleeps a uniform random time in [0, delay).
runtime::Future<void> wait_with_jitter(runtime::Runtime& rt, runtime::Duration delay);
// After a failed pass of the worker `worker`: reports the failure, then waits the backoff's next
// delay.
runtime::Future<void> back_off_after_failure(runtime::Runtime& rt, sync_types::Backoff& backoff,
                                             errors::Error& failure, std::string_view worker);

// One advance of the bound of `type`: the new bound, none when the stored one is already at or
// above the candidate, or an error (the in-memory bound unchanged). A lost lease also signals
// `shutdown`.
runtime::Future<std::optional<RepeatableTimestamp>> advance_timestamp(
    BoundsWriter& bounds, cp::Persistence& persistence,
    const SnapshotManagerReader& snapshot_manager, RetentionType type,
    const runtime::ShutdownSignal& shutdown, const CheckpointReader& index_checkpoint);

// The capacity of the deleted-tablet channel between the tablet-deletion worker and the cleanup
// of `_tables` rows.
inline constexpr size_t kDeletedTabletChannelCapacity = 100;
using DeletedTabletSender = runtime::BoundedSender<value::TabletId>;
using DeletedTabletReceiver = runtime::BoundedReceiver<value::TabletId>;
std::pair<DeletedTabletSender, DeletedTabletReceiver> deleted_tablet_channel();

// The limiter shared by document retention and tablet deletion: DOCUMENT_RETENTION_RATE_LIMIT
// documents per second, burst the same.
runtime::RateLimiterPtr new_document_deletion_limiter(runtime::RuntimePtr runtime);

// ---- Start-up ----

// What loading the bounds yields before the workers start.
struct LeaderRetentionWorkerSeed {
  LeaderRetentionManagerPtr manager;
  cp::PersistencePtr persistence;
  BoundsWriter bounds;
  CheckpointWriter index_checkpoint;
  CheckpointWriter document_checkpoint;
};

// Reads both stored bounds. A load timestamp below the index bound, then below the document
// bound, fails with `snapshot_invalid_error` (window "follower initialization").
runtime::Future<LeaderRetentionWorkerSeed> load_snapshot_bounds(runtime::RuntimePtr runtime,
                                                                cp::PersistencePtr persistence,
                                                                RepeatableTimestamp load_ts);

struct RetentionWorkersStart {
  runtime::RuntimePtr runtime;
  SnapshotManagerReader snapshot_manager;
  runtime::ShutdownSignal shutdown;
  value::TabletId index_table_id;
  IndexId tables_by_id;
  IndexId index_by_id;
  runtime::RateLimiterPtr document_deletion_limiter;
  DeletedTabletSender deleted_tablet_sender;
};

// Collects the database indexes, opens the two bound channels and spawns the four tasks (the
// tablet deletion only once the deleted tables are known). Knobs that cannot be used
// (RETENTION_CHECKPOINT_PERIOD_SECS 0: "Checkpoint period cannot be zero"; a parallelism or a
// tablet chunk size of 0) fail here, before anything is deleted. Any error fails the load.
runtime::Future<std::vector<std::unique_ptr<runtime::SpawnHandle>>> start_leader_retention_workers(
    LeaderRetentionWorkerSeed seed, RetentionWorkersStart start);

}  // namespace quorva::database::retention
