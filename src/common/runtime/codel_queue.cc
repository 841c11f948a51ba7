#include "common/runtime/codel_queue.h"

#include "common/knobs/knobs.h"
#include "common/metrics/shared_metrics.h"

namespace quorva::runtime {

namespace codel_detail {

void MetricsBatch::publish(const QueueMetrics& last) {
  if (count == 0) return;
  common::metrics::log_codel_queue_size(last.length);
  common::metrics::log_codel_queue_overloaded(last.overloaded);
  common::metrics::log_codel_queue_times_since_empty(since_empty, count);
  count = 0;
}

}  // namespace codel_detail

Duration default_idle_expiration() {
  return codel_detail::to_duration(common::knobs::CODEL_QUEUE_IDLE_EXPIRATION_MILLIS.get());
}

Duration default_congested_expiration() {
  return codel_detail::to_duration(common::knobs::CODEL_QUEUE_CONGESTED_EXPIRATION_MILLIS.get());
}

}  // namespace quorva::runtime
