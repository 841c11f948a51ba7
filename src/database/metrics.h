#pragma once
// Metrics of the write log and subscriptions.
#include "metrics/lazy.h"
#include "metrics/registry.h"
#include "metrics/reporting.h"

namespace quorva::database::metrics {

using quorva::metrics::Counter;
using quorva::metrics::Histogram;
using quorva::metrics::Lazy;

inline constinit Lazy<Histogram> DATABASE_READS_REFRESH_AGE_SECONDS{[] {
  return quorva::metrics::register_histogram(
      "database_reads_refresh_age_seconds",
      "How old a given read set is compared to the timestamp of a request that wants to use it");
}};
inline constinit Lazy<Counter> DATABASE_READS_REFRESH_MISS_TOTAL{[] {
  return quorva::metrics::register_counter(
      "database_reads_refresh_miss_total",
      "Number of times refreshing reads fails because the write log is stale");
}};
inline constinit Lazy<Histogram> DATABASE_PENDING_WRITES_TO_WRITE_LOG_SECONDS{[] {
  return quorva::metrics::register_histogram(
      "database_pending_writes_to_write_log_seconds",
      "Time to convert writes from PendingWrites to WriteLog");
}};
inline constinit Lazy<Histogram> DATABASE_SUBSCRIPTION_SECONDS{[] {
  return quorva::metrics::register_histogram("database_subscription_seconds",
                                             "Duration of a database subscription");
}};

}  // namespace quorva::database::metrics
