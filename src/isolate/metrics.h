#pragma once
// The metrics of the isolate pool and the script runtime, and the only functions through which
// the rest of the pool records them. Each metric is registered in the process registry the first
// time one of these functions touches it; every function may run on any thread.
//
// Besides plain recordings this holds the errors of requests refused before they ran
// (`rejected_before_execution_error`, `execute_full_error`), the detection of direct function
// calls in console output (`log_log_line`) and the trace event naming a request's function.
#include <v8.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "common/component_refs/function_paths.h"
#include "common/functions/udf_type.h"
#include "errors/error_metadata.h"
#include "metrics/timer.h"

namespace quorva::isolate {

struct IsolateHeapStats;

// The six reasons for refusing a request before any of its code ran.
enum class RejectionReason : uint8_t {
  ExpiredInQueue,
  PerClientWorkerOverloaded,
  WorkerPoolOverloaded,
  IsolateNotClean,
  InitialPermitTimeout,
  ExecuteQueueFull,
};
// The label value: "expired_in_queue", "per_client_worker_overloaded", ...
std::string_view rejection_label(RejectionReason reason);

// Counts the rejection under its label and gives its metadata (code RejectedBeforeExecution).
errors::ErrorMetadata rejected_before_execution_error(RejectionReason reason);
// Counts a full request queue and gives the "execute_queue_full" rejection.
errors::ErrorMetadata execute_full_error();

// How a request handled by a worker ended.
enum class RequestOutcome : uint8_t { Success, DeveloperError, SystemError };

metrics::Timer queue_timer();
metrics::Timer create_isolate_timer();
metrics::Timer destroy_isolate_timer();
metrics::Timer create_context_timer();
metrics::StatusTimer udf_fetch_timer();
metrics::StatusTimer context_build_timer();
metrics::StatusTimer create_code_cache_timer();
metrics::StatusTimer instantiate_module_timer();
metrics::StatusTimer evaluate_module_timer();
metrics::StatusTimer syscall_timer(std::string_view name);
metrics::StatusTimer async_syscall_timer(std::string_view name);
metrics::StatusTimer op_timer(std::string_view name);
metrics::StatusTimer lookup_source_timer(bool is_system);
metrics::StatusTimer compile_module_timer(bool cached);
metrics::StatusTimer service_request_timer(common::functions::UdfType type);
metrics::StatusTimer eval_user_module_timer(common::functions::UdfType type, bool is_dynamic);
metrics::CancelableTimer concurrency_permit_acquire_timer();

void finish_service_request_timer(metrics::StatusTimer timer, RequestOutcome outcome);
// A failed fetch is `bytes` none.
void finish_udf_fetch_timer(metrics::StatusTimer timer, std::optional<uint64_t> bytes);

void log_run_udf(common::functions::UdfType outer, common::functions::UdfType inner,
                 bool outer_observed_identity, bool inner_observed_identity);
void log_result_length(std::string_view result);
void log_argument_length(std::string_view arguments);
void log_user_function_execution_time(common::functions::UdfType type, std::chrono::nanoseconds d);
void log_worker_stolen(std::chrono::nanoseconds age);
void log_pool_max(std::string_view pool_name, size_t max_workers);
void log_pool_running_count(std::string_view pool_name, size_t count, std::string_view client_id);
void log_aggregated_heap_stats(const IsolateHeapStats& sum);
// V8's getters are not const: the statistics are taken by value.
void log_heap_statistics(v8::HeapStatistics stats);
void log_recreate_isolate(std::string_view reason);
void log_modules_registered(common::functions::UdfType type, bool is_dynamic, size_t count,
                            size_t source_bytes);
void log_reusable_context_init(common::functions::UdfType type, bool reused);
void log_unawaited_pending_op(size_t count, std::string_view environment);
void log_normalize_id_old_format(std::string_view format);
void log_component_get_user_identity(bool has_user_identity);
// Adds the whole milliseconds of `held` (rounded down) for the client; nothing below 1 ms.
void log_concurrency_permit_used(const std::string& client_id, std::chrono::nanoseconds held);
void log_isolate_request_cancelled();
void log_user_timeout();
void log_system_timeout();
void log_source_map_missing();
void log_source_map_token_lookup_failed();
void log_source_map_origin_in_separate_module();
void log_promise_rejected_after_resolved();
void log_promise_resolved_after_resolved();
void log_promise_handler_added_after_reject();
void log_http_action_with_unknown_identity();
void log_array_buffer_oom();
void log_isolate_out_of_memory();
// Logs "Failed to extract error from {}: {}" and counts one source-map failure.
void log_source_map_failure(std::string_view exception_message, const errors::Error& error);

// The link with which the runtime's warning against calling a registered function directly
// ends; the runtime's JavaScript uses the same text.
inline constexpr std::string_view kDirectFunctionCallLink =
    "https://docs.quorva.dev/production/best-practices/#use-helper-functions-to-write-shared-code";
// One console message: counts and logs it when it reports a direct function call.
void log_log_line(std::string_view message);

// Adds the event "component_function_path" (udf_path, and component unless it is the root) to
// the current trace span; nothing without one.
void record_component_function_path(const common::components::CanonicalizedComponentFunctionPath& path);

}  // namespace quorva::isolate
