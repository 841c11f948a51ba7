#include "usage_limits/stores.h"

#include <chrono>

#include "base/error/error.h"

namespace quorva::usage_limits {

namespace {

constexpr int64_t kSecondsPerDay = 86'400;
// 32 days: enough history for every bucket of the current month.
constexpr int64_t kOriginLookback = 2'764'800;

runtime::UnixTimestamp timestamp(runtime::SystemTime t) {
  std::optional<runtime::UnixTimestamp> ts = runtime::UnixTimestamp::from_system_time(t);
  if (!ts) throw errors::Error("time is before the Unix epoch");
  return *ts;
}

}  // namespace

std::string_view counter_key(UsageLimitMetric metric) noexcept {
  switch (metric) {
    case UsageLimitMetric::FunctionCalls: return "function_calls";
    case UsageLimitMetric::DatabaseIoGb: return "database_io_bytes";
    case UsageLimitMetric::DataEgressGb: return "data_egress_bytes";
    case UsageLimitMetric::SearchQueryGb: return "search_query_gb";
    case UsageLimitMetric::QueryMutationComputeGbHours: return "query_mutation_compute_gbs";
    case UsageLimitMetric::ActionComputeQuorvaGbHours: return "action_compute_quorva_gbs";
    case UsageLimitMetric::ActionComputeNodeJsGbHours: return "action_compute_nodejs_gbs";
    case UsageLimitMetric::ActionComputeCpuGbHours: return "action_compute_cpu_gbs";
  }
  return "function_calls";
}

double threshold_factor(UsageLimitMetric metric) noexcept {
  switch (metric) {
    case UsageLimitMetric::FunctionCalls:
    case UsageLimitMetric::SearchQueryGb: return 1.0;
    case UsageLimitMetric::DatabaseIoGb:
    case UsageLimitMetric::DataEgressGb: return 1073741824.0;
    case UsageLimitMetric::QueryMutationComputeGbHours:
    case UsageLimitMetric::ActionComputeQuorvaGbHours:
    case UsageLimitMetric::ActionComputeNodeJsGbHours:
    case UsageLimitMetric::ActionComputeCpuGbHours: return 3600.0;
  }
  return 1.0;
}

std::pair<runtime::SystemTime, runtime::SystemTime> window_range(UsageLimitWindow window,
                                                                 runtime::SystemTime time) {
  using namespace std::chrono;
  if (time < runtime::SystemTime{}) throw errors::Error("time is before the Unix epoch");
  const sys_days day = floor<days>(time);
  if (window == UsageLimitWindow::Day) {
    return {runtime::SystemTime(day), runtime::SystemTime(day + days(1))};
  }
  const year_month_day ymd{day};
  const year_month_day first{ymd.year(), ymd.month(), std::chrono::day{1}};
  if (!first.ok()) throw errors::Error("invalid month window start");
  const year_month_day next = first + months(1);
  if (!next.ok()) throw errors::Error("invalid month window end");
  return {runtime::SystemTime(sys_days(first)), runtime::SystemTime(sys_days(next))};
}

UsageMetricStores UsageMetricStores::create(runtime::SystemTime now) {
  const runtime::UnixTimestamp ts = timestamp(now);
  const int64_t secs = static_cast<int64_t>(ts.seconds()) - kOriginLookback;
  const int64_t floored =
      secs >= 0 ? secs / kSecondsPerDay * kSecondsPerDay
                : throw errors::Error("usage meter origin is before the Unix epoch");
  const auto origin = runtime::UnixTimestamp::from_secs(static_cast<uint64_t>(floored));
  return UsageMetricStores{
      .origin = origin,
      .hour = udf_metrics::SeedableCounterStore(origin, std::chrono::seconds(3600), 25),
      .day = udf_metrics::SeedableCounterStore(origin, std::chrono::seconds(kSecondsPerDay), 32),
  };
}

void UsageMetricStores::add(UsageLimitMetric metric, runtime::SystemTime now, double amount) {
  const std::optional<runtime::UnixTimestamp> ts = runtime::UnixTimestamp::from_system_time(now);
  if (!ts) return;
  const std::string key(counter_key(metric));
  hour.add(key, *ts, *ts, amount);
  day.add(key, *ts, *ts, amount);
}

double UsageMetricStores::sum(UsageLimitMetric metric, UsageLimitWindow window,
                              runtime::SystemTime now) const {
  const auto [start, end] = window_range(window, now);
  const std::string key(counter_key(metric));
  const udf_metrics::SeedableCounterStore& store = window == UsageLimitWindow::Day ? hour : day;
  return store.sum_counter(key, timestamp(start), timestamp(end));
}

}  // namespace quorva::usage_limits
