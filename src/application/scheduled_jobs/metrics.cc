#include "application/scheduled_jobs/metrics.h"

#include "errors/error_chain.h"
#include "metrics/lazy.h"
#include "metrics/registry.h"
#include "metrics/reporting.h"

namespace quorva::application::scheduled_jobs::metrics {

namespace qm = quorva::metrics;

namespace {

double seconds(std::chrono::nanoseconds d) {
  return static_cast<double>(d.count() / 1'000'000'000) +
         static_cast<double>(d.count() % 1'000'000'000) / 1e9;
}

constinit qm::Lazy<qm::CounterVec> SCHEDULED_JOB_RESULT_TOTAL{[] {
  return qm::register_counter_vec("scheduled_job_result_total", "Count of schedule job results",
                                  {"status"});
}};
constinit qm::Lazy<qm::HistogramVec> SCHEDULED_JOBS_QUERY_SECONDS{[] {
  return qm::register_histogram_vec("scheduled_jobs_query_seconds",
                                    "Time to query for the next runnable scheduled job", {"status"});
}};
constinit qm::Lazy<qm::Gauge> SCHEDULED_JOB_BACKLOG_SECONDS{[] {
  return qm::register_gauge(
      "scheduled_job_backlog_seconds",
      "Age of the oldest runnable scheduled job; climbs while the executor is not starting "
      "runnable work. Unlike the execution lag histogram, the gauge holds its last value while "
      "the executor loop is wedged, so a stall is still visible. One executor per deployment "
      "reports it, so it is only meaningful on dedicated partitions, which host a single "
      "deployment");
}};
constinit qm::Lazy<qm::Histogram> RUN_SCHEDULED_JOBS_LOOP_SECONDS{[] {
  return qm::register_histogram("run_scheduled_jobs_loop_seconds",
                                "Time to run a single loop of the scheduled job executor");
}};
constinit qm::Lazy<qm::Histogram> SCHEDULED_JOB_NUM_RUNNING_TOTAL{[] {
  return qm::register_histogram("scheduled_job_num_running_total",
                                "Number of currently executing scheduled jobs");
}};
constinit qm::Lazy<qm::Gauge> SCHEDULED_JOB_RUNNING_JOBS_INFO{[] {
  return qm::register_gauge(
      "scheduled_job_running_jobs_info",
      "Scheduled jobs the executor has started and not yet seen finish. Nonzero while no results "
      "land means jobs are hanging in flight, which the backlog gauge cannot show because a "
      "started job is no longer runnable. Reported per executor, so it is only meaningful on "
      "dedicated partitions, which host a single deployment");
}};
constinit qm::Lazy<qm::HistogramVec> SCHEDULED_JOB_PREV_FAILURES_TOTAL{[] {
  return qm::register_histogram_vec("scheduled_job_prev_failures_total",
                                    "Num previous failures retried before success or failed attempt",
                                    {"status"});
}};
constinit qm::Lazy<qm::Histogram> SCHEDULED_JOB_EXECUTION_LAG_SECONDS{[] {
  return qm::register_histogram("scheduled_job_execution_lag_seconds",
                                "Schedule job execution lag");
}};
constinit qm::Lazy<qm::Counter> SCHEDULED_JOB_EXECUTOR_ERRORS_TOTAL{[] {
  return qm::register_counter("scheduled_job_executor_errors_total",
                              "Failures of the scheduled job executor loop");
}};

void log_result(std::string_view status, uint32_t failures) {
  qm::log_counter_with_labels(*SCHEDULED_JOB_RESULT_TOTAL, 1, {{"status", status}});
  qm::log_distribution_with_labels(*SCHEDULED_JOB_PREV_FAILURES_TOTAL,
                                   static_cast<double>(failures), {{"status", status}});
}

}  // namespace

void log_running_jobs(uint64_t count) {
  qm::log_gauge(*SCHEDULED_JOB_RUNNING_JOBS_INFO, static_cast<double>(count));
}
void log_num_running_jobs(uint64_t count) {
  qm::log_distribution(*SCHEDULED_JOB_NUM_RUNNING_TOTAL, static_cast<double>(count));
}
qm::Timer run_scheduled_jobs_loop() { return qm::Timer(*RUN_SCHEDULED_JOBS_LOOP_SECONDS); }
void log_scheduled_job_backlog(std::chrono::nanoseconds lag) {
  qm::log_gauge(*SCHEDULED_JOB_BACKLOG_SECONDS, seconds(lag));
}
void log_scheduled_job_execution_lag(std::chrono::nanoseconds lag) {
  qm::log_distribution(*SCHEDULED_JOB_EXECUTION_LAG_SECONDS, seconds(lag));
}
void log_scheduled_job_failure(const errors::Error& error, uint32_t failures) {
  log_result(errors::metric_status_label_value(error), failures);
}
void log_scheduled_job_success(uint32_t failures) { log_result("success", failures); }
qm::StatusTimer query_scheduled_jobs_timer() {
  return qm::StatusTimer(*SCHEDULED_JOBS_QUERY_SECONDS);
}
void log_scheduled_job_executor_error() { qm::log_counter(*SCHEDULED_JOB_EXECUTOR_ERRORS_TOTAL, 1); }

}  // namespace quorva::application::scheduled_jobs::metrics
