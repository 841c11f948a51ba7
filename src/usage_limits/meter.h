#pragma once
// The usage meter: the deployment's usage of the eight limit metrics over the current UTC day
// and month, held in memory, and the configured limits it is measured against.
//
// One meter exists per running deployment, shared by the recorder (which adds every call's
// usage), the usage limit worker (which evaluates it) and the usage limit endpoints (which show
// it). Every operation takes one plain lock for its whole, short duration. Counts are not
// persisted: they start from zero at every start, with the seed status `Pending`.
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "common/runtime/runtime.h"
#include "model/usage_limits/types.h"
#include "usage_limits/stores.h"
#include "value/document_id.h"

namespace quorva::usage_limits {

using model::usage_limits::UsageLimitConfig;
using model::usage_limits::UsageLimitType;

// How far the counts have been filled with usage from before the process started. Nothing here
// moves it away from `Pending`.
enum class SeedStatus { Pending, Partial, Complete, Failed };

// Usage of one metric in stored units.
struct MetricWindowUsage {
  double current_day = 0;
  double current_month = 0;
  friend bool operator==(const MetricWindowUsage&, const MetricWindowUsage&) = default;
};

// An enabled limit whose usage has reached its threshold in the window starting `window_start`.
struct ExceededUsageLimit {
  runtime::SystemTime window_start;
  UsageLimitConfig config;
  value::ResolvedDocumentId id;
};

using UsageLimitRow = std::pair<value::ResolvedDocumentId, UsageLimitConfig>;
// An amount in the metric's stored unit.
using MetricDelta = std::pair<UsageLimitMetric, double>;

class UsageMeter {
 public:
  // Empty configs, stores with their origin from `now`, seed status `Pending`; the stores' error
  // is thrown.
  explicit UsageMeter(runtime::SystemTime now);

  // Replaces every config with these, kept in the given order.
  void refresh_configs(std::vector<UsageLimitRow> configs);
  std::vector<UsageLimitRow> configs() const;

  // Adds each delta above 0 at `now`; others are skipped.
  void record(runtime::SystemTime now, const std::vector<MetricDelta>& deltas);

  struct Evaluation {
    // In config order.
    std::vector<ExceededUsageLimit> exceeded;
    // Whether an exceeded limit is a `disable` limit.
    bool any_disable = false;
  };
  // Every enabled limit whose usage in its window containing `now` is at least its threshold
  // (limit × the metric's factor). A window error is thrown and nothing is returned.
  Evaluation evaluate(runtime::SystemTime now) const;

  // The eight metrics in declared order, in stored units.
  std::vector<std::pair<UsageLimitMetric, MetricWindowUsage>> usage_snapshot(
      runtime::SystemTime now) const;

  SeedStatus seed_status() const;

 private:
  mutable std::mutex mu_;
  std::vector<UsageLimitRow> configs_;
  UsageMetricStores stores_;
  SeedStatus seed_status_ = SeedStatus::Pending;
};

}  // namespace quorva::usage_limits
