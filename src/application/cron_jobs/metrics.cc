#include "application/cron_jobs/metrics.h"

#include "errors/error_chain.h"
#include "metrics/lazy.h"
#include "metrics/registry.h"
#include "metrics/reporting.h"

namespace quorva::application::cron_jobs::metrics {

namespace qm = quorva::metrics;

namespace {

double seconds(std::chrono::nanoseconds d) {
  return static_cast<double>(d.count() / 1'000'000'000) +
         static_cast<double>(d.count() % 1'000'000'000) / 1e9;
}

constinit qm::Lazy<qm::CounterVec> CRON_JOB_RESULT_TOTAL{[] {
  return qm::register_counter_vec("cron_job_result_total", "Number of cron job results",
                                  {"status"});
}};
constinit qm::Lazy<qm::Gauge> CRON_JOB_BACKLOG_SECONDS{[] {
  return qm::register_gauge(
      "cron_job_backlog_seconds",
      "Age of the oldest due cron run; climbs while the executor is not starting due crons. "
      "Unlike the execution lag histogram, the gauge holds its last value while the executor loop "
      "is wedged, so a stall is still visible. One executor per deployment reports it, so it is "
      "only meaningful on dedicated partitions, which host a single deployment");
}};
constinit qm::Lazy<qm::Gauge> CRON_JOB_RUNNING_JOBS_INFO{[] {
  return qm::register_gauge(
      "cron_job_running_jobs_info",
      "Cron runs the executor has started and not yet seen finish. Nonzero while no results land "
      "means runs are hanging in flight, which the backlog gauge cannot show because a started "
      "run is no longer due. Reported per executor, so it is only meaningful on dedicated "
      "partitions, which host a single deployment");
}};
constinit qm::Lazy<qm::Histogram> CRON_JOB_PREV_FAILURES_TOTAL{[] {
  return qm::register_histogram("cron_job_prev_failures_total",
                                "Num previous failures retried before success");
}};
constinit qm::Lazy<qm::Counter> CRON_JOB_EXECUTOR_POLLS_TOTAL{[] {
  return qm::register_counter(
      "cron_job_executor_polls_total",
      "Iterations of the cron job executor loop; zero while backlog is nonzero means the executor "
      "is wedged (the loop re-runs every 5s when work is waiting)");
}};
constinit qm::Lazy<qm::Histogram> CRON_JOB_EXECUTION_LAG_SECONDS{[] {
  return qm::register_histogram("cron_job_execution_lag_seconds", "Cron job execution lag");
}};
constinit qm::Lazy<qm::Counter> CRON_JOB_EXECUTOR_ERRORS_TOTAL{[] {
  return qm::register_counter("cron_job_executor_errors_total",
                              "Failures of the cron job executor loop");
}};

}  // namespace

void log_running_jobs(uint64_t count) {
  qm::log_gauge(*CRON_JOB_RUNNING_JOBS_INFO, static_cast<double>(count));
}
void log_cron_job_backlog(std::chrono::nanoseconds lag) {
  qm::log_gauge(*CRON_JOB_BACKLOG_SECONDS, seconds(lag));
}
void log_cron_job_execution_lag(std::chrono::nanoseconds lag) {
  qm::log_distribution(*CRON_JOB_EXECUTION_LAG_SECONDS, seconds(lag));
}
void log_cron_job_executor_poll() { qm::log_counter(*CRON_JOB_EXECUTOR_POLLS_TOTAL, 1); }
void log_cron_job_executor_error() { qm::log_counter(*CRON_JOB_EXECUTOR_ERRORS_TOTAL, 1); }
void log_cron_job_success(uint32_t failures) {
  qm::log_counter_with_labels(*CRON_JOB_RESULT_TOTAL, 1, {{"status", "success"}});
  qm::log_distribution(*CRON_JOB_PREV_FAILURES_TOTAL, static_cast<double>(failures));
}
void log_cron_job_failure(const errors::Error& error) {
  qm::log_counter_with_labels(*CRON_JOB_RESULT_TOTAL, 1,
                              {{"status", errors::metric_status_label_value(error)}});
}

}  // namespace quorva::application::cron_jobs::metrics
