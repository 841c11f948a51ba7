#pragma once
// The function execution log: the one place where every finished function run is recorded.
//
// For each run it counts the call in usage tracking, records the dashboard's per-function and
// per-table time series (dashboard_metrics.h names them), hands the run's log-stream events to the
// log sender, and appends the run to an in-memory list that the dashboard's live tail reads
// (`stream`, `stream_parts`). The console lines of an action or HTTP action are recorded while it
// runs, as progress. A background task ("concurrency_stats_logger") logs once per metrics bucket
// how many functions of each kind are running and queued, when the figures changed.
//
// Runs of functions in system modules (queries, mutations, actions) are counted in usage and
// nothing else.
//
// A `FunctionExecutionLog` is a cheap handle: copies share one log. Every operation is
// thread-safe; none fails outwards. One lock covers the state, held from a run's metric updates
// to the wake-up of waiting readers, so list order, event order and wake-up order agree.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "application/function_log/function_execution.h"
#include "common/identity/identity.h"
#include "database/subscription_manager.h"
#include "database/usage.h"
#include "database/usage_stats.h"
#include "events/log_sender.h"
#include "sync_types/serialized_args.h"
#include "udf/action_outcome.h"
#include "udf/http_action.h"
#include "value/sha256.h"
#include "udf/udf_outcome.h"
#include "udf_metrics/metric_store.h"

namespace quorva::application::function_log {

using UsageTrackerPtr = std::shared_ptr<database::UsageStatsTracker>;

// A finished action as its runner reports it.
struct ActionCompletion {
  udf::ValidatedActionOutcome outcome;
  runtime::Duration execution_time{0};
  // When the action started.
  runtime::UnixTimestamp start_time;
  ModuleEnvironment environment = ModuleEnvironment::Isolate;
  uint64_t memory_in_mb = 0;
  ExecutionContext context;
  FunctionCaller caller = FunctionCaller::Action{std::nullopt, std::nullopt};
  LogLines log_lines;
};

class FunctionExecutionLog {
 public:
  // Builds the log and starts its statistics task. Without a usage counter calls are not
  // tracked; without a sender events are dropped and the statistics task is not started.
  FunctionExecutionLog(runtime::RuntimePtr rt, database::UsageCounterPtr usage_counter,
                       events::LogSenderPtr log_sender);
  // A log that tracks no usage and drops its events (tests, tools).
  explicit FunctionExecutionLog(runtime::RuntimePtr rt);

  // Stops the statistics task; everything else keeps working.
  void shutdown() const;

  // ---- Finished runs. Each tracks usage first (asynchronously, outside the lock), then records.

  runtime::Future<void> log_query(const udf::UdfOutcome& outcome, TablesTouched tables_touched,
                                  bool was_cached, runtime::Duration execution_time,
                                  FunctionCaller caller, UsageTrackerPtr usage,
                                  ExecutionContext context, uint8_t query_run_reason) const;
  runtime::Future<void> log_query_system_error(const errors::Error& error,
                                               CanonicalizedComponentFunctionPath path,
                                               sync_types::SerializedArgs arguments,
                                               common::identity::Identity identity,
                                               runtime::Instant start, FunctionCaller caller,
                                               ExecutionContext context) const;

  runtime::Future<void> log_mutation(const udf::ValidatedUdfOutcome& outcome,
                                     TablesTouched tables_touched, runtime::Duration execution_time,
                                     FunctionCaller caller, UsageTrackerPtr usage,
                                     ExecutionContext context,
                                     std::optional<uint64_t> mutation_queue_length,
                                     std::optional<uint64_t> mutation_retry_count) const;
  runtime::Future<void> log_mutation_occ_error(const udf::ValidatedUdfOutcome& outcome,
                                               TablesTouched tables_touched,
                                               runtime::Duration execution_time,
                                               FunctionCaller caller, UsageTrackerPtr usage,
                                               ExecutionContext context, errors::OccInfo occ_info,
                                               bool will_retry,
                                               std::optional<uint64_t> mutation_queue_length,
                                               std::optional<uint64_t> mutation_retry_count) const;
  runtime::Future<void> log_mutation_system_error(
      const errors::Error& error, CanonicalizedComponentFunctionPath path,
      sync_types::SerializedArgs arguments, common::identity::Identity identity,
      runtime::Instant start, FunctionCaller caller, ExecutionContext context,
      std::optional<uint64_t> mutation_queue_length,
      std::optional<uint64_t> mutation_retry_count) const;
  // A mutation refused by the database's write-throughput limit before it ran.
  runtime::Future<void> log_mutation_write_throughput_error(
      const errors::Error& error, CanonicalizedComponentFunctionPath path,
      sync_types::SerializedArgs arguments, common::identity::Identity identity,
      runtime::Instant start, FunctionCaller caller, ExecutionContext context,
      std::optional<uint64_t> mutation_queue_length,
      std::optional<uint64_t> mutation_retry_count) const;

  runtime::Future<void> log_action(ActionCompletion completion, UsageTrackerPtr usage) const;
  runtime::Future<void> log_action_system_error(const errors::Error& error,
                                                CanonicalizedComponentFunctionPath path,
                                                sync_types::SerializedArgs arguments,
                                                common::identity::Identity identity,
                                                runtime::Instant start, FunctionCaller caller,
                                                ExecutionContext context) const;

  runtime::Future<void> log_http_action(const udf::HttpActionOutcome& outcome,
                                        HttpActionLogResult result, LogLines log_lines,
                                        runtime::Duration execution_time, FunctionCaller caller,
                                        UsageTrackerPtr usage, ExecutionContext context,
                                        value::Sha256Digest response_sha256) const;
  // `response_sha256`: the digest of the response body sent to the client (of no bytes when none
  // was), which the usage record of the call carries.
  runtime::Future<void> log_http_action_system_error(const errors::Error& error,
                                                     const udf::HttpActionRequestHead& head,
                                                     common::identity::Identity identity,
                                                     runtime::Instant start, FunctionCaller caller,
                                                     LogLines log_lines, ExecutionContext context,
                                                     value::Sha256Digest response_sha256) const;

  // ---- Progress of a running action or HTTP action (synchronous).

  // Lines of a function in a system module are dropped.
  void log_action_progress(CanonicalizedComponentFunctionPath path,
                           runtime::UnixTimestamp timestamp, ExecutionContext context,
                           LogLines log_lines, ModuleEnvironment env) const;
  void log_http_action_progress(HttpActionRoute route, runtime::UnixTimestamp timestamp,
                                ExecutionContext context, LogLines log_lines,
                                ModuleEnvironment env) const;

  // ---- Other dashboard series (synchronous).

  // The database's invalidation callback: per writing function and tablet.
  void record_subscription_invalidations(std::vector<database::InvalidationEvent> events) const;
  // The concurrency limiter's figures: functions of one environment and kind running (`queued`
  // false) or waiting.
  void log_outstanding_functions(uint64_t count, ModuleEnvironment env, UdfType udf_type,
                                 bool queued) const;
  // The scheduled-job executor's pass: the next job's due time, now, and the running jobs.
  void log_scheduled_job_stats(std::optional<runtime::SystemTime> next_job_ts,
                               runtime::SystemTime now, uint64_t num_running_jobs) const;

  // A copy of the metric store (cheap: persistent maps), for the dashboard's queries.
  udf_metrics::MetricStore metrics_snapshot() const;

  // ---- Live tail. Both wait until an entry lies after `cursor`, then return every entry after
  // it with the key of the newest entry as the new cursor.

  // Completions only, log lines included.
  runtime::Future<std::pair<std::vector<FunctionExecution>, double>> stream(double cursor) const;
  // Completions and progress records; action and HTTP action completions without their log
  // lines (their lines came as progress).
  runtime::Future<std::pair<std::vector<FunctionExecutionPart>, double>> stream_parts(
      double cursor) const;

  // ---- Internal steps, public for the code that builds records itself and for tests.

  void log_execution(FunctionExecution execution, bool send_console_events,
                     bool record_metrics) const;
  void log_execution_progress(LogLines log_lines, FunctionEventSource event_source,
                              runtime::UnixTimestamp timestamp) const;

 private:
  struct Inner;
  struct Shared;
  runtime::Future<std::pair<std::vector<FunctionExecutionPart>, double>> read_after(
      double cursor, bool completions_only) const;
  std::shared_ptr<Shared> shared_;
};

}  // namespace quorva::application::function_log
