#include "common/runtime/codel_queue.h"

#include "common/knobs/knobs.h"
#include "common/metrics/shared_metrics.h"

namespace quorva::runtime {

namespace codel_detail {

void MetricsBatch::publish(const QueueMetrics& last,
                           std::shared_ptr<metrics::HistogramPart>& part) {
  if (count == 0) return;
  common::metrics::log_codel_queue_size(last.length);
  common::metrics::log_codel_queue_overloaded(last.overloaded);
  if (!part) part = common::metrics::make_codel_queue_time_since_empty_part();
  common::metrics::log_codel_queue_times_since_empty(*part, since_empty, count);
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
