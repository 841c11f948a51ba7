#pragma once
// The scheduled-job executor's metrics, registered on first use in the process registry. The
// labelled ones ("status") drop idle label sets after the eviction time-to-live.
#include <chrono>
#include <cstdint>

#include "base/error/error.h"
#include "metrics/timer.h"

namespace quorva::application::scheduled_jobs::metrics {

// "scheduled_job_running_jobs_info": jobs started and not yet seen finish (every pass).
void log_running_jobs(uint64_t count);
// "scheduled_job_num_running_total" (a histogram): the running jobs at each statistics report.
void log_num_running_jobs(uint64_t count);
// "run_scheduled_jobs_loop_seconds": the duration of a pass, recorded when the timer goes.
quorva::metrics::Timer run_scheduled_jobs_loop();
// "scheduled_job_backlog_seconds": the lag at each statistics report.
void log_scheduled_job_backlog(std::chrono::nanoseconds lag);
// "scheduled_job_execution_lag_seconds": the lag at each statistics report.
void log_scheduled_job_execution_lag(std::chrono::nanoseconds lag);
// "scheduled_job_result_total" +1 with the error's status label, and the failure count into
// "scheduled_job_prev_failures_total" under the same label.
void log_scheduled_job_failure(const errors::Error& error, uint32_t failures);
// The same with status "success".
void log_scheduled_job_success(uint32_t failures);
// "scheduled_jobs_query_seconds": one observation per row read by the scan.
quorva::metrics::StatusTimer query_scheduled_jobs_timer();
// "scheduled_job_executor_errors_total" +1.
void log_scheduled_job_executor_error();

}  // namespace quorva::application::scheduled_jobs::metrics
