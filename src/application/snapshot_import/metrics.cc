#include "application/snapshot_import/metrics.h"

#include "errors/error_chain.h"
#include "metrics/lazy.h"
#include "metrics/reporting.h"

namespace quorva::application::snapshot_import {
namespace {

constinit metrics::Lazy<metrics::Histogram> AGE_SECONDS{[] {
  return metrics::register_histogram("snapshot_import_age_seconds",
                                     "Age of in-progress snapshot import");
}};
constinit metrics::Lazy<metrics::CounterVec> FAILED_TOTAL{[] {
  return metrics::register_counter_vec("snapshot_import_failed_total",
                                       "Number of times the snapshot import worker died",
                                       {"status"});
}};
constinit metrics::Lazy<metrics::HistogramVec> TIMER_SECONDS{[] {
  return metrics::register_histogram_vec("snapshot_import_timer_seconds",
                                         "Time taken for a snapshot import", {"status"});
}};

}  // namespace

void log_snapshot_import_age(std::chrono::nanoseconds age) {
  metrics::log_distribution(*AGE_SECONDS, std::chrono::duration<double>(age).count());
}

void log_snapshot_import_failed(const errors::Error& e) {
  metrics::log_counter_with_labels(
      *FAILED_TOTAL, 1, {metrics::MetricLabel("status", errors::metric_status_label_value(e))});
}

metrics::StatusTimer snapshot_import_timer() { return metrics::StatusTimer(*TIMER_SECONDS); }

}  // namespace quorva::application::snapshot_import
