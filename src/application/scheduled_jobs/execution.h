#pragma once
// One scheduled function run to its end: `ScheduledJobContext::execute_job`.
//
// Every step that writes re-reads the job in its own transaction and goes on only while the
// record is still the one the execution acts on (a job cancelled, completed or rescheduled
// meanwhile is left alone; a change after the re-read surfaces as a conflict at commit).
//
// - A mutation runs in one transaction with its job set to inProgress and then success; the
//   success is committed with the mutation's writes ("scheduled_job_mutation_success"). Conflicts
//   and write-throughput refusals are retried in place (SCHEDULER_OCC_INITIAL_BACKOFF up to
//   SCHEDULER_OCC_MAX_BACKOFF); a developer error drops the attempt's writes and completes the job
//   as failed in a fresh transaction ("scheduled_job_mutation_error").
// - An action is first marked inProgress and committed ("scheduled_job_progress"), then run
//   outside any transaction, then completed ("scheduled_job_complete_action"), that last write
//   retried until it sticks. One found inProgress already (an interrupted run) is not run again:
//   it fails with "Transient error while executing action" ("scheduled_job_action_error").
// - A missing module or function fails the job with the user-facing message
//   ("scheduled_job_analyze_failure"); a query or HTTP action with the unsupported-type message
//   ("scheduled_job_bad_udf").
// - A system error is reported and, while the record is unchanged, turns into a retry: `systemErrors`
//   + 1 and `nextTs` = now + a backoff drawn from the job's failure count
//   ("scheduled_job_system_error").
//
// Every run is recorded in the function execution log and counted in the scheduled-job metrics.
#include <memory>
#include <optional>
#include <utility>

#include "application/application_function_runner/application_function_runner.h"
#include "application/function_log/function_execution_log.h"
#include "common/runtime/runtime.h"
#include "database/database.h"
#include "database/usage_stats.h"
#include "model/scheduled_jobs/types.h"
#include "value/document_id.h"

namespace quorva::application::scheduled_jobs {

// The unsupported-type message of a scheduled query or HTTP action.
std::string unsupported_function_type_message(const sync_types::CanonicalizedUdfPath& path,
                                              const common::components::ComponentPath& component,
                                              common::functions::UdfType kind);

class ScheduledJobContext {
 public:
  ScheduledJobContext(runtime::RuntimePtr runtime, database::Database database,
                      std::shared_ptr<application_function_runner::ApplicationFunctionRunner> runner,
                      function_log::FunctionExecutionLog function_log)
      : runtime_(std::move(runtime)),
        database_(std::move(database)),
        runner_(std::move(runner)),
        function_log_(std::move(function_log)) {}

  // Runs the job (its record as the executor read it) to its end; never fails.
  runtime::Future<void> execute_job(model::scheduled_jobs::ScheduledJobMetadata job,
                                    value::ResolvedDocumentId job_id) const;

  // A transaction in which the job still reads as `expected`, with the record; none when it
  // changed or its table is gone; "Missing scheduled jobs metadata document with id {}" when the
  // table exists without the document.
  template <typename Expected>
  runtime::Future<std::optional<std::pair<database::Transaction, model::scheduled_jobs::ScheduledJobMetadata>>>
  new_transaction_for_job_state(value::ResolvedDocumentId job_id, const Expected& expected,
                                std::shared_ptr<database::UsageStatsTracker> usage) const;

 private:
  runtime::Future<void> run_function(model::scheduled_jobs::ScheduledJobMetadata job,
                                     value::ResolvedDocumentId job_id) const;
  runtime::Future<void> handle_mutation(model::scheduled_jobs::ScheduledJob job,
                                        value::ResolvedDocumentId job_id,
                                        common::functions::FunctionCaller caller) const;
  runtime::Future<void> handle_action(database::Transaction tx,
                                      model::scheduled_jobs::ScheduledJob job,
                                      value::ResolvedDocumentId job_id,
                                      common::functions::FunctionCaller caller,
                                      std::shared_ptr<database::UsageStatsTracker> usage) const;
  // Writes an action's outcome once: false when the job had changed.
  runtime::Future<void> complete_action(value::ResolvedDocumentId job_id,
                                        model::scheduled_jobs::ScheduledJobMetadata expected,
                                        std::shared_ptr<database::UsageStatsTracker> usage,
                                        model::scheduled_jobs::ScheduledJobState state) const;
  runtime::Future<void> schedule_retry(value::ResolvedDocumentId job_id,
                                       model::scheduled_jobs::ScheduledJobMetadata expected,
                                       errors::Error error) const;

  runtime::RuntimePtr runtime_;
  database::Database database_;
  std::shared_ptr<application_function_runner::ApplicationFunctionRunner> runner_;
  function_log::FunctionExecutionLog function_log_;
};

}  // namespace quorva::application::scheduled_jobs
