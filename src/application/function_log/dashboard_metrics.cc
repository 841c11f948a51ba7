#include "application/function_log/dashboard_metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "base/error/error.h"
#include "common/functions/udf_type.h"

namespace quorva::application::function_log {

using common::functions::ModuleEnvironment;
using common::functions::UdfIdentifier;
using common::functions::UdfType;

std::string udf_metric_name(const UdfIdentifier& id) {
  auto [component, udf_path] = id.into_component_and_udf_path();
  if (!component) return udf_path;
  return fmt::format("{}/{}", *component, udf_path);
}

std::string udf_invocations_metric(const UdfIdentifier& id) {
  return fmt::format("udf:{}:invocations", udf_metric_name(id));
}
std::string udf_errors_metric(const UdfIdentifier& id) {
  return fmt::format("udf:{}:errors", udf_metric_name(id));
}
std::string udf_cache_hits_metric(const UdfIdentifier& id) {
  return fmt::format("udf:{}:cache_hits", udf_metric_name(id));
}
std::string udf_cache_misses_metric(const UdfIdentifier& id) {
  return fmt::format("udf:{}:cache_misses", udf_metric_name(id));
}
std::string udf_execution_time_metric(const UdfIdentifier& id) {
  return fmt::format("udf:{}:execution_time", udf_metric_name(id));
}
std::string table_rows_read_metric(const value::TableName& table) {
  return fmt::format("table:{}:rows_read", table.as_str());
}
std::string table_rows_written_metric(const value::TableName& table) {
  return fmt::format("table:{}:rows_written", table.as_str());
}

std::string outstanding_functions_metric(ModuleEnvironment env, UdfType udf_type, bool queued) {
  return fmt::format("outstanding_functions:{}:{}:{}", common::functions::to_string(env),
                     common::functions::to_string(udf_type), queued ? "queued" : "running");
}

UdfRate udf_rate_from_str(std::string_view text) {
  if (text == "invocations") return UdfRate::Invocations;
  if (text == "errors") return UdfRate::Errors;
  if (text == "cacheHits") return UdfRate::CacheHits;
  if (text == "cacheMisses") return UdfRate::CacheMisses;
  if (text == "subscriptionInvalidations") return UdfRate::SubscriptionInvalidations;
  throw errors::Error(fmt::format("Invalid UDF rate: {}", text));
}

TableRate table_rate_from_str(std::string_view text) {
  if (text == "rowsRead") return TableRate::RowsRead;
  if (text == "rowsWritten") return TableRate::RowsWritten;
  throw errors::Error(fmt::format("Invalid table rate: {}", text));
}

float signed_duration_since(runtime::SystemTime a, runtime::SystemTime b) {
  return static_cast<float>(std::chrono::duration<double>(a - b).count());
}

namespace {

// The pieces of `name` between its first and last ":".
std::string inner_name(std::string_view name) {
  size_t first = name.find(':');
  size_t last = name.rfind(':');
  if (first == std::string_view::npos || first == last) return std::string();
  return std::string(name.substr(first + 1, last - first - 1));
}

std::vector<const udf_metrics::CounterBucket*> counter_buckets(const MetricsWindow& window,
                                                               const MetricStore& metrics,
                                                               const std::string& name) {
  return metrics.query_counter(name, window.start, window.end);
}

}  // namespace

std::map<std::string, Timeseries> get_udf_metric_counter(const MetricsWindow& window,
                                                         const MetricStore& metrics,
                                                         std::string_view suffix) {
  std::map<std::string, Timeseries> out;
  for (const auto& name : metrics.metric_names_for_type(udf_metrics::MetricType::Counter)) {
    if (name.size() <= 2 || !name.starts_with("udf") || !name.ends_with(suffix)) continue;
    auto buckets = counter_buckets(window, metrics, name);
    out[inner_name(name)] = window.resample_counters(metrics, buckets, false);
  }
  return out;
}

std::map<std::string, Timeseries> get_subscription_invalidation_counter(
    const MetricsWindow& window, const MetricStore& metrics,
    const std::optional<std::string>& udf_name) {
  std::string prefix = udf_name ? fmt::format("subscription_invalidations:{}:", *udf_name)
                                : std::string("subscription_invalidations:");
  std::map<std::string, Timeseries> out;
  for (const auto& name : metrics.metric_names_for_type(udf_metrics::MetricType::Counter)) {
    if (!name.starts_with(prefix)) continue;
    auto buckets = counter_buckets(window, metrics, name);
    out[name.substr(prefix.size())] = window.resample_counters(metrics, buckets, false);
  }
  return out;
}

uint64_t get_gauge_value(const MetricStore& metrics, ModuleEnvironment env, UdfType udf_type,
                         bool queued, runtime::UnixTimestamp start, runtime::UnixTimestamp end) {
  try {
    auto buckets =
        metrics.query_gauge(outstanding_functions_metric(env, udf_type, queued), start, end);
    if (buckets.empty()) return 0;
    float v = buckets.front()->value;
    if (!(v > 0)) return 0;  // negative and NaN
    return static_cast<uint64_t>(v);
  } catch (const errors::Error&) {
    return 0;
  }
}

namespace {

// The IEEE total order as an integer key: negative values flipped so that the order of the keys
// is -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
int64_t total_order_key(double v) {
  auto bits = std::bit_cast<int64_t>(v);
  return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
}

}  // namespace

std::vector<std::pair<std::string, double>> top_k(const std::map<std::string, double>& values,
                                                  size_t k, bool ascending) {
  std::vector<std::pair<std::string_view, double>> pairs(values.begin(), values.end());
  std::sort(pairs.begin(), pairs.end(), [ascending](const auto& a, const auto& b) {
    int64_t ka = total_order_key(a.second);
    int64_t kb = total_order_key(b.second);
    if (ka != kb) return ascending ? ka < kb : ka > kb;
    return a.first < b.first;
  });
  pairs.resize(std::min(k, pairs.size()));
  std::vector<std::pair<std::string, double>> out;
  out.reserve(pairs.size());
  for (const auto& [name, v] : pairs) out.emplace_back(std::string(name), v);
  return out;
}

Timeseries sum_timeseries(const MetricsWindow& window, const std::vector<Timeseries>& series) {
  Timeseries result;
  result.reserve(window.num_buckets);
  for (uint64_t i = 0; i < window.num_buckets; ++i) {
    result.emplace_back(window.bucket_start(i), std::nullopt);
  }
  for (const auto& s : series) {
    if (s.size() != result.size()) {
      throw errors::Error(
          fmt::format("Condition failed: `timeseries.len() == result.len()` ({} vs {})", s.size(),
                      result.size()));
    }
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i].first != result[i].first) {
        throw errors::Error("Condition failed: `ts == result[i].0`");
      }
      if (s[i].second) result[i].second = result[i].second.value_or(0.0) + *s[i].second;
    }
  }
  return result;
}

}  // namespace quorva::application::function_log
