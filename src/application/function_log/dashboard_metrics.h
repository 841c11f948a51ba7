#pragma once
// The dashboard's function time series: their names in the function execution log's metric
// store, and the queries the dashboard's metric endpoints run on a copy of that store.
//
// Names: "udf:{fn}:invocations", "udf:{fn}:errors", "udf:{fn}:cache_hits",
// "udf:{fn}:cache_misses", "udf:{fn}:execution_time" (histogram), "table:{t}:rows_read",
// "table:{t}:rows_written", "outstanding_functions:{env}:{kind}:{running|queued}" (gauge, the
// bucket's largest sample), "subscription_invalidations:{writer}:{tablet}" and
// "scheduled_jobs:next_ts" (gauge). `fn` is `udf_metric_name`: the function text alone in the
// root component, "{component}/{function}" elsewhere.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/functions/udf_identifier.h"
#include "common/functions/udf_type.h"
#include "common/runtime/runtime.h"
#include "udf_metrics/metric_store.h"
#include "udf_metrics/metrics_window.h"
#include "value/table_name.h"

namespace quorva::application::function_log {

using udf_metrics::MetricStore;
using udf_metrics::MetricsWindow;
using Timeseries = udf_metrics::TimeSeries;

std::string udf_metric_name(const common::functions::UdfIdentifier& id);
std::string udf_invocations_metric(const common::functions::UdfIdentifier& id);
std::string udf_errors_metric(const common::functions::UdfIdentifier& id);
std::string udf_cache_hits_metric(const common::functions::UdfIdentifier& id);
std::string udf_cache_misses_metric(const common::functions::UdfIdentifier& id);
std::string udf_execution_time_metric(const common::functions::UdfIdentifier& id);
std::string table_rows_read_metric(const value::TableName& table);
std::string table_rows_written_metric(const value::TableName& table);
std::string outstanding_functions_metric(common::functions::ModuleEnvironment env,
                                         common::functions::UdfType udf_type, bool queued);
inline constexpr std::string_view kScheduledJobsNextTsMetric = "scheduled_jobs:next_ts";

// The rate names the dashboard's endpoints accept, exactly.
enum class UdfRate { Invocations, Errors, CacheHits, CacheMisses, SubscriptionInvalidations };
enum class TableRate { RowsRead, RowsWritten };
// "invocations", "errors", "cacheHits", "cacheMisses", "subscriptionInvalidations"; anything else
// throws "Invalid UDF rate: {}".
UdfRate udf_rate_from_str(std::string_view text);
// "rowsRead", "rowsWritten"; anything else throws "Invalid table rate: {}".
TableRate table_rate_from_str(std::string_view text);

// a - b in seconds, negative when a is earlier.
float signed_duration_since(runtime::SystemTime a, runtime::SystemTime b);

// The "udf:{fn}:{suffix}" counters, by function name `fn` (which may hold colons). Throws the
// store's errors.
std::map<std::string, Timeseries> get_udf_metric_counter(const MetricsWindow& window,
                                                         const MetricStore& metrics,
                                                         std::string_view suffix);
// The "subscription_invalidations:..." counters: of one writing function by tablet, or of all
// by "{function}:{tablet}".
std::map<std::string, Timeseries> get_subscription_invalidation_counter(
    const MetricsWindow& window, const MetricStore& metrics,
    const std::optional<std::string>& udf_name);
// The first bucket of an outstanding-functions gauge in [start, end), floored at 0 and truncated;
// 0 when there is none or it cannot be read.
uint64_t get_gauge_value(const MetricStore& metrics, common::functions::ModuleEnvironment env,
                         common::functions::UdfType udf_type, bool queued,
                         runtime::UnixTimestamp start, runtime::UnixTimestamp end);
// The k largest values (smallest with `ascending`) in the IEEE total order, ties by name.
std::vector<std::pair<std::string, double>> top_k(const std::map<std::string, double>& values,
                                                  size_t k, bool ascending);
// One series over the window's buckets, summing the values present at each bucket. Throws when a
// series does not line up with the window.
Timeseries sum_timeseries(const MetricsWindow& window, const std::vector<Timeseries>& series);

}  // namespace quorva::application::function_log
