#include "common/runtime/codel_queue.h"

#include "common/knobs/knobs.h"
#include "common/metrics/shared_metrics.h"

namespace quorva::runtime {

namespace codel_detail {

void MetricsBatch::publish() {
  if (count == 0) return;
  common::metrics::log_codel_queue_size(last.length);
  common::metrics::log_codel_queue_overloaded(last.overloaded);
  for (size_t i = 0; i < count; ++i) common::metrics::log_codel_queue_time_since_empty(since_empty[i]);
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
