#pragma once
// When a cron job runs next.
//
// Every schedule but `Interval` becomes a five-field cron expression evaluated in UTC. A random
// offset (the splay) is added to each occurrence so that jobs sharing a schedule do not all fire
// in the same second. The offset is not stored: it is derived again from the previous run time
// (its seconds modulo the splay modulus), so a job keeps it from run to run.
//
// Schedules without a minute (hourly, daily, weekly, monthly) use minute 0 and spread over the
// whole hour (window and modulus 3600 s); schedules with a minute and cron expressions spread
// over `CRON_SPLAY_SECONDS` (modulus 60; 0 turns the splay off).
//
// All errors are plain internal errors; nothing is written but the two metrics.
#include <optional>

#include "base/cron/cron.h"
#include "common/runtime/runtime.h"
#include "metrics/lazy.h"
#include "metrics/registry.h"
#include "metrics/reporting.h"
#include "model/cron_jobs/types.h"
#include "sync_types/timestamp.h"

namespace quorva::model::cron_jobs {

inline constinit quorva::metrics::Lazy<quorva::metrics::Histogram> CRON_JOB_SPLAY_SECONDS{[] {
  return quorva::metrics::register_histogram(
      "cron_job_splay_seconds",
      "Random delay applied to a splayable cron run so jobs sharing a schedule don't all fire at "
      "once");
}};
inline constinit quorva::metrics::Lazy<quorva::metrics::Counter> CRON_JOB_SKIPPED_OCCURRENCES_TOTAL{
    [] {
      return quorva::metrics::register_counter(
          "cron_job_skipped_occurrences_total",
          "Number of cron runs that dropped at least one occurrence because the previous run was "
          "still executing when it came due");
    }};

// The next run time after `now`, given the previous run time this function returned (none for a
// new job). `Interval` is previous + seconds (now without a previous run), without splay.
// Expressions that do not parse fail with "<Kind> Schedule: Cron parsing from <parser> failed"
// over the parser's error.
sync_types::Timestamp compute_next_ts(const CronSchedule& schedule,
                                      std::optional<sync_types::Timestamp> prev_ts,
                                      sync_types::Timestamp now, runtime::Rng& rng);

// The first occurrence strictly after `instant`: "Could not compute next timestamp for cron" when
// there is none, "Unable to get nanos from UTC" past 2262.
sync_types::Timestamp next_occurrence_after(const cron::CronExpr& expr,
                                            sync_types::Timestamp instant);

// Whether the occurrence right after `prev_base` is earlier than `next`.
bool skipped_an_occurrence(const cron::CronExpr& expr, sync_types::Timestamp prev_base,
                           sync_types::Timestamp next);

}  // namespace quorva::model::cron_jobs
