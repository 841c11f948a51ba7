#pragma once
// The scheduled-job executor: one task per deployment ("scheduled_job_executor") that finds the
// scheduled functions whose time has come, across every namespace in `nextTs` order, and starts
// each as a task of its own ("spawn_scheduled_job"), at most P at a time
// (SCHEDULED_JOB_EXECUTION_PARALLELISM; 0 runs as 1 with a warning). It never starts a job it has
// started and not yet seen finish.
//
// Between passes it sleeps until the first of: a finished job's id on the results channel, the
// timer (until the next job is due; 5 s while a due job waits for a slot), or a commit that
// touches what the pass read (the backend state, the table mapping, the part of each namespace's
// `by_next_ts` index it went through). A subscription that cannot be made does not end the wait
// at once: the other events are waited for at most 1 s more, so a full subscription queue cannot
// make the loop spin. Failed passes are counted, logged with their delay, reported and slept off
// with a backoff (SCHEDULED_JOB_INITIAL_BACKOFF up to SCHEDULED_JOB_MAX_BACKOFF).
//
// Each pass begins its transaction from the index cache the previous pass's transaction handed
// back, brought forward over the commits since through the write log (a fresh transaction when
// the log no longer reaches back to it). A wait that lasts MAX_TRANSACTION_WINDOW drops the cache.
//
// What a job's run does is `ExecuteJob` (execution.h in production); it never fails, and the loop
// learns only that it has ended.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "common/runtime/bounded_channel.h"
#include "common/runtime/runtime.h"
#include "database/database.h"
#include "indexing/cache/database_index_snapshot_cache.h"
#include "model/scheduled_jobs/types.h"
#include "sync_types/backoff.h"
#include "sync_types/timestamp.h"
#include "value/document_id.h"

namespace quorva::application::scheduled_jobs {

// Runs one job (its record exactly as the scan read it) to its end; never fails.
using ExecuteJob = std::function<runtime::Future<void>(model::scheduled_jobs::ScheduledJobMetadata,
                                                       value::ResolvedDocumentId)>;
// The statistics report: the next job time (none without one), now, the running jobs.
using LogJobStats =
    std::function<void(std::optional<runtime::SystemTime>, runtime::SystemTime, uint64_t)>;

// One job of the scan: its id and its record as stored.
struct DueJob {
  value::ResolvedDocumentId id;
  model::scheduled_jobs::ScheduledJobMetadata job;
};

// The jobs of every namespace with a `_scheduled_jobs` table, merged in (`nextTs`, namespace)
// order over each namespace's `by_next_ts` index (`nextTs` set). Reads each namespace one row
// ahead of what it handed out; every row read is timed in "scheduled_jobs_query_seconds". A row
// that does not parse fails with "Failed to parse document id: {}", one without `nextTs` with
// "Could not get next_ts to run scheduled job {}".
class DueJobStream {
 public:
  explicit DueJobStream(database::Transaction& tx);
  DueJobStream(DueJobStream&&) noexcept;
  ~DueJobStream();
  runtime::Future<std::optional<DueJob>> next();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The knob P, corrected: 0 runs as 1 (logged as a warning naming the knob).
size_t execution_parallelism();

class ScheduledJobExecutor {
 public:
  ScheduledJobExecutor(runtime::RuntimePtr runtime, std::string instance_name,
                       database::Database database, ExecuteJob execute_job, LogJobStats log_stats);

  // Logs "Starting scheduled job executor" and runs passes forever (ends only when aborted).
  runtime::Future<void> run();
  // One pass: scan and start, report, wait.
  runtime::Future<void> run_once();

  size_t running_jobs() const { return running_job_ids_.size(); }
  const std::optional<sync_types::Timestamp>& next_job_ready_time() const {
    return next_job_ready_time_;
  }
  // Passes begun so far.
  uint64_t passes() const { return passes_; }
  // Whether an index cache is kept for the next pass.
  bool has_index_cache() const { return index_cache_.has_value(); }

 private:
  ScheduledJobExecutor(runtime::RuntimePtr runtime, std::string instance_name,
                       database::Database database, ExecuteJob execute_job, LogJobStats log_stats,
                       std::pair<runtime::BoundedSender<value::ResolvedDocumentId>,
                                 runtime::BoundedReceiver<value::ResolvedDocumentId>>
                           channel);
  runtime::Future<std::optional<sync_types::Timestamp>> query_and_start_jobs(
      database::Transaction& tx);
  void start_job(DueJob job);
  // Waits for the first of: results, timer, invalidation (see above).
  runtime::Future<void> wait_for_wake(database::Token token,
                                       std::optional<runtime::Duration> timer);
  // The pass's transaction, from the kept index cache when there is one.
  runtime::Future<database::Transaction> begin_pass();
  // Drops the kept index cache after MAX_TRANSACTION_WINDOW; never completes by itself.
  runtime::Future<void> drop_index_cache_later();

  runtime::RuntimePtr runtime_;
  std::string instance_name_;
  database::Database database_;
  ExecuteJob execute_job_;
  LogJobStats log_stats_;
  size_t parallelism_;
  std::set<value::ResolvedDocumentId> running_job_ids_;
  runtime::BoundedSender<value::ResolvedDocumentId> job_done_tx_;
  runtime::BoundedReceiver<value::ResolvedDocumentId> job_done_rx_;
  std::optional<sync_types::Timestamp> next_job_ready_time_;
  // The index cache of the last pass's transaction and the timestamp it is valid at.
  std::optional<std::pair<indexing::DatabaseIndexSnapshotCache, sync_types::Timestamp>> index_cache_;
  std::optional<runtime::SystemTime> last_stats_next_job_time_;
  runtime::SystemTime last_stats_time_;
  sync_types::Backoff backoff_;
  uint64_t passes_ = 0;
};

}  // namespace quorva::application::scheduled_jobs
