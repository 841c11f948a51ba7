#pragma once
// The cron executor's metrics, registered on first use in the process registry. The labelled
// counter ("status") drops idle label sets after the eviction time-to-live.
#include <chrono>
#include <cstdint>

#include "base/error/error.h"

namespace quorva::application::cron_jobs::metrics {

// "cron_job_running_jobs_info": runs started and not yet seen finish.
void log_running_jobs(uint64_t count);
// "cron_job_backlog_seconds" (gauge) and "cron_job_execution_lag_seconds" (histogram).
void log_cron_job_backlog(std::chrono::nanoseconds lag);
void log_cron_job_execution_lag(std::chrono::nanoseconds lag);
// "cron_job_executor_polls_total" +1.
void log_cron_job_executor_poll();
// "cron_job_executor_errors_total" +1.
void log_cron_job_executor_error();
// "cron_job_result_total" +1 with "success", and the failed attempts into
// "cron_job_prev_failures_total".
void log_cron_job_success(uint32_t failures);
// "cron_job_result_total" +1 with the error's status label.
void log_cron_job_failure(const errors::Error& error);

}  // namespace quorva::application::cron_jobs::metrics
