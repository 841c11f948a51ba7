#pragma once
// The windowed counters behind the usage meter, and the calendar windows limits are measured
// over.
//
// Two seedable counter stores share one origin: the creation time minus 32 days, floored to UTC
// midnight. Hour buckets (3600 s, 25 kept) therefore coincide with UTC hours and serve the day
// window; day buckets (86400 s, 32 kept) coincide with UTC days and serve the month window.
// Each metric is counted under a key naming its stored unit.
#include <string_view>
#include <utility>

#include "common/runtime/runtime.h"
#include "model/usage_limits/types.h"
#include "udf_metrics/seedable.h"

namespace quorva::usage_limits {

using model::usage_limits::UsageLimitMetric;
using model::usage_limits::UsageLimitWindow;

// "function_calls", "database_io_bytes", "data_egress_bytes", "search_query_gb",
// "query_mutation_compute_gbs", "action_compute_quorva_gbs", "action_compute_nodejs_gbs",
// "action_compute_cpu_gbs".
std::string_view counter_key(UsageLimitMetric metric) noexcept;
// What one unit of a limit is in stored units: 1 for calls and query-GB, 2^30 for the two byte
// metrics, 3600 for the four GB-hour metrics.
double threshold_factor(UsageLimitMetric metric) noexcept;

// The calendar window of `window`'s kind that contains `time`, as [start, end). Fails with
// "invalid month window start" / "invalid month window end" when the month's bounds cannot be
// formed, and for a time before the Unix epoch.
std::pair<runtime::SystemTime, runtime::SystemTime> window_range(UsageLimitWindow window,
                                                                 runtime::SystemTime time);

struct UsageMetricStores {
  // Fails when `now` is not a time after the epoch that can be floored to whole days.
  static UsageMetricStores create(runtime::SystemTime now);

  // Adds `amount` at `now` under the metric's key, to the hour store and then the day store.
  void add(UsageLimitMetric metric, runtime::SystemTime now, double amount);
  // The metric's sum over the window of `window`'s kind containing `now`.
  double sum(UsageLimitMetric metric, UsageLimitWindow window, runtime::SystemTime now) const;

  runtime::UnixTimestamp origin;
  udf_metrics::SeedableCounterStore hour;
  udf_metrics::SeedableCounterStore day;
};

}  // namespace quorva::usage_limits
