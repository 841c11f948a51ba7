#include "common/runtime/codel_queue.h"

#include "common/knobs/knobs.h"
#include "common/metrics/shared_metrics.h"

namespace quorva::runtime {

namespace codel_detail {

void publish_metrics(const QueueMetrics& m) {
  common::metrics::log_codel_queue_size(m.length);
  common::metrics::log_codel_queue_overloaded(m.overloaded);
  common::metrics::log_codel_queue_time_since_empty(m.since_empty);
}

}  // namespace codel_detail

Duration default_idle_expiration() {
  return codel_detail::to_duration(common::knobs::CODEL_QUEUE_IDLE_EXPIRATION_MILLIS.get());
}

Duration default_congested_expiration() {
  return codel_detail::to_duration(common::knobs::CODEL_QUEUE_CONGESTED_EXPIRATION_MILLIS.get());
}

}  // namespace quorva::runtime
