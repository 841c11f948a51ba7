#include "application/function_log/function_execution_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "application/function_log/dashboard_metrics.h"
#include "base/log/log.h"
#include "common/errors/report.h"
#include "common/knobs/knobs.h"
#include "common/runtime/sync.h"
#include "common/runtime/task_names.h"
#include "common/tracing/span.h"
#include "events/call_type.h"

namespace quorva::application::function_log {

namespace ls = events::log_streaming;
using common::identity::InertIdentity;

namespace {

constexpr std::string_view kTarget = "application::function_log";

runtime::UnixTimestamp wall_clock(runtime::Runtime& rt) {
  auto ts = runtime::UnixTimestamp::from_system_time(rt.system_time());
  if (!ts) throw errors::Error("now < UNIX_EPOCH?");
  return *ts;
}

double seconds(runtime::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// State

struct FunctionExecutionLog::Inner {
  runtime::RuntimePtr rt;
  std::mutex mu;
  udf_metrics::MetricStore metrics;
  std::deque<std::pair<double, FunctionExecutionPart>> log;
  size_t num_execution_completions = 0;
  std::vector<runtime::OneShotSender<bool>> waiters;
  events::LogSenderPtr log_manager_client;

  Inner(runtime::RuntimePtr runtime, udf_metrics::MetricStore store, events::LogSenderPtr sender)
      : rt(std::move(runtime)), metrics(std::move(store)), log_manager_client(std::move(sender)) {}

  // Strictly above the last key, even within one millisecond or when the clock steps back.
  // Throws for a clock before the epoch.
  double next_time() {
    auto ts = runtime::UnixTimestamp::from_system_time(rt->system_time());
    if (!ts) throw errors::Error("SystemTime before UNIX EPOCH!");
    double candidate = static_cast<double>(ts->seconds()) * 1000.0 +
                       static_cast<double>(ts->subsec_nanos()) * 0.000001;
    if (log.empty()) return candidate;
    double last = log.back().first;
    double above = std::nextafter(last, std::numeric_limits<double>::infinity());
    return std::max(candidate, above);
  }

  // `next_time`, or none (reported) for a clock before the epoch: the entry is then not logged.
  std::optional<double> next_key() {
    try {
      return next_time();
    } catch (errors::Error& e) {
      errors::report_error_sync(e);
      return std::nullopt;
    }
  }

  void send(std::vector<LogEvent> events) {
    if (events.empty()) return;
    log_manager_client->send_logs(std::move(events));
  }

  void wake_waiters() {
    auto waiters_now = std::move(waiters);
    waiters.clear();
    for (auto& w : waiters_now) w.send(true);  // a reader that is gone is skipped
  }

  // One report per thread per 10 seconds.
  void log_metrics_error(const errors::Error& e) {
    thread_local std::optional<runtime::SystemTime> last_report;
    auto now = rt->system_time();
    if (last_report && (now < *last_report || now - *last_report < std::chrono::seconds(10))) {
      return;
    }
    last_report = now;
    log::error(kTarget, "Failed to log execution metrics: {}", e.chain());
    const auto* m = e.find<udf_metrics::UdfMetricsError>();
    if (m != nullptr && m->kind() == udf_metrics::UdfMetricsError::Kind::InternalError) {
      errors::Error copy = e;
      errors::report_error_sync(copy);
    }
  }
};

struct FunctionExecutionLog::Shared {
  runtime::RuntimePtr rt;
  database::UsageCounterPtr usage_counter;
  std::shared_ptr<Inner> inner;
  std::mutex handle_mu;
  std::unique_ptr<runtime::SpawnHandle> concurrency_stats_handle;
};

namespace {

ls::ConcurrencyStats query_all_concurrency_stats(const udf_metrics::MetricStore& metrics,
                                                 runtime::UnixTimestamp start,
                                                 runtime::UnixTimestamp end) {
  auto stats = [&](ModuleEnvironment env, UdfType t) {
    return ls::FunctionConcurrencyStats{get_gauge_value(metrics, env, t, false, start, end),
                                        get_gauge_value(metrics, env, t, true, start, end)};
  };
  return ls::ConcurrencyStats{stats(ModuleEnvironment::Isolate, UdfType::Query),
                              stats(ModuleEnvironment::Isolate, UdfType::Mutation),
                              stats(ModuleEnvironment::Isolate, UdfType::Action),
                              stats(ModuleEnvironment::Node, UdfType::Action),
                              stats(ModuleEnvironment::Isolate, UdfType::HttpAction)};
}

bool same_stats(const ls::ConcurrencyStats& a, const ls::ConcurrencyStats& b) {
  return a.query == b.query && a.mutation == b.mutation && a.action == b.action &&
         a.node_action == b.node_action && a.http_action == b.http_action;
}

}  // namespace

namespace {

// Holds neither the runtime nor the log strongly: the runtime owns the task, and the log may go
// first (its state is only looked at through `step`'s weak reference).
runtime::Future<void> concurrency_stats_task(std::function<void(runtime::Duration)> step,
                                             runtime::Runtime* rt, runtime::Duration width) {
  for (;;) {
    co_await rt->wait(width);
    step(width);
  }
}

}  // namespace

FunctionExecutionLog::FunctionExecutionLog(runtime::RuntimePtr rt,
                                           database::UsageCounterPtr usage_counter,
                                           events::LogSenderPtr log_sender)
    : shared_(std::make_shared<Shared>()) {
  auto config = udf_metrics::MetricStoreConfig::from_knobs();
  const runtime::Duration width = config.bucket_width;
  auto now = runtime::UnixTimestamp::from_system_time(rt->system_time())
                 .value_or(runtime::UnixTimestamp());
  // Without a sender the statistics task would have nowhere to send to: it is not started.
  const bool has_sender = log_sender != nullptr;
  if (!log_sender) log_sender = std::make_shared<events::NullLogSender>();
  shared_->rt = rt;
  shared_->usage_counter = std::move(usage_counter);
  shared_->inner =
      std::make_shared<Inner>(rt, udf_metrics::MetricStore(now, config), std::move(log_sender));

  if (!has_sender) return;
  std::weak_ptr<Inner> weak = shared_->inner;
  auto step = [weak](runtime::Duration w) {
    auto inner = weak.lock();
    if (!inner) return;
    auto now_ts = runtime::UnixTimestamp::from_system_time(inner->rt->system_time());
    if (!now_ts) return;
    std::optional<udf_metrics::MetricStore> metrics;
    {
      std::lock_guard lock(inner->mu);
      metrics.emplace(inner->metrics);
    }
    auto back = [&](runtime::Duration d) {
      return now_ts->checked_sub_duration(d).value_or(runtime::UnixTimestamp());
    };
    auto current = query_all_concurrency_stats(*metrics, back(w), *now_ts);
    auto previous = query_all_concurrency_stats(*metrics, back(2 * w), back(w));
    if (same_stats(current, previous)) return;
    auto at = now_ts->checked_sub_duration(w).value_or(*now_ts);
    std::lock_guard lock(inner->mu);
    inner->send({LogEvent{at, current}});
  };
  shared_->concurrency_stats_handle =
      rt->spawn(runtime::task_names::kConcurrencyStatsLogger,
                concurrency_stats_task(std::move(step), rt.get(), width));
}

FunctionExecutionLog::FunctionExecutionLog(runtime::RuntimePtr rt)
    : FunctionExecutionLog(std::move(rt), nullptr, nullptr) {}

void FunctionExecutionLog::shutdown() const {
  std::lock_guard lock(shared_->handle_mu);
  if (shared_->concurrency_stats_handle) shared_->concurrency_stats_handle->shutdown();
}

udf_metrics::MetricStore FunctionExecutionLog::metrics_snapshot() const {
  std::lock_guard lock(shared_->inner->mu);
  return shared_->inner->metrics;
}

// ---------------------------------------------------------------------------------------------
// Recording

void FunctionExecutionLog::log_execution(FunctionExecution execution, bool send_console_events,
                                         bool record_metrics) const {
  Inner& inner = *shared_->inner;
  // Every function call passes here, from every worker thread: what needs only the record (metric
  // names, log events) is built before the lock, and what leaves the log (events, dropped records,
  // woken readers) is handled after it, so that the lock covers the store and the list alone.
  struct CounterUpdate {
    std::string name;
    float value;
  };
  std::vector<CounterUpdate> counters;        // before the execution time, in this order
  std::vector<CounterUpdate> table_counters;  // after it
  std::string time_metric;
  std::optional<errors::Error> metrics_error;
  const auto at = execution.unix_timestamp;
  const auto execution_time = std::chrono::duration_cast<runtime::Duration>(
      std::chrono::duration<double>(std::max(execution.execution_time, 0.0)));
  if (record_metrics) {
    try {
      const auto id = execution.identifier();
      counters.push_back({udf_invocations_metric(id), 1});
      if (execution.params.has_error()) counters.push_back({udf_errors_metric(id), 1});
      if (execution.udf_type == UdfType::Query) {
        counters.push_back(
            {execution.cached_result ? udf_cache_hits_metric(id) : udf_cache_misses_metric(id),
             1});
      }
      time_metric = udf_execution_time_metric(id);
      for (const auto& [table, stats] : execution.tables_touched) {
        table_counters.push_back(
            {table_rows_read_metric(table), static_cast<float>(stats.rows_read)});
        table_counters.push_back(
            {table_rows_written_metric(table), static_cast<float>(stats.rows_written)});
      }
    } catch (const errors::Error& e) {
      metrics_error.emplace(e);
    }
  }
  std::vector<LogEvent> events;
  if (send_console_events) events = execution.console_log_events();
  try {
    auto record_events = execution.udf_execution_record_log_events();
    std::move(record_events.begin(), record_events.end(), std::back_inserter(events));
  } catch (errors::Error& e) {
    log::error(kTarget, "failed to create UDF execution record: {}", e.chain());
    errors::report_error_sync(e);
  }

  std::vector<std::pair<double, FunctionExecutionPart>> dropped;
  std::vector<runtime::OneShotSender<bool>> waiters;
  {
    std::lock_guard lock(inner.mu);
    if (metrics_error) {
      inner.log_metrics_error(*metrics_error);
    } else if (record_metrics) {
      // The store's first failure ends the changes.
      try {
        for (const auto& c : counters) inner.metrics.add_counter(c.name, at, c.value);
        inner.metrics.add_histogram(time_metric, at, execution_time);
        for (const auto& c : table_counters) inner.metrics.add_counter(c.name, at, c.value);
      } catch (const errors::Error& e) {
        inner.log_metrics_error(e);
      }
    }
    const std::optional<double> key = inner.next_key();
    if (!key) return;
    inner.log.emplace_back(*key, std::move(execution));
    inner.num_execution_completions++;
    const size_t max = *common::knobs::MAX_UDF_EXECUTION;
    while (inner.num_execution_completions > max) {
      if (std::holds_alternative<FunctionExecution>(inner.log.front().second)) {
        inner.num_execution_completions--;
      }
      dropped.push_back(std::move(inner.log.front()));
      inner.log.pop_front();
    }
    waiters = std::move(inner.waiters);
    inner.waiters.clear();
  }
  inner.send(std::move(events));
  for (auto& w : waiters) w.send(true);  // a reader that is gone is skipped
}

void FunctionExecutionLog::log_execution_progress(LogLines log_lines,
                                                  FunctionEventSource event_source,
                                                  runtime::UnixTimestamp timestamp) const {
  Inner& inner = *shared_->inner;
  std::lock_guard lock(inner.mu);
  const std::optional<double> key = inner.next_key();
  if (!key) return;
  FunctionExecutionProgress progress{std::move(event_source), std::move(log_lines), timestamp};
  inner.send(progress.console_log_events());
  inner.log.emplace_back(*key, std::move(progress));
  inner.wake_waiters();
}

namespace {

bool is_system_function(const CanonicalizedComponentFunctionPath& path) {
  return path.udf_path.module().is_system();
}

// What ran, as usage events name it.
common::functions::UdfIdentifier usage_identifier(const FunctionExecution& e) {
  if (const auto* f = e.params.function()) return common::functions::UdfIdentifier(f->identifier);
  return common::functions::UdfIdentifier(e.params.http()->route);
}

// The kind of call with the record's figures. `kind` is one of "cached_query",
// "uncached_query", "mutation", "action", "http_action".
events::usage::CallType usage_call_type(const FunctionExecution& e, std::string_view kind,
                                        const value::Sha256Digest& response_sha256) {
  using C = events::usage::CallType;
  const auto duration = std::chrono::duration_cast<C::Duration>(
      std::chrono::duration<double>(std::max(e.execution_time, 0.0)));
  const std::optional<C::Duration> user_time =
      e.user_execution_time
          ? std::optional<C::Duration>(
                std::chrono::duration_cast<C::Duration>(*e.user_execution_time))
          : std::nullopt;
  if (kind == "cached_query") return C::CachedQuery{};
  if (kind == "uncached_query") return C::UncachedQuery{duration, user_time, e.memory_used_mb};
  if (kind == "mutation") {
    std::optional<errors::OccInfo> occ = e.occ_info;
    if (occ && !occ->retry_count) occ->retry_count = e.mutation_retry_count;
    return C::Mutation{std::move(occ), duration, user_time, e.memory_used_mb};
  }
  if (kind == "action") return C::Action{duration, user_time, e.memory_used_mb, e.environment};
  return C::HttpAction{response_sha256, duration, user_time, e.memory_used_mb};
}

}  // namespace

namespace {

// Counts the call in usage tracking (when there is a tracker) and fills the record's totals.
runtime::Future<void> track_usage(database::UsageCounter* counter, const UsageTrackerPtr& usage,
                                  FunctionExecution& execution, const char* call_type,
                                  bool success, value::Sha256Digest response_sha256 = {}) {
  if (!usage) co_return;
  auto stats = usage->gather_user_stats();
  execution.usage_stats = UsageTotals::from(stats.aggregate());
  if (counter == nullptr) co_return;
  common::functions::UdfIdentifier udf_id = usage_identifier(execution);
  events::usage::CallType type = usage_call_type(execution, call_type, response_sha256);
  common::execution_context::ExecutionId execution_id = execution.context.execution_id;
  common::execution_context::RequestId request_id = execution.context.request_id;
  co_await counter->track_call(std::move(udf_id), std::move(execution_id), std::move(request_id),
                               std::move(type), success, std::move(stats));
}

FunctionExecution base_record(UdfParams params, UdfType udf_type, InertIdentity identity,
                              ExecutionContext context, FunctionCaller caller,
                              runtime::UnixTimestamp execution_timestamp,
                              runtime::Duration execution_time, runtime::Runtime& rt) {
  return FunctionExecution{
      .params = std::move(params),
      .udf_type = udf_type,
      .identity = std::move(identity),
      .context = std::move(context),
      .caller = std::move(caller),
      .environment = ModuleEnvironment::Isolate,
      .log_lines = LogLines(),
      .unix_timestamp = runtime::UnixTimestamp::from_system_time(rt.system_time())
                            .value_or(runtime::UnixTimestamp()),
      .execution_timestamp = execution_timestamp,
      .execution_time = seconds(execution_time),
      .tables_touched = {},
      .syscall_trace = {},
      .usage_stats = {},
  };
}

template <typename Outcome>
UdfParams function_params(const Outcome& outcome) {
  std::optional<errors::JsError> error;
  if (const auto* e = std::get_if<errors::JsError>(&outcome.result)) error = *e;
  return UdfParams(UdfParams::Function{outcome.path, std::move(error)});
}

template <typename Outcome>
std::optional<uint64_t> returned_bytes(const Outcome& outcome) {
  if (outcome.is_error()) return std::nullopt;
  return std::visit(
      [](const auto& v) -> std::optional<uint64_t> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, errors::JsError>) {
          return std::nullopt;
        } else {
          return v.as_str().size();
        }
      },
      outcome.result);
}

std::optional<runtime::Duration> user_time(const sync_types::Duration& d) { return d.to_chrono(); }
std::optional<runtime::Duration> user_time(const std::optional<sync_types::Duration>& d) {
  if (!d) return std::nullopt;
  return d->to_chrono();
}

runtime::Duration since(runtime::Runtime& rt, runtime::Instant start) {
  return std::max(rt.monotonic_now() - start, runtime::Instant::duration::zero());
}

}  // namespace

namespace {

// The shared part of queries and mutations.
template <typename Outcome>
FunctionExecution udf_record(const Outcome& outcome, UdfType udf_type, TablesTouched tables,
                             runtime::Duration execution_time, FunctionCaller caller,
                             ExecutionContext context, runtime::Runtime& rt) {
  FunctionExecution e =
      base_record(function_params(outcome), udf_type, outcome.identity, std::move(context),
                  std::move(caller), outcome.unix_timestamp, execution_time, rt);
  e.log_lines = outcome.log_lines;
  e.user_execution_time = user_time(outcome.user_execution_time);
  e.syscall_trace = outcome.syscall_trace;
  e.memory_used_mb = outcome.memory_in_mb;
  e.udf_server_version = outcome.udf_server_version;
  e.tables_touched = std::move(tables);
  e.function_args_bytes = outcome.arguments.get().size();
  e.return_bytes = returned_bytes(outcome);
  return e;
}

}  // namespace

runtime::Future<void> FunctionExecutionLog::log_query(const udf::UdfOutcome& outcome,
                                                      TablesTouched tables_touched, bool was_cached,
                                                      runtime::Duration execution_time,
                                                      FunctionCaller caller, UsageTrackerPtr usage,
                                                      ExecutionContext context,
                                                      uint8_t query_run_reason) const {
  auto span = common::tracing::Span::enter_with_local_parent("function_log::log_query");
  FunctionExecution e =
      udf_record(outcome, UdfType::Query, std::move(tables_touched), execution_time,
                 std::move(caller), std::move(context), *shared_->rt);
  e.cached_result = was_cached;
  e.query_run_reason = query_run_reason;
  co_await track_usage(shared_->usage_counter.get(), usage, e,
                       was_cached ? "cached_query" : "uncached_query", !outcome.is_error());
  if (is_system_function(outcome.path)) co_return;
  log_execution(std::move(e), true, true);
}

runtime::Future<void> FunctionExecutionLog::log_query_system_error(
    const errors::Error& error, CanonicalizedComponentFunctionPath path,
    sync_types::SerializedArgs arguments, common::identity::Identity identity,
    runtime::Instant start, FunctionCaller caller, ExecutionContext context) const {
  auto outcome = udf::UdfOutcome::from_error(
      errors::JsError::from_error_ref(error), std::move(path), std::move(arguments),
      InertIdentity::from_identity(std::move(identity)), *shared_->rt, std::nullopt);
  TablesTouched no_tables;
  co_await log_query(outcome, std::move(no_tables), false, since(*shared_->rt, start),
                     std::move(caller), nullptr, std::move(context), kQueryRunReasonNone);
}

namespace {

struct MutationExtras {
  std::optional<errors::OccInfo> occ_info;
  bool will_retry = false;
  std::optional<uint64_t> queue_length;
  std::optional<uint64_t> retry_count;
};

// Shared by the mutation entry points.
runtime::Future<void> log_mutation_record(const FunctionExecutionLog& log,
                                          database::UsageCounter* counter, runtime::Runtime& rt,
                                          const udf::ValidatedUdfOutcome& outcome,
                                          TablesTouched tables, runtime::Duration execution_time,
                                          FunctionCaller caller, UsageTrackerPtr usage,
                                          ExecutionContext context, MutationExtras extras) {
  FunctionExecution e = udf_record(outcome, UdfType::Mutation, std::move(tables), execution_time,
                                   std::move(caller), std::move(context), rt);
  e.will_retry = extras.will_retry;
  e.occ_info = std::move(extras.occ_info);
  e.mutation_queue_length = extras.queue_length;
  e.mutation_retry_count = extras.retry_count;
  co_await track_usage(counter, usage, e, "mutation", !outcome.is_error());
  if (is_system_function(outcome.path)) co_return;
  log.log_execution(std::move(e), true, true);
}

}  // namespace

runtime::Future<void> FunctionExecutionLog::log_mutation(
    const udf::ValidatedUdfOutcome& outcome, TablesTouched tables_touched,
    runtime::Duration execution_time, FunctionCaller caller, UsageTrackerPtr usage,
    ExecutionContext context, std::optional<uint64_t> mutation_queue_length,
    std::optional<uint64_t> mutation_retry_count) const {
  // Named locals throughout: g++ 12 mis-copies a braced or converted temporary argument of a
  // co_await'ed call.
  MutationExtras extras{std::nullopt, false, mutation_queue_length, mutation_retry_count};
  co_await log_mutation_record(*this, shared_->usage_counter.get(), *shared_->rt, outcome,
                               std::move(tables_touched), execution_time, std::move(caller),
                               std::move(usage), std::move(context), std::move(extras));
}

runtime::Future<void> FunctionExecutionLog::log_mutation_occ_error(
    const udf::ValidatedUdfOutcome& outcome, TablesTouched tables_touched,
    runtime::Duration execution_time, FunctionCaller caller, UsageTrackerPtr usage,
    ExecutionContext context, errors::OccInfo occ_info, bool will_retry,
    std::optional<uint64_t> mutation_queue_length,
    std::optional<uint64_t> mutation_retry_count) const {
  MutationExtras extras{std::move(occ_info), will_retry, mutation_queue_length,
                        mutation_retry_count};
  co_await log_mutation_record(*this, shared_->usage_counter.get(), *shared_->rt, outcome,
                               std::move(tables_touched), execution_time, std::move(caller),
                               std::move(usage), std::move(context), std::move(extras));
}

runtime::Future<void> FunctionExecutionLog::log_mutation_system_error(
    const errors::Error& error, CanonicalizedComponentFunctionPath path,
    sync_types::SerializedArgs arguments, common::identity::Identity identity,
    runtime::Instant start, FunctionCaller caller, ExecutionContext context,
    std::optional<uint64_t> mutation_queue_length,
    std::optional<uint64_t> mutation_retry_count) const {
  std::optional<udf::ValidatedUdfOutcome> outcome;
  try {
    outcome = udf::ValidatedUdfOutcome::from_error(
        errors::JsError::from_error_ref(error), std::move(path), std::move(arguments),
        InertIdentity::from_identity(std::move(identity)), *shared_->rt, std::nullopt);
  } catch (const errors::Error&) {
    co_return;  // nothing is recorded for an outcome that cannot be built
  }
  MutationExtras extras{std::nullopt, false, mutation_queue_length, mutation_retry_count};
  TablesTouched no_tables;
  co_await log_mutation_record(*this, shared_->usage_counter.get(), *shared_->rt, *outcome,
                               std::move(no_tables), since(*shared_->rt, start), std::move(caller),
                               nullptr, std::move(context), std::move(extras));
}

runtime::Future<void> FunctionExecutionLog::log_mutation_write_throughput_error(
    const errors::Error& error, CanonicalizedComponentFunctionPath path,
    sync_types::SerializedArgs arguments, common::identity::Identity identity,
    runtime::Instant start, FunctionCaller caller, ExecutionContext context,
    std::optional<uint64_t> mutation_queue_length,
    std::optional<uint64_t> mutation_retry_count) const {
  co_await log_mutation_system_error(
      error, std::move(path), std::move(arguments), std::move(identity), start, std::move(caller),
      std::move(context), mutation_queue_length, mutation_retry_count);
}

runtime::Future<void> FunctionExecutionLog::log_action(ActionCompletion completion,
                                                       UsageTrackerPtr usage) const {
  const auto& outcome = completion.outcome;
  FunctionExecution e =
      base_record(function_params(outcome), UdfType::Action, outcome.identity,
                  std::move(completion.context), std::move(completion.caller),
                  outcome.unix_timestamp, completion.execution_time, *shared_->rt);
  e.environment = completion.environment;
  e.log_lines = std::move(completion.log_lines);
  e.user_execution_time = user_time(outcome.user_execution_time);
  e.syscall_trace = outcome.syscall_trace;
  e.memory_used_mb = completion.memory_in_mb;
  e.udf_server_version = outcome.udf_server_version;
  e.function_args_bytes = outcome.arguments.get().size();
  e.return_bytes = returned_bytes(outcome);
  co_await track_usage(shared_->usage_counter.get(), usage, e, "action", !outcome.is_error());
  if (is_system_function(outcome.path)) co_return;
  log_execution(std::move(e), false, true);
}

runtime::Future<void> FunctionExecutionLog::log_action_system_error(
    const errors::Error& error, CanonicalizedComponentFunctionPath path,
    sync_types::SerializedArgs arguments, common::identity::Identity identity,
    runtime::Instant start, FunctionCaller caller, ExecutionContext context) const {
  auto now = wall_clock(*shared_->rt);
  ActionCompletion completion{udf::ValidatedActionOutcome::from_system_error(
                                  std::move(path), std::move(arguments),
                                  InertIdentity::from_identity(std::move(identity)), now, error),
                              since(*shared_->rt, start),
                              now,
                              ModuleEnvironment::Invalid,
                              0,
                              std::move(context),
                              std::move(caller),
                              LogLines()};
  co_await log_action(std::move(completion), nullptr);
}

runtime::Future<void> FunctionExecutionLog::log_http_action(
    const udf::HttpActionOutcome& outcome, HttpActionLogResult result, LogLines log_lines,
    runtime::Duration execution_time, FunctionCaller caller, UsageTrackerPtr usage,
    ExecutionContext context, value::Sha256Digest response_sha256) const {
  bool success = false;
  if (const auto* code = std::get_if<HttpActionStatusCode>(&result)) success = code->code < 400;
  const bool matched = outcome.route.matched();
  FunctionExecution e =
      base_record(UdfParams(UdfParams::Http{outcome.route, std::move(result)}), UdfType::HttpAction,
                  outcome.identity, std::move(context), std::move(caller), outcome.unix_timestamp,
                  execution_time, *shared_->rt);
  e.log_lines = std::move(log_lines);
  e.user_execution_time = outcome.user_execution_time.to_chrono();
  e.syscall_trace = outcome.syscall_trace;
  e.memory_used_mb = outcome.memory_in_mb;
  e.udf_server_version = outcome.udf_server_version;
  co_await track_usage(shared_->usage_counter.get(), usage, e, "http_action", success,
                       response_sha256);
  log_execution(std::move(e), false, matched);
}

runtime::Future<void> FunctionExecutionLog::log_http_action_system_error(
    const errors::Error& error, const udf::HttpActionRequestHead& head,
    common::identity::Identity identity, runtime::Instant start, FunctionCaller caller,
    LogLines log_lines, ExecutionContext context, value::Sha256Digest response_sha256) const {
  auto js_error = errors::JsError::from_error_ref(error);
  auto outcome = udf::HttpActionOutcome::make(
      head.route_for_failure(), head, InertIdentity::from_identity(std::move(identity)),
      wall_clock(*shared_->rt), js_error, std::nullopt, std::nullopt, sync_types::Duration());
  HttpActionLogResult result = std::move(js_error);
  co_await log_http_action(outcome, std::move(result), std::move(log_lines),
                           since(*shared_->rt, start), std::move(caller), nullptr,
                           std::move(context), response_sha256);
}

// ---------------------------------------------------------------------------------------------
// Progress

namespace {

FunctionEventSource progress_source(std::string path, common::components::ComponentPath component,
                                    UdfType udf_type, ExecutionContext context,
                                    ModuleEnvironment env) {
  return FunctionEventSource{
      .component_path = std::move(component),
      .udf_path = std::move(path),
      .udf_type = udf_type,
      .cached = false,
      .context = std::move(context),
      .environment = env,
  };
}

}  // namespace

void FunctionExecutionLog::log_action_progress(CanonicalizedComponentFunctionPath path,
                                               runtime::UnixTimestamp timestamp,
                                               ExecutionContext context, LogLines log_lines,
                                               ModuleEnvironment env) const {
  if (is_system_function(path)) return;
  auto source = progress_source(path.udf_path.strip().to_string(), std::move(path.component),
                                UdfType::Action, std::move(context), env);
  log_execution_progress(std::move(log_lines), std::move(source), timestamp);
}

void FunctionExecutionLog::log_http_action_progress(HttpActionRoute route,
                                                    runtime::UnixTimestamp timestamp,
                                                    ExecutionContext context, LogLines log_lines,
                                                    ModuleEnvironment env) const {
  auto source = progress_source(route.to_string(), common::components::ComponentPath::root(),
                                UdfType::HttpAction, std::move(context), env);
  log_execution_progress(std::move(log_lines), std::move(source), timestamp);
}

// ---------------------------------------------------------------------------------------------
// Other dashboard series

void FunctionExecutionLog::record_subscription_invalidations(
    std::vector<database::InvalidationEvent> events) const {
  auto now = runtime::UnixTimestamp::from_system_time(shared_->rt->system_time());
  if (!now) return;
  Inner& inner = *shared_->inner;
  std::lock_guard lock(inner.mu);
  for (const auto& event : events) {
    if (!event.write_source) continue;
    auto name = event.write_source->display_name();
    if (name.empty()) continue;
    try {
      inner.metrics.add_counter(
          fmt::format("subscription_invalidations:{}:{}", name, event.tablet_id.to_string()), *now,
          static_cast<float>(event.count));
    } catch (const errors::Error& e) {
      inner.log_metrics_error(e);
    }
  }
}

void FunctionExecutionLog::log_outstanding_functions(uint64_t count, ModuleEnvironment env,
                                                     UdfType udf_type, bool queued) const {
  auto now = runtime::UnixTimestamp::from_system_time(shared_->rt->system_time());
  if (!now) return;
  auto name = outstanding_functions_metric(env, udf_type, queued);
  Inner& inner = *shared_->inner;
  std::lock_guard lock(inner.mu);
  try {
    inner.metrics.add_gauge_max(name, *now, static_cast<float>(count));
  } catch (const errors::Error&) {
  }
}

void FunctionExecutionLog::log_scheduled_job_stats(std::optional<runtime::SystemTime> next_job_ts,
                                                   runtime::SystemTime now,
                                                   uint64_t num_running_jobs) const {
  Inner& inner = *shared_->inner;
  std::lock_guard lock(inner.mu);
  auto lag_at = [&](runtime::SystemTime t) {
    return next_job_ts ? signed_duration_since(t, *next_job_ts)
                       : -std::numeric_limits<float>::infinity();
  };
  const float lag = lag_at(now);
  auto now_ts = runtime::UnixTimestamp::from_system_time(now);
  if (!now_ts) {
    errors::Error e("now < UNIX_EPOCH?");
    errors::report_error_sync(e);
    return;
  }
  const uint64_t lag_seconds = lag > 0 ? static_cast<uint64_t>(lag) : 0;
  if (lag > 0) {
    inner.send({LogEvent{*now_ts, ls::ScheduledJobLag{lag_seconds}}});
    inner.send({LogEvent{*now_ts, ls::SchedulerStats{num_running_jobs, lag_seconds}}});
  } else if (num_running_jobs > 0) {
    inner.send({LogEvent{*now_ts, ls::SchedulerStats{num_running_jobs, 0}}});
  }
  const std::string name(kScheduledJobsNextTsMetric);
  try {
    inner.metrics.add_gauge(name, *now_ts, lag);
  } catch (errors::Error& e) {
    const auto* m = e.find<udf_metrics::UdfMetricsError>();
    auto newest = inner.metrics.newest_bucket_index();
    if (m == nullptr || m->kind() != udf_metrics::UdfMetricsError::Kind::SamplePrecedesCutoff ||
        !newest) {
      errors::report_error_sync(e);
      return;
    }
    const auto cutoff = inner.metrics.bucket_start(*newest);
    try {
      inner.metrics.add_gauge(name, cutoff, lag_at(cutoff.as_system_time()));
    } catch (errors::Error& again) {
      errors::report_error_sync(again);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Live tail

runtime::Future<std::pair<std::vector<FunctionExecutionPart>, double>>
FunctionExecutionLog::read_after(double cursor, bool completions_only) const {
  Inner& inner = *shared_->inner;
  for (;;) {
    std::optional<runtime::OneShotReceiver<bool>> wait;
    {
      std::lock_guard lock(inner.mu);
      auto first = std::upper_bound(
          inner.log.begin(), inner.log.end(), cursor,
          [](double c, const std::pair<double, FunctionExecutionPart>& e) { return c < e.first; });
      if (first != inner.log.end()) {
        std::vector<FunctionExecutionPart> out;
        for (auto it = first; it != inner.log.end(); ++it) {
          const auto* e = std::get_if<FunctionExecution>(&it->second);
          if (completions_only) {
            if (e != nullptr) out.push_back(*e);
            continue;
          }
          out.push_back(it->second);
          // Their lines already went out as progress.
          if (e != nullptr &&
              (e->udf_type == UdfType::Action || e->udf_type == UdfType::HttpAction)) {
            std::get<FunctionExecution>(out.back()).log_lines = LogLines();
          }
        }
        co_return std::pair{std::move(out), inner.log.back().first};
      }
      auto [tx, rx] = runtime::oneshot<bool>();
      inner.waiters.push_back(std::move(tx));
      wait.emplace(std::move(rx));
    }
    co_await wait->recv();
  }
}

runtime::Future<std::pair<std::vector<FunctionExecution>, double>> FunctionExecutionLog::stream(
    double cursor) const {
  auto [parts, new_cursor] = co_await read_after(cursor, true);
  std::vector<FunctionExecution> out;
  out.reserve(parts.size());
  for (auto& p : parts) out.push_back(std::get<FunctionExecution>(std::move(p)));
  co_return std::pair{std::move(out), new_cursor};
}

runtime::Future<std::pair<std::vector<FunctionExecutionPart>, double>>
FunctionExecutionLog::stream_parts(double cursor) const {
  co_return co_await read_after(cursor, false);
}

}  // namespace quorva::application::function_log
