#pragma once
// The usage limit recorder: the usage event logger the application hands to everything that
// produces usage events. Each batch is converted into amounts of the limit metrics
// (`usage_deltas`), added to the meter at the runtime's current time, and then forwarded
// unchanged to the logger it wraps.
//
// What counts against which limit, in stored units:
//   a user call: 1 function call; every file storage call (inside a function or not): 1 call;
//   second-accounting database ingress + egress: database I/O bytes (saturating);
//   file storage egress and fetch egress: data egress bytes;
//   text and vector search bytes: query-GB (bytes / 2^30);
//   compute, GB (memory MB / 1024) × seconds: isolate actions and HTTP actions as Quorva action
//   compute (plus CPU compute over the user execution time when known), Node actions as Node.js
//   action compute, every other call as query and mutation compute.
// Everything else (first-accounting figures, file ingress, index writes, vector results, audit
// log traffic, the storage gauges) counts against no limit.
#include <memory>
#include <string>
#include <vector>

#include "common/runtime/runtime.h"
#include "events/usage.h"
#include "usage_limits/meter.h"

namespace quorva::usage_limits {

// Zero, one or two deltas per event, in event order; zero amounts are kept (the meter skips
// them).
std::vector<MetricDelta> usage_deltas(const std::vector<events::usage::UsageEvent>& events);

class UsageLimitRecorder final : public events::usage::UsageEventLogger {
 public:
  UsageLimitRecorder(runtime::RuntimePtr runtime, std::shared_ptr<UsageMeter> meter,
                     std::shared_ptr<events::usage::UsageEventLogger> inner)
      : runtime_(std::move(runtime)), meter_(std::move(meter)), inner_(std::move(inner)) {}
  // "UsageLimitRecorder { .. }".
  std::string debug_string() const override;
  // The meter is updated before the batch is forwarded.
  runtime::Future<void> record_async(std::vector<events::usage::UsageEvent> events) override;
  // Shuts the wrapped logger down; the meter is left alone.
  runtime::Future<void> shutdown() override;

 private:
  runtime::RuntimePtr runtime_;
  std::shared_ptr<UsageMeter> meter_;
  std::shared_ptr<events::usage::UsageEventLogger> inner_;
};

}  // namespace quorva::usage_limits
