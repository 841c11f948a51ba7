#pragma once
// One cron run: `CronJobContext::execute_job` repeats `run_function` (one attempt) with a backoff
// of 500 ms up to 15 s until an attempt succeeds.
//
// An attempt re-reads the job in a fresh transaction and ends quietly when it changed (deleted,
// rescheduled, already advanced). Otherwise:
// - a mutation runs in that transaction, with the logs cut to the 4 newest first; a returned
//   value commits together with the run log, the next run and a canceled entry for runs already
//   in the past ("cron_commit_mutation"); a thrown error (or a commit refused with a developer
//   error) drops the mutation's writes and records the error and the next run in a fresh
//   transaction ("cron_save_mutation_error"). Conflicts, write-throughput refusals and system
//   errors fail the attempt.
// - an action is marked inProgress ("cron_in_progress"), run outside any transaction, and its
//   outcome recorded with the next run ("cron_complete_action"), that write retried until it
//   sticks. An action found inProgress (an interrupted run) is not run again: it is recorded as
//   "Transient error while executing action" ("cron_finish_action").
// Run logs keep the result's rendering to 1000 bytes and the log lines to 1000 bytes in all.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "application/application_function_runner/application_function_runner.h"
#include "application/function_log/function_execution_log.h"
#include "common/runtime/runtime.h"
#include "database/database.h"
#include "database/usage_stats.h"
#include "events/log_lines.h"
#include "model/cron_jobs/job_logs.h"
#include "model/cron_jobs/job_rows.h"
#include "value/pending_value.h"

namespace quorva::application::cron_jobs {

// The most bytes a run log keeps of a result's rendering, and of its log lines in all.
inline constexpr size_t kMaxResultBytes = 1000;
inline constexpr size_t kMaxLogLineBytes = 1000;

// The value itself when its rendering fits in 1000 bytes, else the rendering cut to at most 1000
// bytes at a character boundary.
model::cron_jobs::CronJobResult truncate_result(const value::PendingValue& value);
// The lines' printable strings while their total stays within 1000 bytes; truncated when any
// was dropped.
model::cron_jobs::CronJobLogLines truncate_log_lines(const events::log_lines::LogLines& lines);

class CronJobContext {
 public:
  CronJobContext(runtime::RuntimePtr runtime, std::string instance_name,
                 database::Database database,
                 std::shared_ptr<application_function_runner::ApplicationFunctionRunner> runner,
                 function_log::FunctionExecutionLog function_log)
      : runtime_(std::move(runtime)),
        instance_name_(std::move(instance_name)),
        database_(std::move(database)),
        runner_(std::move(runner)),
        function_log_(std::move(function_log)) {}

  // Attempts until one succeeds; the job's id. Never fails.
  runtime::Future<value::ResolvedDocumentId> execute_job(model::cron_jobs::CronJob job) const;
  // One attempt; the job's id on success (recorded, or the job had changed).
  runtime::Future<value::ResolvedDocumentId> run_function(model::cron_jobs::CronJob job,
                                                          uint32_t mutation_retry_count) const;

 private:
  runtime::Future<std::optional<database::Transaction>> new_transaction_for_job_state(
      const model::cron_jobs::CronJob& job,
      std::shared_ptr<database::UsageStatsTracker> usage) const;
  runtime::Future<void> handle_mutation(database::Transaction tx, model::cron_jobs::CronJob job,
                                        std::shared_ptr<database::UsageStatsTracker> usage,
                                        uint32_t mutation_retry_count) const;
  runtime::Future<void> handle_action(database::Transaction tx, model::cron_jobs::CronJob job,
                                      std::shared_ptr<database::UsageStatsTracker> usage) const;
  runtime::Future<void> complete_action_run(
      const common::identity::Identity& identity, const model::cron_jobs::CronJob& job,
      model::cron_jobs::CronJobStatus status, model::cron_jobs::CronJobLogLines lines,
      double execution_time, common::execution_context::ExecutionContext context,
      std::shared_ptr<database::UsageStatsTracker> usage) const;
  // The next run (skipping runs already in the past, with their canceled entry) into `tx`.
  runtime::Future<void> complete_job_run(const common::identity::Identity& identity,
                                         database::Transaction& tx,
                                         const model::cron_jobs::CronJob& job,
                                         common::functions::UdfType udf_type,
                                         const common::execution_context::ExecutionContext& context,
                                         std::optional<uint32_t> mutation_retry_count) const;

  runtime::RuntimePtr runtime_;
  std::string instance_name_;
  database::Database database_;
  std::shared_ptr<application_function_runner::ApplicationFunctionRunner> runner_;
  function_log::FunctionExecutionLog function_log_;
};

}  // namespace quorva::application::cron_jobs
