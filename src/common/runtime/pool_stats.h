#pragma once
// common::pool_stats: how many connections of a database connection pool are in use and the most
// ever in use, recorded in metrics labelled with the pool's name (drivers pass one label,
// "cluster_name"). One `ConnectionTracker` lives inside each connection taken from the pool.
#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "metrics/label.h"
#include "metrics/registry.h"

namespace quorva::runtime {

class ConnectionPoolStats {
 public:
  // `active_connections_metric` receives the number in use after every change;
  // `max_connections_metric` the peak after every increase.
  ConnectionPoolStats(std::shared_ptr<metrics::HistogramVec> active_connections_metric,
                      std::shared_ptr<metrics::GaugeVec> max_connections_metric,
                      std::vector<metrics::MetricLabel> labels);

  size_t active_connections() const { return active_->load(); }
  size_t max_active_connections() const { return max_->load(); }

 private:
  friend class ConnectionTracker;
  std::vector<metrics::MetricLabel> labels_;
  std::shared_ptr<std::atomic<size_t>> active_;
  std::shared_ptr<std::atomic<size_t>> max_;
  std::shared_ptr<metrics::HistogramVec> active_metric_;
  std::shared_ptr<metrics::GaugeVec> max_metric_;
};

// Counts one connection as taken while it lives.
class ConnectionTracker {
 public:
  explicit ConnectionTracker(const ConnectionPoolStats& stats);
  ~ConnectionTracker();
  ConnectionTracker(const ConnectionTracker&) = delete;
  ConnectionTracker& operator=(const ConnectionTracker&) = delete;

 private:
  std::vector<metrics::MetricLabel> labels_;
  std::shared_ptr<std::atomic<size_t>> active_;
  std::shared_ptr<metrics::HistogramVec> active_metric_;
};

}  // namespace quorva::runtime
