#pragma once
// Two series of one window merged point by point, and the rules the dashboard's failure and
// cache-hit percentages merge their series with.
#include <functional>
#include <optional>

#include "udf_metrics/metrics_window.h"

namespace quorva::application::function_log {

using MergeRule = std::function<std::optional<double>(std::optional<double>, std::optional<double>)>;

// One point per pair of points: the two series must be of one length ("Condition failed:
// `ts2.len() == ts1.len()`") and each pair stamped alike ("Condition failed: `t1 == t2`").
udf_metrics::TimeSeries merge_series(const udf_metrics::TimeSeries& first,
                                     const udf_metrics::TimeSeries& second, const MergeRule& rule);

// a / b * 100 (errors against invocations); 100 without `b`, 0 without `a`, none without both.
// A division by 0 is not finite (written as null by the series' JSON form).
std::optional<double> percentage(std::optional<double> a, std::optional<double> b);

// a / (a + b) * 100 (hits against misses), otherwise as `percentage`.
std::optional<double> hit_percentage(std::optional<double> a, std::optional<double> b);

// `merge_series` of the hits and misses series with `hit_percentage`.
udf_metrics::TimeSeries cache_hit_percentage(const udf_metrics::TimeSeries& hits,
                                             const udf_metrics::TimeSeries& misses);

}  // namespace quorva::application::function_log
