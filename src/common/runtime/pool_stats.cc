#include "common/runtime/pool_stats.h"

#include "metrics/reporting.h"

namespace quorva::runtime {

ConnectionPoolStats::ConnectionPoolStats(std::shared_ptr<metrics::HistogramVec> active_connections_metric,
                                         std::shared_ptr<metrics::GaugeVec> max_connections_metric,
                                         std::vector<metrics::MetricLabel> labels)
    : labels_(std::move(labels)),
      active_(std::make_shared<std::atomic<size_t>>(0)),
      max_(std::make_shared<std::atomic<size_t>>(0)),
      active_metric_(std::move(active_connections_metric)),
      max_metric_(std::move(max_connections_metric)) {}

ConnectionTracker::ConnectionTracker(const ConnectionPoolStats& stats)
    : labels_(stats.labels_), active_(stats.active_), active_metric_(stats.active_metric_) {
  size_t n = active_->fetch_add(1, std::memory_order_relaxed) + 1;
  metrics::log_distribution_with_labels(*active_metric_, static_cast<double>(n), labels_);
  // Atomic maximum: the peak is never lowered.
  size_t peak = stats.max_->load();
  while (peak < n && !stats.max_->compare_exchange_weak(peak, n)) {
  }
  size_t m = std::max(peak, n);
  metrics::log_gauge_with_labels(*stats.max_metric_, static_cast<double>(m), labels_);
}

ConnectionTracker::~ConnectionTracker() {
  size_t n = active_->fetch_sub(1) - 1;
  metrics::log_distribution_with_labels(*active_metric_, static_cast<double>(n), labels_);
}

}  // namespace quorva::runtime
