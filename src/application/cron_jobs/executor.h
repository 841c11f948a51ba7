#pragma once
// The cron executor: one task per deployment ("cron_job_executor") that starts each cron whose
// next run has come as a task of its own ("spawn_cron_job"), at most P at a time
// (SCHEDULED_JOB_EXECUTION_PARALLELISM, counted apart from the scheduled-job executor's), never
// one it is already running.
//
// Between iterations it sleeps until the first of: a finished run's id, the timer (the next run
// time; 5 s while a due cron waits for a slot), or a commit touching what the iteration read (the
// backend state, the cron tables it went through). A subscription that cannot be made ends the
// wait only after at most 1 s more. Failed iterations back off (500 ms up to 15 s); conflicts are
// reported only past UDF_EXECUTOR_OCC_MAX_RETRIES in a row.
//
// Known limit: a cron whose attempts always fail keeps its slot while it retries, so P such crons
// stop the others.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "application/application_function_runner/application_function_runner.h"
#include "application/function_log/function_execution_log.h"
#include "common/runtime/bounded_channel.h"
#include "common/runtime/runtime.h"
#include "database/database.h"
#include "model/cron_jobs/job_rows.h"
#include "sync_types/backoff.h"
#include "sync_types/timestamp.h"

namespace quorva::application::cron_jobs {

// One run of a cron to its end (attempt after attempt); the cron's id. Never fails.
using RunCronJob = std::function<runtime::Future<value::ResolvedDocumentId>(model::cron_jobs::CronJob)>;

class CronJobExecutor {
 public:
  CronJobExecutor(runtime::RuntimePtr runtime, database::Database database, RunCronJob run_job);

  // Spawns the executor over `CronJobContext::execute_job` as "cron_job_executor".
  static std::unique_ptr<runtime::SpawnHandle> start(
      runtime::RuntimePtr runtime, std::string instance_name, database::Database database,
      std::shared_ptr<application_function_runner::ApplicationFunctionRunner> runner,
      function_log::FunctionExecutionLog function_log);

  // Logs "Starting cron job executor" and runs iterations forever.
  runtime::Future<void> run();
  runtime::Future<void> run_once();

  size_t running_jobs() const { return running_job_ids_.size(); }
  const std::optional<sync_types::Timestamp>& next_job_ready_time() const {
    return next_job_ready_time_;
  }
  // Iterations begun so far.
  uint64_t passes() const { return passes_; }

 private:
  CronJobExecutor(runtime::RuntimePtr runtime, database::Database database, RunCronJob run_job,
                  std::pair<runtime::BoundedSender<value::ResolvedDocumentId>,
                            runtime::BoundedReceiver<value::ResolvedDocumentId>>
                      channel);
  runtime::Future<std::optional<sync_types::Timestamp>> query_and_start_jobs(
      database::Transaction& tx);

  runtime::RuntimePtr runtime_;
  database::Database database_;
  RunCronJob run_job_;
  size_t parallelism_;
  std::set<value::ResolvedDocumentId> running_job_ids_;
  runtime::BoundedSender<value::ResolvedDocumentId> job_done_tx_;
  runtime::BoundedReceiver<value::ResolvedDocumentId> job_done_rx_;
  std::optional<sync_types::Timestamp> next_job_ready_time_;
  sync_types::Backoff backoff_;
  uint64_t passes_ = 0;
};

}  // namespace quorva::application::cron_jobs
