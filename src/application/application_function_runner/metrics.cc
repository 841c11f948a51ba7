#include "application/application_function_runner/metrics.h"

#include "metrics/reporting.h"

namespace quorva::application::application_function_runner::metrics {

std::string_view to_string(OutstandingState s) {
  return s == OutstandingState::Running ? "running" : "queued";
}

constinit qm::Lazy<qm::Histogram> OCC_RETRIES_TOTAL{[] {
  return qm::register_histogram("occ_retries_total", "Number of OCC retries for a commit");
}};
constinit qm::Lazy<qm::CounterVec> UDF_EXECUTOR_RESULT_TOTAL{[] {
  return qm::register_counter_vec("udf_executor_result_total",
                                  "Number of queries against the module cache",
                                  {"udf_type", "result"});
}};
constinit qm::Lazy<qm::HistogramVec> APPLICATION_MUTATION_SECONDS{[] {
  return qm::register_histogram_vec("application_mutation_seconds",
                                    "Time taken to execute a mutation", {"status"});
}};
constinit qm::Lazy<qm::HistogramVec> APPLICATION_FUNCTION_RUNNER_RUN_SECONDS{[] {
  return qm::register_histogram_vec(
      "application_function_runner_run_seconds",
      "The time a function took to run. This excludes the semaphore wait time.",
      {"status", "udf_type"});
}};
constinit qm::Lazy<qm::HistogramVec> APPLICATION_FUNCTION_RUNNER_WAIT_SECONDS{[] {
  return qm::register_histogram_vec("application_function_runner_wait_seconds",
                                    "The time a function waited for the semaphore.",
                                    {"status", "udf_type"});
}};
constinit qm::Lazy<qm::HistogramVec> APPLICATION_FUNCTION_RUNNER_TOTAL_SECONDS{[] {
  return qm::register_histogram_vec(
      "application_function_runner_total_seconds",
      "The total time it took to execute a function. This includes wait time and run time. The "
      "metric is also logged for isolate client code path so we can compare apples to apples.",
      {"status", "udf_type", "env_type"});
}};
constinit qm::Lazy<qm::HistogramVec> APPLICATION_FUNCTION_RUNNER_OUTSTANDING_TOTAL{[] {
  return qm::register_histogram_vec(
      "application_function_runner_outstanding_total",
      "The number of currently outstanding functions of a given type. Includes both running and "
      "waiting functions",
      {"udf_type", "state", "env_type"});
}};
constinit qm::Lazy<qm::CounterVec> APPLICATION_FUNCTION_RUNNER_WAIT_TIMEOUT_TOTAL{[] {
  return qm::register_counter_vec(
      "application_function_runner_wait_timeout_total",
      "Total number with running a function has timed out due to instance concurrency limits.",
      {"udf_type", "env_type"});
}};
constinit qm::Lazy<qm::Histogram> APPLICATION_MUTATION_ALREADY_COMMITTED_SECONDS{[] {
  return qm::register_histogram("application_mutation_already_committed_seconds",
                                "Age of mutations skipped because they were previously committed");
}};

qm::StatusTimer mutation_timer() { return qm::StatusTimer(*APPLICATION_MUTATION_SECONDS); }

qm::StatusTimer function_run_timer(UdfType udf_type) {
  qm::StatusTimer t(*APPLICATION_FUNCTION_RUNNER_RUN_SECONDS);
  t.add_label({"udf_type", common::functions::snake_case_name(udf_type)});
  return t;
}

qm::StatusTimer function_total_timer(ModuleEnvironment env, UdfType udf_type) {
  qm::StatusTimer t(*APPLICATION_FUNCTION_RUNNER_TOTAL_SECONDS);
  t.add_label({"udf_type", common::functions::snake_case_name(udf_type)});
  t.add_label({"env_type", common::functions::to_string(env)});
  return t;
}

qm::StatusTimer function_waiter_timer(UdfType udf_type) {
  qm::StatusTimer t(*APPLICATION_FUNCTION_RUNNER_WAIT_SECONDS);
  t.add_label({"udf_type", common::functions::snake_case_name(udf_type)});
  return t;
}

void log_occ_retries(size_t retries) {
  qm::log_distribution(*OCC_RETRIES_TOTAL, static_cast<double>(retries));
}

void log_udf_executor_result(UdfType udf_type, const UdfExecutorResult& result) {
  std::string label;
  if (std::holds_alternative<UdfExecutorSuccess>(result)) {
    label = "success";
  } else if (std::holds_alternative<UdfExecutorUserError>(result)) {
    label = "user_error";
  } else {
    label = std::get<UdfExecutorSystemError>(result).label;
  }
  qm::log_counter_with_labels(
      *UDF_EXECUTOR_RESULT_TOTAL, 1,
      {{"udf_type", common::functions::snake_case_name(udf_type)}, {"result", label}});
}

void log_function_wait_timeout(ModuleEnvironment env, UdfType udf_type) {
  qm::log_counter_with_labels(*APPLICATION_FUNCTION_RUNNER_WAIT_TIMEOUT_TOTAL, 1,
                              {{"udf_type", common::functions::snake_case_name(udf_type)},
                               {"env_type", common::functions::to_string(env)}});
}

void log_outstanding_functions(size_t count, ModuleEnvironment env, UdfType udf_type,
                               OutstandingState state) {
  qm::log_distribution_with_labels(*APPLICATION_FUNCTION_RUNNER_OUTSTANDING_TOTAL,
                                   static_cast<double>(count),
                                   {{"udf_type", common::functions::snake_case_name(udf_type)},
                                    {"state", to_string(state)},
                                    {"env_type", common::functions::to_string(env)}});
}

void log_mutation_already_committed(double age_seconds) {
  qm::log_distribution(*APPLICATION_MUTATION_ALREADY_COMMITTED_SECONDS, age_seconds);
}

}  // namespace quorva::application::application_function_runner::metrics
