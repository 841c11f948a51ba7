#pragma once
// The index backfill worker ("index_worker"): makes new database indexes usable.
//
// A database index is created `Backfilling`. The worker finds every such index (reading `_index`
// and `_index_backfills` in a system transaction), and per table runs a task ("backfill_tablet",
// at most INDEX_BACKFILL_CONCURRENCY at once; indexes of one table queued with equal cursors share
// one task and one table scan) that
//   1. writes the rows through the index writer (index_writer.h), resuming after the stored
//      cursor when it has a position, recording progress in `_index_backfills` as the writer
//      reports it;
//   2. sets `retention_started` (under the shared metadata lock) and runs index retention over the
//      new indexes from their creation lower bound up to the index bound;
//   3. commits the new state (under the lock): `Backfilled` for user indexes (this worker never
//      enables them), `Enabled` for indexes of system tables and with reserved descriptors.
// Each stage is committed before the next starts, so a failed task leaves the index
// `Backfilling` and a later iteration picks it up where the stored record says.
//
// The loop is driven by a subscription on what it read: each iteration waits for a task's end, a
// progress report or an invalidation (in that order of preference), then reads `_index` afresh.
// A failed iteration is reported ("IndexWorkerLoop died") and retried after a back-off from
// INDEX_WORKERS_INITIAL_BACKOFF up to INDEX_WORKERS_MAX_BACKOFF, reset only by an invalidation;
// running tasks and queued entries survive it.
#include <memory>
#include <string>

#include "common/persistence/persistence.h"
#include "common/runtime/runtime.h"
#include "database/database.h"
#include "database/usage.h"

namespace quorva::database::database_index_workers {

class IndexWorker {
 public:
  // Builds the worker (its progress channel, the shared row limiter, the index writer over the
  // persistence's reader) and returns its long-running task, which never completes by itself;
  // the caller spawns it as "index_worker". Logs "Starting IndexWorker".
  static runtime::Future<void> create(runtime::RuntimePtr runtime,
                                      common::persistence::PersistencePtr persistence,
                                      common::persistence::RetentionValidatorPtr retention_validator,
                                      Database database, std::string instance_name,
                                      UsageCounterPtr usage_counter);
};

}  // namespace quorva::database::database_index_workers
