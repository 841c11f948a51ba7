#pragma once
// The dashboard's time series, all GET under /api/app_metrics and `ViewMetrics`, read from a copy
// of the function execution log's metric store (the database is not touched):
//   - udf_rate (componentPath, udfPath or path, metric, window, udfType): per-second invocations,
//     errors, cache hits or misses of one function, or its subscription invalidations per bucket;
//   - cache_hit_percentage (componentPath, udfPath or path, window, udfType);
//   - latency_percentiles (componentPath, udfPath or path, percentiles, window, udfType):
//     [[p, series], ...] for the distinct percentiles ascending, in seconds;
//   - table_rate (name, metric, window): rows read or written per second;
//   - scheduled_job_lag (window): seconds behind, growing over empty buckets after the last one;
//   - function_concurrency (window): {gauge name: series} of the outstanding-functions gauges.
// A series is [[{"secs_since_epoch", "nanos_since_epoch"}, value | null], ...], one point per
// window bucket; a value that is not finite is null. `window` is JSON text: {"start", "end",
// "num_buckets"} or the array of the three. Query refusals are 400 "BadQueryArgs", a bad
// component path 400 "InvalidComponentPath"; a bad window, path, kind or metric name is an internal
// error (500). Parameters are read before the operation is checked.
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "common/functions/udf_identifier.h"
#include "common/http/message.h"
#include "common/http/router.h"
#include "local_backend/app_state.h"
#include "udf_metrics/metrics_window.h"
#include "value/table_mapping.h"

namespace quorva::local_backend::app_metrics {

// The function named by the three parameters: an HTTP action route for the HTTP kinds
// ("HttpAction", "httpAction", "http_action", "HttpEndpoint", "httpEndpoint"), else the
// canonical function path in the component. An unknown kind: "Expected UdfType, got \"{}\"".
common::functions::UdfIdentifier parse_udf_identifier(const std::optional<std::string>& udf_type,
                                                      const std::optional<std::string>& component_path,
                                                      const std::string& udf_path);

// The JSON form of a series.
json::Value series_json(const udf_metrics::TimeSeries& series);

// The two passes over the lag gauge's series: an empty point after one with a value gets that
// value plus the time between them; then every value is at least 0 (NaN becomes 0).
udf_metrics::TimeSeries lag_series(udf_metrics::TimeSeries series);

// The name of the table whose tablet id `text` is, when `mapping` knows it; else `text`.
std::string resolve_tablet_id(const std::string& text, const value::TableMapping& mapping);

// The ten routes, relative to /api/app_metrics (the top-k ones answer [[name, series], ...], at
// most `k` (1 to 25, default 5; else 400 "InvalidTopKParameter") ranked, then "_rest").
void add_routes(common::http::Router& routes, const LocalAppState& state);

}  // namespace quorva::local_backend::app_metrics
