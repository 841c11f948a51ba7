#pragma once
// The dispatch layer's metrics: how long functions wait for and hold a concurrency permit, how
// many run and queue per kind, how often waits time out, how mutations retry on conflicts and
// how every execution ended. Written only through the operations below; the metric objects are
// exposed for tests.
#include <string>
#include <string_view>
#include <variant>

#include "common/functions/udf_type.h"
#include "metrics/lazy.h"
#include "metrics/registry.h"
#include "metrics/timer.h"

namespace quorva::application::application_function_runner::metrics {

namespace qm = quorva::metrics;
using common::functions::ModuleEnvironment;
using common::functions::UdfType;

enum class OutstandingState { Running, Queued };
// "running", "queued".
std::string_view to_string(OutstandingState s);

// How an execution ended, for udf_executor_result_total.
struct UdfExecutorSuccess {};
struct UdfExecutorUserError {};
struct UdfExecutorSystemError {
  // The error's metric status label.
  std::string label;
};
using UdfExecutorResult =
    std::variant<UdfExecutorSuccess, UdfExecutorUserError, UdfExecutorSystemError>;

extern qm::Lazy<qm::Histogram> OCC_RETRIES_TOTAL;
extern qm::Lazy<qm::CounterVec> UDF_EXECUTOR_RESULT_TOTAL;
extern qm::Lazy<qm::HistogramVec> APPLICATION_MUTATION_SECONDS;
extern qm::Lazy<qm::HistogramVec> APPLICATION_FUNCTION_RUNNER_RUN_SECONDS;
extern qm::Lazy<qm::HistogramVec> APPLICATION_FUNCTION_RUNNER_WAIT_SECONDS;
extern qm::Lazy<qm::HistogramVec> APPLICATION_FUNCTION_RUNNER_TOTAL_SECONDS;
extern qm::Lazy<qm::HistogramVec> APPLICATION_FUNCTION_RUNNER_OUTSTANDING_TOTAL;
extern qm::Lazy<qm::CounterVec> APPLICATION_FUNCTION_RUNNER_WAIT_TIMEOUT_TOTAL;
extern qm::Lazy<qm::Histogram> APPLICATION_MUTATION_ALREADY_COMMITTED_SECONDS;

// Status timers start as "error"; the owner finishes them when the timed work succeeds.
qm::StatusTimer mutation_timer();
qm::StatusTimer function_run_timer(UdfType udf_type);
qm::StatusTimer function_total_timer(ModuleEnvironment env, UdfType udf_type);
qm::StatusTimer function_waiter_timer(UdfType udf_type);

void log_occ_retries(size_t retries);
void log_udf_executor_result(UdfType udf_type, const UdfExecutorResult& result);
void log_function_wait_timeout(ModuleEnvironment env, UdfType udf_type);
void log_outstanding_functions(size_t count, ModuleEnvironment env, UdfType udf_type,
                               OutstandingState state);
void log_mutation_already_committed(double age_seconds);

}  // namespace quorva::application::application_function_runner::metrics
