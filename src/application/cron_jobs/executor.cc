#include "application/cron_jobs/executor.h"

// g++ 12 misreads the coroutine frames' sized delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "application/cron_jobs/execution.h"
#include "application/cron_jobs/metrics.h"
#include "application/scheduled_jobs/executor.h"
#include "application/scheduled_jobs/loop_wait.h"
#include "base/log/log.h"
#include "common/errors/report.h"
#include "common/knobs/knobs.h"
#include "common/runtime/task_names.h"
#include "database/transaction.h"
#include "errors/error_chain.h"
#include "model/backend_state/backend_state.h"
#include "model/cron_jobs/due_jobs.h"

namespace quorva::application::cron_jobs {

namespace {

using model::cron_jobs::CronJob;

constexpr std::string_view kTarget = "application::cron_jobs";
constexpr runtime::Duration kDueJobWait = std::chrono::seconds(5);

runtime::Future<void> run_task(RunCronJob run_job, CronJob job,
                               runtime::BoundedSender<value::ResolvedDocumentId> done) {
  std::shared_ptr<runtime::AsyncEvent> gone = done.receiver_gone_event();
  std::optional<value::ResolvedDocumentId> id;
  auto run = [](RunCronJob& f, CronJob j,
                std::optional<value::ResolvedDocumentId>& out) -> runtime::Future<void> {
    out = co_await f(std::move(j));
  };
  const size_t winner = co_await runtime::first_of(gone->wait(), run(run_job, std::move(job), id));
  if (winner == 0 || !id) {
    log::error(kTarget, "Cron job receiver closed");
    co_return;
  }
  (void)co_await done.send(*id);
}

runtime::Future<void> run_executor(runtime::RuntimePtr rt, database::Database db,
                                   std::shared_ptr<CronJobContext> context) {
  CronJobExecutor executor(rt, std::move(db), [context](CronJob job) {
    return context->execute_job(std::move(job));
  });
  co_await executor.run();
}

}  // namespace

CronJobExecutor::CronJobExecutor(runtime::RuntimePtr runtime, database::Database database,
                                 RunCronJob run_job)
    : CronJobExecutor(std::move(runtime), std::move(database), std::move(run_job),
                      runtime::bounded_channel<value::ResolvedDocumentId>(
                          scheduled_jobs::execution_parallelism())) {}

CronJobExecutor::CronJobExecutor(runtime::RuntimePtr runtime, database::Database database,
                                 RunCronJob run_job,
                                 std::pair<runtime::BoundedSender<value::ResolvedDocumentId>,
                                           runtime::BoundedReceiver<value::ResolvedDocumentId>>
                                     channel)
    : runtime_(std::move(runtime)),
      database_(std::move(database)),
      run_job_(std::move(run_job)),
      parallelism_(scheduled_jobs::execution_parallelism()),
      job_done_tx_(std::move(channel.first)),
      job_done_rx_(std::move(channel.second)),
      backoff_(sync_types::Duration::from_millis(500), sync_types::Duration::from_secs(15)) {}

std::unique_ptr<runtime::SpawnHandle> CronJobExecutor::start(
    runtime::RuntimePtr runtime, std::string instance_name, database::Database database,
    std::shared_ptr<application_function_runner::ApplicationFunctionRunner> runner,
    function_log::FunctionExecutionLog function_log) {
  auto context = std::make_shared<CronJobContext>(runtime, std::move(instance_name), database,
                                                  std::move(runner), std::move(function_log));
  return runtime->spawn(runtime::task_names::kCronJobExecutor,
                        run_executor(runtime, std::move(database), std::move(context)));
}

runtime::Future<void> CronJobExecutor::run() {
  log::info(kTarget, "Starting cron job executor");
  for (;;) {
    std::optional<errors::Error> failure;
    const uint32_t failures_before = backoff_.failures();
    try {
      co_await run_once();
      backoff_.reset();
    } catch (errors::Error& e) {
      failure.emplace(std::move(e));
    }
    if (!failure) continue;
    metrics::log_cron_job_executor_error();
    const bool routine =
        errors::is_occ(*failure) && failures_before <= *common::knobs::UDF_EXECUTOR_OCC_MAX_RETRIES;
    if (!routine) co_await errors::report_error(*failure);
    std::unique_ptr<runtime::Rng> rng = runtime_->rng();
    const sync_types::Duration delay = backoff_.fail(*rng);
    log::error(kTarget, "Cron job executor failed, sleeping {}",
               runtime::format_duration_short(delay.to_chrono()));
    co_await runtime_->wait(delay.to_chrono());
  }
}

runtime::Future<void> CronJobExecutor::run_once() {
  metrics::log_cron_job_executor_poll();
  ++passes_;
  database::Transaction tx = co_await database_.begin(common::identity::Identity::unknown());
  auto state = co_await model::backend_state::BackendStateModel(tx).get_backend_state();
  if (!state->value().is_running()) {
    next_job_ready_time_.reset();
  } else if (running_job_ids_.size() < parallelism_) {
    next_job_ready_time_ = co_await query_and_start_jobs(tx);
  }
  metrics::log_running_jobs(running_job_ids_.size());

  runtime::Duration lag{0};
  std::optional<runtime::Duration> timer;
  if (next_job_ready_time_) {
    const sync_types::Timestamp now =
        sync_types::Timestamp::from_system_time(runtime_->system_time());
    // A cron due at this very nanosecond waits for a slot as a late one does (a zero timer would
    // only start an iteration that skips the scan and sets it again).
    if (*next_job_ready_time_ > now) {
      timer = runtime::Duration(static_cast<int64_t>(next_job_ready_time_->nanos() - now.nanos()));
    } else {
      lag = runtime::Duration(static_cast<int64_t>(now.nanos() - next_job_ready_time_->nanos()));
      timer = kDueJobWait;
    }
  }
  metrics::log_cron_job_execution_lag(lag);
  metrics::log_cron_job_backlog(lag);

  database::Token token = std::move(tx).into_token();
  std::shared_ptr<runtime::AsyncEvent> results = job_done_rx_.ready_event();
  runtime::Future<void> invalidation =
      scheduled_jobs::wait_for_invalidation(runtime_, database_, std::move(token));
  runtime::Future<void> others =
      timer ? scheduled_jobs::first_of_both(runtime_->wait(*timer), std::move(invalidation))
            : std::move(invalidation);
  (void)co_await runtime::first_of(scheduled_jobs::wait_for_event(results), std::move(others));
  // One finished run per wake; the others come back on the next ones.
  if (std::optional<value::ResolvedDocumentId> id = job_done_rx_.try_recv()) {
    running_job_ids_.erase(*id);
  } else if (job_done_rx_.is_finished()) {
    throw errors::Error("Job results channel closed, this is unexpected!");
  }
}

runtime::Future<std::optional<sync_types::Timestamp>> CronJobExecutor::query_and_start_jobs(
    database::Transaction& tx) {
  const sync_types::Timestamp now = sync_types::Timestamp::from_system_time(runtime_->system_time());
  model::cron_jobs::CronJobStream stream = model::cron_jobs::stream_cron_jobs_to_run(tx);
  for (;;) {
    std::optional<CronJob> job = co_await stream.next();
    if (!job) break;
    if (running_job_ids_.contains(job->id)) continue;
    if (job->next_ts > now) co_return job->next_ts;
    if (running_job_ids_.size() >= parallelism_) co_return job->next_ts;
    const value::ResolvedDocumentId id = job->id;
    runtime_->spawn_background(runtime::task_names::kSpawnCronJob,
                               run_task(run_job_, std::move(*job), job_done_tx_));
    running_job_ids_.insert(id);
  }
  co_return std::nullopt;
}

}  // namespace quorva::application::cron_jobs
