#pragma once
// The scheduled-job garbage collector ("scheduled_job_garbage_collector"): deletes finished
// `_scheduled_jobs` records (and their `_scheduled_job_args` rows) once SCHEDULED_JOB_RETENTION
// has passed since they completed.
//
// A pass walks each namespace's `by_completed_ts` index oldest first under the system identity,
// deletes what has expired (at most one batch, and stops once the transaction has read more than
// TRANSACTION_MAX_READ_SIZE_BYTES - MAX_SCHEDULED_JOB_ARGUMENT_SIZE_BYTES - 1 MiB) and commits as
// "scheduled_job_gc", then pauses SCHEDULED_JOB_GARBAGE_COLLECTION_DELAY. A pass that deletes
// nothing waits for the earliest expiry or a commit that touches what it read (a subscription
// that cannot be made: at most 1 s). Failures back off (SCHEDULED_JOB_GARBAGE_COLLECTION_*);
// a pagination-limit failure halves the batch size (rounded up, never raised again); conflicts are
// reported only after UDF_EXECUTOR_OCC_MAX_RETRIES in a row.
#include <cstddef>
#include <optional>

#include "common/runtime/runtime.h"
#include "database/database.h"
#include "sync_types/backoff.h"

namespace quorva::application::scheduled_jobs {

class ScheduledJobGarbageCollector {
 public:
  ScheduledJobGarbageCollector(runtime::RuntimePtr runtime, database::Database database);

  // Runs passes forever (ends only when aborted).
  runtime::Future<void> start();
  // Passes until one fails; the failure is thrown.
  runtime::Future<void> run();

  size_t batch_size() const { return batch_size_; }
  // Passes begun so far.
  uint64_t passes() const { return passes_; }

 private:
  // One pass; true when it deleted something (and committed).
  runtime::Future<bool> pass();

  runtime::RuntimePtr runtime_;
  database::Database database_;
  sync_types::Backoff backoff_;
  size_t batch_size_;
  uint64_t passes_ = 0;
};

}  // namespace quorva::application::scheduled_jobs
