#pragma once
// Metrics of the write log and subscriptions.
#include <optional>

#include "base/error/error.h"
#include "errors/error_metadata.h"
#include "metrics/lazy.h"
#include "metrics/registry.h"
#include "metrics/reporting.h"
#include "sync_types/timestamp.h"

namespace quorva::database::metrics {

using quorva::metrics::Counter;
using quorva::metrics::Histogram;
using quorva::metrics::HistogramVec;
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

inline constinit Lazy<Histogram> SUBSCRIPTION_INVALIDATION_LAG_SECONDS{[] {
  return quorva::metrics::register_histogram(
      "subscription_invalidation_lag_seconds",
      "Time between an invalidating write and the read timestamp at which its waiter wakes");
}};
// Records how far the read timestamp `now` is past the invalidating write `invalid_ts`, in
// seconds; nothing when the write is not known.
inline void log_subscription_invalidation_lag(std::optional<sync_types::Timestamp> invalid_ts,
                                              sync_types::Timestamp now) {
  if (!invalid_ts.has_value()) return;
  const double lag = now.nanos() >= invalid_ts->nanos()
                         ? static_cast<double>(now.nanos() - invalid_ts->nanos()) / 1e9
                         : -static_cast<double>(invalid_ts->nanos() - now.nanos()) / 1e9;
  quorva::metrics::log_distribution(*SUBSCRIPTION_INVALIDATION_LAG_SECONDS, lag);
}

inline constinit Lazy<HistogramVec> DATABASE_VECTOR_SEARCH_WITH_RETRIES_QUERY_SECONDS{[] {
  return quorva::metrics::register_histogram_vec(
      "database_vector_search_with_retries_query_seconds",
      "Time to run a vector search, including retries", {"status"});
}};
inline constinit Lazy<HistogramVec> DATABASE_VECTOR_SEARCH_QUERY_SECONDS{[] {
  return quorva::metrics::register_histogram_vec(
      "database_vector_search_query_seconds",
      "Time to run a single vector search, not including retries due to bootstrapping", {"status"});
}};

inline constinit Lazy<Counter> SHUTDOWN_TOTAL{[] {
  return quorva::metrics::register_counter(
      "shutdown_total", "Count of errors caused due to the database shutting down");
}};

// The error of a request that found the committer or a subscription worker gone: "Database
// Shutting Down" under internal-error metadata. Shared by every caller so that the counter is
// registered once; counts one in shutdown_total per call.
inline errors::Error shutdown_error() {
  quorva::metrics::log_counter(*SHUTDOWN_TOTAL, 1);
  return errors::Error("Database Shutting Down")
      .context(errors::ErrorMetadata::operational_internal_server_error());
}

}  // namespace quorva::database::metrics
