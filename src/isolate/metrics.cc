#include "isolate/metrics.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "base/log/log.h"
#include "common/tracing/span.h"
#include "isolate/heap_stats.h"
#include "metrics/lazy.h"
#include "metrics/reporting.h"

namespace quorva::isolate {

namespace m = ::quorva::metrics;
using common::functions::UdfType;

namespace {

constexpr std::string_view kTarget = "isolate::metrics";

template <typename T>
using Lazy = m::Lazy<T>;

// ---- Requests and function runs.
constinit Lazy<m::Histogram> UDF_QUEUE_SECONDS{[] {
  return m::register_histogram("udf_queue_seconds", "UDF queue time");
}};
constinit Lazy<m::Counter> UDF_EXECUTE_FULL_TOTAL{[] {
  return m::register_counter("udf_execute_full_total", "UDF execution queue full count");
}};
constinit Lazy<m::CounterVec> UDF_REJECTED_BEFORE_EXECUTION_TOTAL{[] {
  return m::register_counter_vec("udf_rejected_before_execution_total",
                                 "UDF execution attempts rejected before execution", {"reason"});
}};
constinit Lazy<m::HistogramVec> UDF_SERVICE_REQUEST_SECONDS{[] {
  return m::register_histogram_vec("udf_service_request_seconds", "Time to service an UDF request",
                                   {"status", "udf_type"});
}};
constinit Lazy<m::HistogramVec> UDF_ISOLATE_BUILD_SECONDS{[] {
  return m::register_histogram_vec("udf_isolate_build_seconds", "Time to build isolate context",
                                   {"status"});
}};
constinit Lazy<m::CounterVec> REUSABLE_CONTEXT_INIT_TOTAL{[] {
  return m::register_counter_vec("reusable_context_init_total",
                                 "Number of times we initialized a reusable context",
                                 {"udf_type", "reused"});
}};
constinit Lazy<m::Histogram> UDF_ISOLATE_ARGUMENTS_BYTES{[] {
  return m::register_histogram("udf_isolate_arguments_bytes", "Size of isolate arguments in bytes");
}};
constinit Lazy<m::Histogram> UDF_ISOLATE_RESULT_BYTES{[] {
  return m::register_histogram("udf_isolate_result_bytes", "Size of isolate results in bytes");
}};
constinit Lazy<m::HistogramVec> USER_FUNCTION_EXECUTION_SECONDS{[] {
  return m::register_histogram_vec("user_function_execution_seconds",
                                   "Time running user code for a function in the isolate",
                                   {"udf_type"});
}};
constinit Lazy<m::Counter> UDF_USER_TIMEOUT_TOTAL{[] {
  return m::register_counter("udf_user_timeout_total", "Number of UDF user timeouts");
}};
constinit Lazy<m::Counter> UDF_SYSTEM_TIMEOUT_TOTAL{[] {
  return m::register_counter("udf_system_timeout_total", "Number of UDF system timeouts");
}};
constinit Lazy<m::Counter> ISOLATE_REQUEST_CANCELED_TOTAL{[] {
  return m::register_counter("isolate_request_canceled_total",
                             "Number of times an isolate execution have exited due to cancellation");
}};
constinit Lazy<m::CounterVec> RUN_UDF_TOTAL{[] {
  return m::register_counter_vec(
      "run_udf_total", "Number of times that UDFs invoke nested UDFs",
      {"outer_type", "inner_type", "outer_observed_identity", "inner_observed_identity"});
}};

// ---- Pool, isolates and concurrency.
constinit Lazy<m::GaugeVec> ISOLATE_POOL_MAX_INFO{[] {
  return m::register_gauge_vec("isolate_pool_max_info", "How many isolate workers can be running",
                               {"pool_name"}, /*evictable=*/false);
}};
constinit Lazy<m::GaugeVec> ISOLATE_POOL_RUNNING_COUNT_INFO{[] {
  return m::register_gauge_vec("isolate_pool_running_count_info",
                               "How many isolate workers are currently running work",
                               {"pool_name", "client_id"}, /*evictable=*/true);
}};
constinit Lazy<m::Histogram> ISOLATE_SCHEDULER_STOLEN_WORKER_AGE_SECONDS{[] {
  return m::register_histogram("isolate_scheduler_stolen_worker_age_seconds",
                               "The now - last_used_ts in seconds for the stolen worker");
}};
constinit Lazy<m::HistogramVec> CONCURRENCY_PERMIT_ACQUIRE_SECONDS{[] {
  return m::register_histogram_vec(
      "concurrency_permit_acquire_seconds",
      "Time to acquire a concurrency permit. High latency indicate that isolate threads are "
      "oversubscribed and spend time waiting for CPU instead of waiting on async work",
      {"status"});
}};
constinit Lazy<m::CounterVec> CONCURRENCY_PERMIT_TOTAL_HOLD_TIME_SECONDS{[] {
  return m::register_counter_vec("concurrency_permit_total_hold_time_seconds",
                                 "The total time concurrency limit was held for ", {"client_id"});
}};
constinit Lazy<m::Histogram> CREATE_ISOLATE_SECONDS{[] {
  return m::register_histogram("create_isolate_seconds", "Time to create a new isolate");
}};
constinit Lazy<m::Histogram> DESTROY_ISOLATE_SECONDS{[] {
  return m::register_histogram("destroy_isolate_seconds", "Time to destroy an isolate");
}};
constinit Lazy<m::CounterVec> RECREATE_ISOLATE_TOTAL{[] {
  return m::register_counter_vec("recreate_isolate_total", "Number of times an isolate is recreated",
                                 {"reason"});
}};
constinit Lazy<m::Histogram> CREATE_CONTEXT_SECONDS{[] {
  return m::register_histogram("create_context_seconds", "Time to create a new V8 context");
}};

// ---- Memory.
#define QUORVA_ISOLATE_HISTOGRAM(var, name, help) \
  constinit Lazy<m::Histogram> var{[] { return m::register_histogram(name, help); }};
#define QUORVA_ISOLATE_GAUGE(var, name, help) \
  constinit Lazy<m::Gauge> var{[] { return m::register_gauge(name, help); }};
#define QUORVA_ISOLATE_COUNTER(var, name, help) \
  constinit Lazy<m::Counter> var{[] { return m::register_counter(name, help); }};

QUORVA_ISOLATE_HISTOGRAM(ISOLATE_HEAP_SIZE_BYTES, "isolate_heap_size_bytes", "Isolate heap size")
QUORVA_ISOLATE_HISTOGRAM(ISOLATE_HEAP_SIZE_EXECUTABLE_BYTES, "isolate_heap_size_executable_bytes",
                         "Isolate executable heap size ")
QUORVA_ISOLATE_HISTOGRAM(ISOLATE_PHYSICAL_SIZE_BYTES, "isolate_physical_size_bytes",
                         "Isolate physical size")
QUORVA_ISOLATE_HISTOGRAM(ISOLATE_AVAILABLE_SIZE_BYTES, "isolate_available_size_bytes",
                         "Isolate available size")
QUORVA_ISOLATE_HISTOGRAM(ISOLATE_USED_HEAP_SIZE_BYTES, "isolate_used_heap_size_bytes",
                         "Isolate used heap size")
QUORVA_ISOLATE_HISTOGRAM(ISOLATE_HEAP_SIZE_LIMIT_BYTES, "isolate_heap_size_limit_bytes",
                         "Isolate heap size limit")
QUORVA_ISOLATE_HISTOGRAM(ISOLATE_MALLOCED_MEMORY_BYTES, "isolate_malloced_memory_bytes",
                         "Isolate malloc'd memory")
QUORVA_ISOLATE_HISTOGRAM(ISOLATE_EXTERNAL_MEMORY_BYTES, "isolate_external_memory_bytes",
                         "Isolate external memory")
QUORVA_ISOLATE_HISTOGRAM(ISOLATE_PEAK_MALLOCED_MEMORY_BYTES, "isolate_peak_malloced_memory_bytes",
                         "Isolate peak malloc'd memory")
QUORVA_ISOLATE_HISTOGRAM(ISOLATE_NATIVE_CONTEXT_TOTAL, "isolate_native_context_total",
                         "Isolate number of native contexts")
QUORVA_ISOLATE_HISTOGRAM(ISOLATE_DETACHED_CONTEXT_TOTAL, "isolate_detached_context_total",
                         "Isolate number of detached contexts")
QUORVA_ISOLATE_HISTOGRAM(ISOLATE_GLOBAL_HANDLES_SIZE_BYTES, "isolate_global_handles_size_bytes",
                         "Isolate size of all global handles")
QUORVA_ISOLATE_GAUGE(ISOLATE_TOTAL_HEAP_SIZE_BYTES, "isolate_total_heap_size_bytes",
                     "Total isolate heap size across all isolates")
QUORVA_ISOLATE_GAUGE(ISOLATE_TOTAL_HEAP_SIZE_EXECUTABLE_BYTES,
                     "isolate_total_heap_size_executable_bytes",
                     "Total isolate executable heap siz across all isolates ")
QUORVA_ISOLATE_GAUGE(ISOLATE_TOTAL_PHYSICAL_SIZE_BYTES, "isolate_total_physical_size_bytes",
                     "Total isolate physical size across all isolates")
QUORVA_ISOLATE_GAUGE(ISOLATE_TOTAL_USED_HEAP_SIZE_BYTES, "isolate_total_used_heap_size_bytes",
                     "Total isolate used heap size across all isolates")
QUORVA_ISOLATE_GAUGE(ISOLATE_TOTAL_EXTERNAL_MEMORY_BYTES, "isolate_total_external_memory_bytes",
                     "Total isolate external memory across all isolates")
QUORVA_ISOLATE_GAUGE(ISOLATE_TOTAL_MALLOCED_MEMORY_BYTES, "isolate_total_malloced_memory_bytes",
                     "Total isolate malloc'd memory across all isolates")
QUORVA_ISOLATE_GAUGE(ISOLATE_TOTAL_ARRAY_BUFFER_MEMORY_BYTES,
                     "isolate_total_array_buffer_memory_bytes",
                     "Total isolate ArrayBuffer-allocated memory across all isolates")
QUORVA_ISOLATE_COUNTER(ARRAY_BUFFER_OOM_TOTAL, "array_buffer_oom_total",
                       "Number of times that isolates hit the ArrayBuffer memory limit")
QUORVA_ISOLATE_COUNTER(ISOLATE_OUT_OF_MEMORY_TOTAL, "isolate_out_of_memory_total",
                       "Number of times isolate ran out of memory during function execution")

// ---- Modules.
constinit Lazy<m::HistogramVec> UDF_ISOLATE_LOOKUP_SOURCE_SECONDS{[] {
  return m::register_histogram_vec("udf_isolate_lookup_source_seconds",
                                   "Time to load a single module's source", {"is_system", "status"});
}};
constinit Lazy<m::HistogramVec> UDF_ISOLATE_COMPILE_MODULE_SECONDS{[] {
  return m::register_histogram_vec("udf_isolate_compile_module_seconds",
                                   "Time to compile a single module's source", {"status", "cached"});
}};
constinit Lazy<m::HistogramVec> CREATE_CODE_CACHE_SECONDS{[] {
  return m::register_histogram_vec("create_code_cache_seconds",
                                   "Time to create a code cache for a module", {"status"});
}};
constinit Lazy<m::HistogramVec> UDF_ISOLATE_INSTANTIATE_MODULE_SECONDS{[] {
  return m::register_histogram_vec("udf_isolate_instantiate_module_seconds",
                                   "Time to instantiate the top-level module", {"status"});
}};
constinit Lazy<m::HistogramVec> UDF_ISOLATE_EVALUATE_MODULE_SECONDS{[] {
  return m::register_histogram_vec("udf_isolate_evaluate_module_seconds",
                                   "Time to evaluate the top-level module", {"status"});
}};
constinit Lazy<m::HistogramVec> UDF_ISOLATE_LOAD_USER_MODULES_SECONDS{[] {
  return m::register_histogram_vec("udf_isolate_load_user_modules_seconds",
                                   "Time to load all user modules for a request",
                                   {"udf_type", "is_dynamic", "status"});
}};
constinit Lazy<m::HistogramVec> UDF_ISOLATE_MODULES_REGISTERED_TOTAL{[] {
  return m::register_histogram_vec(
      "udf_isolate_modules_registered_total",
      "Number of modules registered while loading user modules for a request",
      {"udf_type", "is_dynamic"});
}};
constinit Lazy<m::HistogramVec> UDF_ISOLATE_MODULES_REGISTERED_SOURCE_BYTES{[] {
  return m::register_histogram_vec(
      "udf_isolate_modules_registered_source_bytes",
      "Source bytes of the modules registered while loading user modules for a request",
      {"udf_type", "is_dynamic"});
}};

// ---- Host calls.
constinit Lazy<m::HistogramVec> UDF_SYSCALL_SECONDS{[] {
  return m::register_histogram_vec("udf_syscall_seconds", "Duration of UDF syscall",
                                   {"status", "syscall"});
}};
constinit Lazy<m::HistogramVec> UDF_ASYNC_SYSCALL_SECONDS{[] {
  return m::register_histogram_vec("udf_async_syscall_seconds", "Duration of UDF async syscall",
                                   {"status", "syscall"});
}};
constinit Lazy<m::HistogramVec> UDF_OP_SECONDS{[] {
  return m::register_histogram_vec("udf_op_seconds", "Duration of UDF op", {"status", "op"});
}};
constinit Lazy<m::CounterVec> UDF_UNAWAITED_OP_TOTAL{[] {
  return m::register_counter_vec("udf_unawaited_op_total",
                                 "Count of async syscalls/ops still pending when a function resolves",
                                 {"environment"});
}};
constinit Lazy<m::HistogramVec> UDF_FETCH_SECONDS{[] {
  return m::register_histogram_vec("udf_fetch_seconds", "Duration of UDF fetch", {"status"});
}};
constinit Lazy<m::CounterVec> UDF_FETCH_TOTAL{[] {
  return m::register_counter_vec("udf_fetch_total", "Number of UDF fetches", {"status"});
}};
QUORVA_ISOLATE_COUNTER(UDF_FETCH_BYTES_TOTAL, "udf_fetch_bytes_total",
                       "Number of bytes fetched in UDFs")

// ---- Source maps, promises and script behaviour.
QUORVA_ISOLATE_COUNTER(SOURCE_MAP_MISSING_TOTAL, "source_map_missing_total",
                       "Number of times source map is missing during a UDF or HTTP analysis")
QUORVA_ISOLATE_COUNTER(SOURCE_MAP_TOKEN_LOOKUP_FAILED_TOTAL, "source_map_token_lookup_failed_total",
                       "Number of times source map exists but token lookup yields an invalid value "
                       "during a UDF or HTTP analysis")
QUORVA_ISOLATE_COUNTER(SOURCE_MAP_ORIGIN_IN_SEPARATE_MODULE_TOTAL,
                       "source_map_origin_in_separate_module_total",
                       "Number of times the origin of a V8 Function is in a separate module during "
                       "a UDF or HTTP analysis")
QUORVA_ISOLATE_COUNTER(UDF_SOURCE_MAP_FAILURE_TOTAL, "udf_source_map_failure_total",
                       "Number of source map failures")
QUORVA_ISOLATE_COUNTER(PROMISE_REJECTED_AFTER_RESOLVED_TOTAL, "promise_rejected_after_resolved_total",
                       "Number of times a promise was rejected after it was resolved")
QUORVA_ISOLATE_COUNTER(PROMISE_RESOLVED_AFTER_RESOLVED_TOTAL, "promise_resolved_after_resolved_total",
                       "Number of times a promise was resolved after it was resolved")
QUORVA_ISOLATE_COUNTER(PROMISE_HANDLER_ADDED_AFTER_REJECT_TOTAL,
                       "promise_handler_added_after_reject_total",
                       "Number of times a promise handler was added after rejection")
constinit Lazy<m::CounterVec> COMPONENT_GET_USER_IDENTITY_TOTAL{[] {
  return m::register_counter_vec("component_get_user_identity_total",
                                 "Number of times that components call getUserIdentity()",
                                 {"has_user_identity"});
}};
QUORVA_ISOLATE_COUNTER(HTTP_ACTION_WITH_UNKNOWN_IDENTITY_TOTAL,
                       "http_action_with_unknown_identity_total",
                       "Number of HTTP actions that were called with an unknown identity")
constinit Lazy<m::CounterVec> NORMALIZE_ID_OLD_FORMAT_TOTAL{[] {
  return m::register_counter_vec("normalize_id_old_format_total",
                                 "Number of successful calls to normalizeId with old ID formats",
                                 {"format"});
}};
QUORVA_ISOLATE_COUNTER(ISOLATE_DIRECT_FUNCTION_CALL_TOTAL, "isolate_direct_function_call_total",
                       "Number of calls to registered UDFs as js functions")

#undef QUORVA_ISOLATE_HISTOGRAM
#undef QUORVA_ISOLATE_GAUGE
#undef QUORVA_ISOLATE_COUNTER

std::string_view flag(bool b) { return b ? "true" : "false"; }

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

m::StatusTimer status_timer(m::HistogramVec& vec) { return m::StatusTimer(vec); }

}  // namespace

std::string_view rejection_label(RejectionReason reason) {
  switch (reason) {
    case RejectionReason::ExpiredInQueue:
      return "expired_in_queue";
    case RejectionReason::PerClientWorkerOverloaded:
      return "per_client_worker_overloaded";
    case RejectionReason::WorkerPoolOverloaded:
      return "worker_pool_overloaded";
    case RejectionReason::IsolateNotClean:
      return "isolate_not_clean";
    case RejectionReason::InitialPermitTimeout:
      return "initial_permit_timeout";
    case RejectionReason::ExecuteQueueFull:
      return "execute_queue_full";
  }
  return "unknown";
}

errors::ErrorMetadata rejected_before_execution_error(RejectionReason reason) {
  m::log_counter_with_labels(*UDF_REJECTED_BEFORE_EXECUTION_TOTAL, 1,
                             {{"reason", rejection_label(reason)}});
  constexpr std::string_view kTooMany =
      "Too many concurrent requests in a short period of time. Spread out your requests out over "
      "time or throttle them to avoid errors.";
  constexpr std::string_view kNoWorkers = "There are no available workers to process the request";
  auto make = [](std::string_view tag, std::string_view msg) {
    return errors::ErrorMetadata::rejected_before_execution(errors::ErrorText::from_static(tag),
                                                            errors::ErrorText::from_static(msg));
  };
  switch (reason) {
    case RejectionReason::ExpiredInQueue:
      return make("ExpiredInQueue", kTooMany);
    case RejectionReason::PerClientWorkerOverloaded:
    case RejectionReason::WorkerPoolOverloaded:
      return make("WorkerOverloaded", kNoWorkers);
    case RejectionReason::IsolateNotClean:
      return make("IsolateNotClean", "Selected isolate was not clean");
    case RejectionReason::InitialPermitTimeout:
      return make("InitialPermitTimeoutError", "Couldn't acquire a permit on this ostrel");
    case RejectionReason::ExecuteQueueFull:
      return make("ExecuteFullError", kTooMany);
  }
  return make("WorkerOverloaded", kNoWorkers);
}

errors::ErrorMetadata execute_full_error() {
  m::log_counter(*UDF_EXECUTE_FULL_TOTAL, 1);
  return rejected_before_execution_error(RejectionReason::ExecuteQueueFull);
}

m::Timer queue_timer() { return m::Timer(*UDF_QUEUE_SECONDS); }
m::Timer create_isolate_timer() { return m::Timer(*CREATE_ISOLATE_SECONDS); }
m::Timer destroy_isolate_timer() { return m::Timer(*DESTROY_ISOLATE_SECONDS); }
m::Timer create_context_timer() { return m::Timer(*CREATE_CONTEXT_SECONDS); }
m::StatusTimer udf_fetch_timer() { return status_timer(*UDF_FETCH_SECONDS); }
m::StatusTimer context_build_timer() { return status_timer(*UDF_ISOLATE_BUILD_SECONDS); }
m::StatusTimer create_code_cache_timer() { return status_timer(*CREATE_CODE_CACHE_SECONDS); }
m::StatusTimer instantiate_module_timer() {
  return status_timer(*UDF_ISOLATE_INSTANTIATE_MODULE_SECONDS);
}
m::StatusTimer evaluate_module_timer() { return status_timer(*UDF_ISOLATE_EVALUATE_MODULE_SECONDS); }

m::StatusTimer syscall_timer(std::string_view name) {
  m::StatusTimer t(*UDF_SYSCALL_SECONDS);
  t.add_label({"syscall", name});
  return t;
}
m::StatusTimer async_syscall_timer(std::string_view name) {
  m::StatusTimer t(*UDF_ASYNC_SYSCALL_SECONDS);
  t.add_label({"syscall", name});
  return t;
}
m::StatusTimer op_timer(std::string_view name) {
  m::StatusTimer t(*UDF_OP_SECONDS);
  t.add_label({"op", name});
  return t;
}
m::StatusTimer lookup_source_timer(bool is_system) {
  m::StatusTimer t(*UDF_ISOLATE_LOOKUP_SOURCE_SECONDS);
  t.add_label({"is_system", flag(is_system)});
  return t;
}
m::StatusTimer compile_module_timer(bool cached) {
  m::StatusTimer t(*UDF_ISOLATE_COMPILE_MODULE_SECONDS);
  t.add_label({"cached", flag(cached)});
  return t;
}
m::StatusTimer service_request_timer(UdfType type) {
  m::StatusTimer t(*UDF_SERVICE_REQUEST_SECONDS);
  t.add_label({"udf_type", common::functions::snake_case_name(type)});
  return t;
}
m::StatusTimer eval_user_module_timer(UdfType type, bool is_dynamic) {
  m::StatusTimer t(*UDF_ISOLATE_LOAD_USER_MODULES_SECONDS);
  t.add_label({"udf_type", common::functions::snake_case_name(type)});
  t.add_label({"is_dynamic", flag(is_dynamic)});
  return t;
}
m::CancelableTimer concurrency_permit_acquire_timer() {
  return m::CancelableTimer(*CONCURRENCY_PERMIT_ACQUIRE_SECONDS);
}

void finish_service_request_timer(m::StatusTimer timer, RequestOutcome outcome) {
  switch (outcome) {
    case RequestOutcome::Success:
      timer.finish();
      break;
    case RequestOutcome::DeveloperError:
      timer.finish_developer_error();
      break;
    case RequestOutcome::SystemError:
      break;  // dropped unfinished: "error"
  }
}

void finish_udf_fetch_timer(m::StatusTimer timer, std::optional<uint64_t> bytes) {
  if (bytes) {
    timer.finish();
    m::log_counter(*UDF_FETCH_BYTES_TOTAL, *bytes);
    m::log_counter_with_labels(*UDF_FETCH_TOTAL, 1, {{"status", "success"}});
  } else {
    m::log_counter_with_labels(*UDF_FETCH_TOTAL, 1, {{"status", "error"}});
  }
}

void log_run_udf(UdfType outer, UdfType inner, bool outer_observed_identity,
                 bool inner_observed_identity) {
  m::log_counter_with_labels(*RUN_UDF_TOTAL, 1,
                             {{"outer_type", common::functions::snake_case_name(outer)},
                              {"inner_type", common::functions::snake_case_name(inner)},
                              {"outer_observed_identity", flag(outer_observed_identity)},
                              {"inner_observed_identity", flag(inner_observed_identity)}});
}

void log_result_length(std::string_view result) {
  m::log_distribution(*UDF_ISOLATE_RESULT_BYTES, static_cast<double>(result.size()));
}
void log_argument_length(std::string_view arguments) {
  m::log_distribution(*UDF_ISOLATE_ARGUMENTS_BYTES, static_cast<double>(arguments.size()));
}
void log_user_function_execution_time(UdfType type, std::chrono::nanoseconds d) {
  m::log_distribution_with_labels(*USER_FUNCTION_EXECUTION_SECONDS, seconds(d),
                                  {{"udf_type", common::functions::snake_case_name(type)}});
}
void log_worker_stolen(std::chrono::nanoseconds age) {
  m::log_distribution(*ISOLATE_SCHEDULER_STOLEN_WORKER_AGE_SECONDS, seconds(age));
}
void log_pool_max(std::string_view pool_name, size_t max_workers) {
  m::log_gauge_with_labels(*ISOLATE_POOL_MAX_INFO, static_cast<double>(max_workers),
                           {{"pool_name", pool_name}});
}
void log_pool_running_count(std::string_view pool_name, size_t count, std::string_view client_id) {
  m::log_gauge_with_labels(*ISOLATE_POOL_RUNNING_COUNT_INFO, static_cast<double>(count),
                           {{"pool_name", pool_name}, {"client_id", client_id}});
}

void log_aggregated_heap_stats(const IsolateHeapStats& sum) {
  auto d = [](uint64_t v) { return static_cast<double>(v); };
  m::log_gauge(*ISOLATE_TOTAL_HEAP_SIZE_BYTES, d(sum.v8_total_heap_size));
  m::log_gauge(*ISOLATE_TOTAL_HEAP_SIZE_EXECUTABLE_BYTES, d(sum.v8_total_heap_size_executable));
  m::log_gauge(*ISOLATE_TOTAL_PHYSICAL_SIZE_BYTES, d(sum.v8_total_physical_size));
  m::log_gauge(*ISOLATE_TOTAL_USED_HEAP_SIZE_BYTES, d(sum.v8_used_heap_size));
  m::log_gauge(*ISOLATE_TOTAL_EXTERNAL_MEMORY_BYTES, d(sum.v8_external_memory_bytes));
  m::log_gauge(*ISOLATE_TOTAL_MALLOCED_MEMORY_BYTES, d(sum.v8_malloced_memory));
  m::log_gauge(*ISOLATE_TOTAL_ARRAY_BUFFER_MEMORY_BYTES, d(sum.array_buffer_size));
}

void log_heap_statistics(v8::HeapStatistics s) {
  auto d = [](size_t v) { return static_cast<double>(v); };
  m::log_distribution(*ISOLATE_HEAP_SIZE_BYTES, d(s.total_heap_size()));
  m::log_distribution(*ISOLATE_HEAP_SIZE_EXECUTABLE_BYTES, d(s.total_heap_size_executable()));
  m::log_distribution(*ISOLATE_PHYSICAL_SIZE_BYTES, d(s.total_physical_size()));
  m::log_distribution(*ISOLATE_AVAILABLE_SIZE_BYTES, d(s.total_available_size()));
  m::log_distribution(*ISOLATE_USED_HEAP_SIZE_BYTES, d(s.used_heap_size()));
  m::log_distribution(*ISOLATE_HEAP_SIZE_LIMIT_BYTES, d(s.heap_size_limit()));
  m::log_distribution(*ISOLATE_MALLOCED_MEMORY_BYTES, d(s.malloced_memory()));
  m::log_distribution(*ISOLATE_EXTERNAL_MEMORY_BYTES, d(s.external_memory()));
  m::log_distribution(*ISOLATE_PEAK_MALLOCED_MEMORY_BYTES, d(s.peak_malloced_memory()));
  m::log_distribution(*ISOLATE_NATIVE_CONTEXT_TOTAL, d(s.number_of_native_contexts()));
  m::log_distribution(*ISOLATE_DETACHED_CONTEXT_TOTAL, d(s.number_of_detached_contexts()));
  m::log_distribution(*ISOLATE_GLOBAL_HANDLES_SIZE_BYTES, d(s.total_global_handles_size()));
}

void log_recreate_isolate(std::string_view reason) {
  m::log_counter_with_labels(*RECREATE_ISOLATE_TOTAL, 1, {{"reason", reason}});
}

void log_modules_registered(UdfType type, bool is_dynamic, size_t count, size_t source_bytes) {
  std::vector<m::MetricLabel> labels{{"udf_type", common::functions::snake_case_name(type)},
                                     {"is_dynamic", flag(is_dynamic)}};
  m::log_distribution_with_labels(*UDF_ISOLATE_MODULES_REGISTERED_TOTAL, static_cast<double>(count),
                                  labels);
  m::log_distribution_with_labels(*UDF_ISOLATE_MODULES_REGISTERED_SOURCE_BYTES,
                                  static_cast<double>(source_bytes), std::move(labels));
}

void log_reusable_context_init(UdfType type, bool reused) {
  m::log_counter_with_labels(
      *REUSABLE_CONTEXT_INIT_TOTAL, 1,
      {{"udf_type", common::functions::snake_case_name(type)}, {"reused", flag(reused)}});
}
void log_unawaited_pending_op(size_t count, std::string_view environment) {
  m::log_counter_with_labels(*UDF_UNAWAITED_OP_TOTAL, count, {{"environment", environment}});
}
void log_normalize_id_old_format(std::string_view format) {
  m::log_counter_with_labels(*NORMALIZE_ID_OLD_FORMAT_TOTAL, 1, {{"format", format}});
}
void log_component_get_user_identity(bool has_user_identity) {
  m::log_counter_with_labels(*COMPONENT_GET_USER_IDENTITY_TOTAL, 1,
                             {{"has_user_identity", flag(has_user_identity)}});
}

void log_concurrency_permit_used(const std::string& client_id, std::chrono::nanoseconds held) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(held).count();
  if (ms <= 0) return;
  m::log_counter_with_labels(*CONCURRENCY_PERMIT_TOTAL_HOLD_TIME_SECONDS, static_cast<uint64_t>(ms),
                             {{"client_id", client_id}});
}

void log_isolate_request_cancelled() { m::log_counter(*ISOLATE_REQUEST_CANCELED_TOTAL, 1); }
void log_user_timeout() { m::log_counter(*UDF_USER_TIMEOUT_TOTAL, 1); }
void log_system_timeout() { m::log_counter(*UDF_SYSTEM_TIMEOUT_TOTAL, 1); }
void log_source_map_missing() { m::log_counter(*SOURCE_MAP_MISSING_TOTAL, 1); }
void log_source_map_token_lookup_failed() { m::log_counter(*SOURCE_MAP_TOKEN_LOOKUP_FAILED_TOTAL, 1); }
void log_source_map_origin_in_separate_module() {
  m::log_counter(*SOURCE_MAP_ORIGIN_IN_SEPARATE_MODULE_TOTAL, 1);
}
void log_promise_rejected_after_resolved() {
  m::log_counter(*PROMISE_REJECTED_AFTER_RESOLVED_TOTAL, 1);
}
void log_promise_resolved_after_resolved() {
  m::log_counter(*PROMISE_RESOLVED_AFTER_RESOLVED_TOTAL, 1);
}
void log_promise_handler_added_after_reject() {
  m::log_counter(*PROMISE_HANDLER_ADDED_AFTER_REJECT_TOTAL, 1);
}
void log_http_action_with_unknown_identity() {
  m::log_counter(*HTTP_ACTION_WITH_UNKNOWN_IDENTITY_TOTAL, 1);
}
void log_array_buffer_oom() { m::log_counter(*ARRAY_BUFFER_OOM_TOTAL, 1); }
void log_isolate_out_of_memory() { m::log_counter(*ISOLATE_OUT_OF_MEMORY_TOTAL, 1); }

void log_source_map_failure(std::string_view exception_message, const errors::Error& error) {
  log::error(kTarget, "Failed to extract error from \"{}\": {}", exception_message, error.chain());
  m::log_counter(*UDF_SOURCE_MAP_FAILURE_TOTAL, 1);
}

void log_log_line(std::string_view message) {
  if (message.find(kDirectFunctionCallLink) == std::string_view::npos) return;
  log::warn(kTarget, "Direct function call detected: '{}'", message);
  m::log_counter(*ISOLATE_DIRECT_FUNCTION_CALL_TOTAL, 1);
}

void record_component_function_path(
    const common::components::CanonicalizedComponentFunctionPath& path) {
  std::vector<std::pair<std::string, std::string>> properties;
  properties.emplace_back("udf_path", path.udf_path.to_string());
  if (!path.component.is_root()) properties.emplace_back("component", path.component.to_string());
  common::tracing::trace_event("component_function_path", std::move(properties));
}

}  // namespace quorva::isolate
