// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "local_backend/app_metrics.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "application/function_log/dashboard_metrics.h"
#include "application/function_log/merge_series.h"
#include "common/http/extract/extract.h"
#include "common/http/http_response_error.h"
#include "database/database.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "value/internal_id.h"
#include "keybroker/operations.h"
#include "local_backend/authentication.h"
#include "local_backend/dashboard.h"
#include "value/table_name.h"

namespace quorva::local_backend::app_metrics {

namespace http = common::http;
namespace fl = application::function_log;
namespace um = udf_metrics;
using common::identity::Identity;
using http::extract::QueryParams;

common::functions::UdfIdentifier parse_udf_identifier(const std::optional<std::string>& udf_type,
                                                      const std::optional<std::string>& component_path,
                                                      const std::string& udf_path) {
  common::components::ComponentPath component =
      common::components::ComponentPath::deserialize(component_path);
  if (udf_type) {
    const std::string& t = *udf_type;
    const bool http_kind = t == "HttpAction" || t == "httpAction" || t == "http_action" ||
                           t == "HttpEndpoint" || t == "httpEndpoint";
    const bool function_kind = t == "Query" || t == "query" || t == "Mutation" ||
                               t == "mutation" || t == "Action" || t == "action";
    if (!http_kind && !function_kind) {
      throw errors::Error(fmt::format("Expected UdfType, got \"{}\"", t));
    }
    if (http_kind) {
      return common::functions::UdfIdentifier::Variant(
          common::functions::HttpActionRoute::from_str(udf_path));
    }
  }
  return common::functions::UdfIdentifier::Variant(
      common::components::CanonicalizedComponentFunctionPath{
          std::move(component), sync_types::CanonicalizedUdfPath::from_str(udf_path)});
}

json::Value series_json(const um::TimeSeries& series) {
  json::Array points;
  points.reserve(series.size());
  for (const auto& [ts, value] : series) {
    json::Object time{{"secs_since_epoch", ts.seconds()}, {"nanos_since_epoch", ts.subsec_nanos()}};
    json::Value v = value && std::isfinite(*value) ? json::Value(*value) : json::Value(nullptr);
    points.emplace_back(json::Array{std::move(time), std::move(v)});
  }
  return points;
}

um::TimeSeries lag_series(um::TimeSeries series) {
  for (size_t i = 1; i < series.size(); ++i) {
    if (series[i].second || !series[i - 1].second) continue;
    const runtime::UnixTimestamp a = series[i - 1].first;
    const runtime::UnixTimestamp b = series[i].first;
    const double gap = (static_cast<double>(b.seconds()) - static_cast<double>(a.seconds())) +
                       (static_cast<double>(b.subsec_nanos()) - static_cast<double>(a.subsec_nanos())) /
                           1e9;
    series[i].second = *series[i - 1].second + gap;
  }
  for (auto& point : series) {
    if (!point.second) continue;
    if (std::isnan(*point.second)) {
      point.second = 0.0;
    } else {
      point.second = std::max(*point.second, 0.0);
    }
  }
  return series;
}

namespace {

// A parameter read with `parse`. Every refusal of a parser without a code of its own is the
// caller's: 400 "BadQueryArgs" naming the key.
template <typename F>
auto param(const QueryParams& params, std::string_view key, F&& parse) {
  try {
    return parse();
  } catch (const errors::Error& e) {
    if (errors::find_metadata(e) != nullptr) throw;
    params.fail(key, e.display());
  }
}

std::string required(const QueryParams& params, std::string_view key);

// The store counts time in signed 64-bit nanoseconds and answers only a window that spans some
// time: a window it cannot answer is refused with the others.
um::MetricsWindow parse_window(const QueryParams& params) {
  const std::string text = required(params, "window");
  return param(params, "window", [&] {
    um::MetricsWindow window = um::MetricsWindow::from_json(json::parse(text));
    static const runtime::UnixTimestamp kLatest =
        runtime::UnixTimestamp::from_nanos(std::numeric_limits<int64_t>::max());
    if (window.end > kLatest) {
      throw errors::Error(fmt::format("Invalid query window: {} is after {}, the latest time held",
                                      window.end.debug_string(), kLatest.debug_string()));
    }
    if (!(window.start < window.end)) {
      throw errors::Error(fmt::format("Invalid query window: {} is not after {}",
                                      window.end.debug_string(), window.start.debug_string()));
    }
    return window;
  });
}

common::functions::UdfIdentifier udf_identifier_param(const QueryParams& params,
                                                      const std::optional<std::string>& udf_type,
                                                      const std::optional<std::string>& component_path,
                                                      const std::string& udf_path) {
  return param(params, "udfPath",
               [&] { return parse_udf_identifier(udf_type, component_path, udf_path); });
}

// `udfPath`, or its alias `path`: one of them, exactly once.
std::string udf_path_param(const QueryParams& params) {
  std::optional<std::string> udf_path = params.unique_text("udfPath");
  std::optional<std::string> path = params.unique_text("path");
  if (udf_path && path) QueryParams::fail_unkeyed("duplicate field `udfPath`");
  if (!udf_path && !path) QueryParams::fail_unkeyed("missing field `udfPath`");
  return udf_path ? *udf_path : *path;
}

std::string required(const QueryParams& params, std::string_view key) {
  std::optional<std::string> v = params.unique_text(key);
  if (!v) QueryParams::fail_unkeyed(fmt::format("missing field `{}`", key));
  return *v;
}

http::Response answer(const json::Value& v) { return http::json_body_response(json::to_string(v)); }

um::TimeSeries counter_series(const um::MetricsWindow& window, const um::MetricStore& store,
                              const std::string& name, bool per_second) {
  return window.resample_counters(store, store.query_counter(name, window.start, window.end),
                                  per_second);
}

struct FunctionArgs {
  std::optional<std::string> component_path;
  std::string udf_path;
  std::optional<std::string> udf_type;
  static FunctionArgs read(const QueryParams& params) {
    FunctionArgs out;
    out.component_path = params.unique_text("componentPath");
    out.udf_path = udf_path_param(params);
    out.udf_type = params.unique_text("udfType");
    return out;
  }
};

runtime::Future<http::Response> udf_rate(LocalAppState state, http::Request& request) {
  const Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  QueryParams params(request.query().value_or(""));
  const FunctionArgs function = FunctionArgs::read(params);
  const std::string metric = required(params, "metric");
  const um::MetricsWindow window = parse_window(params);
  const common::functions::UdfIdentifier id =
      udf_identifier_param(params, function.udf_type, function.component_path, function.udf_path);
  require_operation(state, identity, keybroker::DeploymentOp::ViewMetrics);
  const fl::UdfRate rate = param(params, "metric", [&] { return fl::udf_rate_from_str(metric); });
  const um::MetricStore store = state.application.function_log().metrics_snapshot();
  um::TimeSeries series;
  switch (rate) {
    case fl::UdfRate::Invocations:
      series = counter_series(window, store, fl::udf_invocations_metric(id), true);
      break;
    case fl::UdfRate::Errors:
      series = counter_series(window, store, fl::udf_errors_metric(id), true);
      break;
    case fl::UdfRate::CacheHits:
      series = counter_series(window, store, fl::udf_cache_hits_metric(id), true);
      break;
    case fl::UdfRate::CacheMisses:
      series = counter_series(window, store, fl::udf_cache_misses_metric(id), true);
      break;
    case fl::UdfRate::SubscriptionInvalidations: {
      const auto by_tablet =
          fl::get_subscription_invalidation_counter(window, store, fl::udf_metric_name(id));
      if (by_tablet.empty()) {
        series = window.resample_counters(store, {}, false);
      } else {
        std::vector<um::TimeSeries> all;
        for (const auto& [tablet, s] : by_tablet) all.push_back(s);
        series = fl::sum_timeseries(window, all);
      }
      break;
    }
  }
  co_return answer(series_json(series));
}

runtime::Future<http::Response> cache_hit_percentage(LocalAppState state, http::Request& request) {
  const Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  QueryParams params(request.query().value_or(""));
  const FunctionArgs function = FunctionArgs::read(params);
  const um::MetricsWindow window = parse_window(params);
  const common::functions::UdfIdentifier id =
      udf_identifier_param(params, function.udf_type, function.component_path, function.udf_path);
  require_operation(state, identity, keybroker::DeploymentOp::ViewMetrics);
  const um::MetricStore store = state.application.function_log().metrics_snapshot();
  const um::TimeSeries hits = counter_series(window, store, fl::udf_cache_hits_metric(id), false);
  const um::TimeSeries misses =
      counter_series(window, store, fl::udf_cache_misses_metric(id), false);
  co_return answer(series_json(fl::cache_hit_percentage(hits, misses)));
}

runtime::Future<http::Response> latency_percentiles(LocalAppState state, http::Request& request) {
  const Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  QueryParams params(request.query().value_or(""));
  const FunctionArgs function = FunctionArgs::read(params);
  const std::string percentiles_text = required(params, "percentiles");
  (void)required(params, "window");
  const common::functions::UdfIdentifier id =
      udf_identifier_param(params, function.udf_type, function.component_path, function.udf_path);
  const std::vector<um::Percentile> percentiles = param(params, "percentiles", [&] {
    std::vector<um::Percentile> out;
    json::Reader r(percentiles_text);
    json::expect_array(r, "a sequence");
    while (r.next_element()) out.push_back(json::read_int<uint64_t>(r, "u64"));
    r.finish();
    // Also refused by the resampling, but only after the operation check: here it is the query's.
    if (out.size() > um::MetricsWindow::kMaxPercentiles) {
      throw errors::Error(fmt::format("Invalid query percentiles: {}", out.size()));
    }
    return out;
  });
  const um::MetricsWindow window = parse_window(params);
  require_operation(state, identity, keybroker::DeploymentOp::ViewMetrics);
  const um::MetricStore store = state.application.function_log().metrics_snapshot();
  const std::string name = fl::udf_execution_time_metric(id);
  const auto by_percentile = window.resample_histograms(
      store, store.query_histogram(name, window.start, window.end), percentiles);
  json::Array out;
  for (const auto& [p, series] : by_percentile) {
    out.emplace_back(json::Array{json::Value(p), series_json(series)});
  }
  co_return answer(out);
}

runtime::Future<http::Response> table_rate(LocalAppState state, http::Request& request) {
  const Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  QueryParams params(request.query().value_or(""));
  const std::string name_text = required(params, "name");
  const std::string metric = required(params, "metric");
  (void)required(params, "window");
  const value::TableName name =
      param(params, "name", [&] { return value::TableName::from_str(name_text); });
  const fl::TableRate rate = param(params, "metric", [&] { return fl::table_rate_from_str(metric); });
  const um::MetricsWindow window = parse_window(params);
  require_operation(state, identity, keybroker::DeploymentOp::ViewMetrics);
  const um::MetricStore store = state.application.function_log().metrics_snapshot();
  const std::string metric_name = rate == fl::TableRate::RowsRead
                                      ? fl::table_rows_read_metric(name)
                                      : fl::table_rows_written_metric(name);
  co_return answer(series_json(counter_series(window, store, metric_name, true)));
}

runtime::Future<http::Response> scheduled_job_lag(LocalAppState state, http::Request& request) {
  const Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  QueryParams params(request.query().value_or(""));
  const um::MetricsWindow window = parse_window(params);
  require_operation(state, identity, keybroker::DeploymentOp::ViewMetrics);
  const um::MetricStore store = state.application.function_log().metrics_snapshot();
  const um::TimeSeries gauge = window.resample_gauges(
      store, store.query_gauge("scheduled_jobs:next_ts", window.start, window.end));
  co_return answer(series_json(lag_series(gauge)));
}

runtime::Future<http::Response> function_concurrency(LocalAppState state, http::Request& request) {
  const Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  QueryParams params(request.query().value_or(""));
  const um::MetricsWindow window = parse_window(params);
  require_operation(state, identity, keybroker::DeploymentOp::ViewMetrics);
  const um::MetricStore store = state.application.function_log().metrics_snapshot();
  std::set<std::string> names;
  for (std::string& name : store.metric_names_for_type(um::MetricType::Gauge)) {
    if (name.starts_with("outstanding_functions:")) names.insert(std::move(name));
  }
  json::Object out;
  for (const std::string& name : names) {
    out.push_back(name, series_json(window.resample_gauges(
                            store, store.query_gauge(name, window.start, window.end))));
  }
  co_return answer(out);
}

// ---- Top k

using Pairs = std::vector<std::pair<std::string, um::TimeSeries>>;

std::optional<double> total_of(const um::TimeSeries& series) {
  std::optional<double> total;
  for (const auto& [ts, v] : series) {
    if (v) total = total.value_or(0.0) + *v;
  }
  return total;
}

size_t top_k_param(const QueryParams& params) {
  const std::optional<std::string> text = params.unique_text("k");
  if (!text) return 5;
  uint64_t k = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), k);
  if (text->empty() || ec != std::errc() || end != text->data() + text->size()) {
    params.fail("k", "invalid digit found in string");
  }
  if (k < 1 || k > 25) {
    throw errors::into_error(errors::ErrorMetadata::bad_request(
        "InvalidTopKParameter",
        errors::ErrorText(fmt::format("k must be between {} and {}, got {}", 1, 25, k))));
  }
  return static_cast<size_t>(k);
}

um::TimeSeries sum_of(const um::MetricsWindow& window, const std::map<std::string, um::TimeSeries>& left) {
  std::vector<um::TimeSeries> all;
  for (const auto& [name, series] : left) all.push_back(series);
  return fl::sum_timeseries(window, all);
}

// The ranked series by their totals, then "_rest" over what is left.
Pairs rank_totals(const um::MetricsWindow& window, std::map<std::string, um::TimeSeries> series,
                  size_t k) {
  std::map<std::string, double> values;
  for (const auto& [name, s] : series) {
    if (auto total = total_of(s)) values[name] = *total;
  }
  Pairs out;
  for (const auto& [name, value] : fl::top_k(values, k, false)) {
    auto it = series.find(name);
    out.emplace_back(name, std::move(it->second));
    series.erase(it);
  }
  if (!series.empty()) out.emplace_back("_rest", sum_of(window, series));
  return out;
}

// The ranked percentages of `numerators` against `others` (`value` from the two totals, none
// for no candidate), merged point by point with `rule`; then "_rest".
Pairs rank_percentages(const um::MetricsWindow& window,
                       std::map<std::string, um::TimeSeries> numerators,
                       std::map<std::string, um::TimeSeries> others, size_t k, bool ascending,
                       const std::function<std::optional<double>(std::optional<double>,
                                                                 std::optional<double>)>& value,
                       const fl::MergeRule& rule) {
  std::map<std::string, double> values;
  for (const auto& [name, s] : numerators) {
    std::optional<double> other;
    if (auto it = others.find(name); it != others.end()) other = total_of(it->second);
    if (auto v = value(total_of(s), other)) values[name] = *v;
  }
  Pairs out;
  for (const auto& [name, v] : fl::top_k(values, k, ascending)) {
    auto n = numerators.find(name);
    um::TimeSeries numerator = std::move(n->second);
    numerators.erase(n);
    um::TimeSeries other;
    if (auto o = others.find(name); o != others.end()) {
      other = std::move(o->second);
      others.erase(o);
    } else {
      for (const auto& [ts, unused] : numerator) other.emplace_back(ts, std::nullopt);
    }
    out.emplace_back(name, fl::merge_series(numerator, other, rule));
  }
  if (!numerators.empty() || !others.empty()) {
    out.emplace_back("_rest", fl::merge_series(sum_of(window, numerators), sum_of(window, others), rule));
  }
  return out;
}

std::optional<double> failure_value(std::optional<double> errors, std::optional<double> calls) {
  if (!errors && !calls) return std::nullopt;
  return fl::percentage(errors, calls);
}

http::Response pairs_answer(const Pairs& pairs) {
  json::Array out;
  for (const auto& [name, series] : pairs) {
    out.emplace_back(json::Array{json::Value(name), series_json(series)});
  }
  return answer(out);
}

struct TopKOpening {
  um::MetricsWindow window;
  size_t k;
  um::MetricStore store;
};

runtime::Future<TopKOpening> top_k_opening(const LocalAppState& state, http::Request& request) {
  const Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  QueryParams params(request.query().value_or(""));
  um::MetricsWindow window = parse_window(params);
  const size_t k = top_k_param(params);
  require_operation(state, identity, keybroker::DeploymentOp::ViewMetrics);
  co_return TopKOpening{window, k, state.application.function_log().metrics_snapshot()};
}

runtime::Future<http::Response> function_call_count_top_k(LocalAppState state,
                                                          http::Request& request) {
  TopKOpening o = co_await top_k_opening(state, request);
  co_return pairs_answer(
      rank_totals(o.window, fl::get_udf_metric_counter(o.window, o.store, "invocations"), o.k));
}

runtime::Future<http::Response> failure_percentage_top_k(LocalAppState state,
                                                         http::Request& request) {
  TopKOpening o = co_await top_k_opening(state, request);
  co_return pairs_answer(rank_percentages(
      o.window, fl::get_udf_metric_counter(o.window, o.store, "errors"),
      fl::get_udf_metric_counter(o.window, o.store, "invocations"), o.k, false, &failure_value,
      &fl::percentage));
}

runtime::Future<http::Response> cache_hit_percentage_top_k(LocalAppState state,
                                                           http::Request& request) {
  TopKOpening o = co_await top_k_opening(state, request);
  auto hit_value = [](std::optional<double> h, std::optional<double> m) -> std::optional<double> {
    if (!h && !m) return std::nullopt;
    return fl::hit_percentage(h, m);
  };
  co_return pairs_answer(rank_percentages(
      o.window, fl::get_udf_metric_counter(o.window, o.store, "cache_hits"),
      fl::get_udf_metric_counter(o.window, o.store, "cache_misses"), o.k, true, hit_value,
      &fl::hit_percentage));
}

}  // namespace

std::string resolve_tablet_id(const std::string& text, const value::TableMapping& mapping) {
  try {
    const value::InternalId id = value::InternalId::from_str(text);
    const value::TabletId tablet{id.bytes()};
    if (!mapping.id_exists(tablet)) return text;
    return mapping.tablet_name(tablet).to_string();
  } catch (const errors::Error&) {
    return text;
  }
}

namespace {

runtime::Future<http::Response> subscription_invalidations_top_k(LocalAppState state,
                                                                 http::Request& request) {
  const Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  QueryParams params(request.query().value_or(""));
  const std::optional<std::string> component_path = params.unique_text("componentPath");
  std::optional<std::string> udf_path = params.unique_text("udfPath");
  const std::optional<std::string> path = params.unique_text("path");
  if (udf_path && path) QueryParams::fail_unkeyed("duplicate field `udfPath`");
  if (!udf_path) udf_path = path;
  (void)required(params, "window");
  const std::optional<std::string> udf_type = params.unique_text("udfType");
  const um::MetricsWindow window = parse_window(params);
  const size_t k = top_k_param(params);
  const database::Snapshot snapshot = state.application.database().latest_snapshot();
  std::optional<std::string> function;
  if (udf_path) {
    function = fl::udf_metric_name(udf_identifier_param(params, udf_type, component_path, *udf_path));
  }
  require_operation(state, identity, keybroker::DeploymentOp::ViewMetrics);
  const um::MetricStore store = state.application.function_log().metrics_snapshot();
  Pairs pairs =
      rank_totals(window, fl::get_subscription_invalidation_counter(window, store, function), k);
  const value::TableMapping& mapping = snapshot.table_mapping();
  for (auto& [name, series] : pairs) {
    if (name == "_rest") continue;
    if (function) {
      name = resolve_tablet_id(name, mapping);
      continue;
    }
    const size_t colon = name.rfind(':');
    if (colon == std::string::npos) continue;
    name = fmt::format("{}:{}", name.substr(0, colon),
                       resolve_tablet_id(name.substr(colon + 1), mapping));
  }
  co_return pairs_answer(pairs);
}

}  // namespace

void add_routes(http::Router& routes, const LocalAppState& state) {
  auto route = [&](const char* path, runtime::Future<http::Response> (*handler)(LocalAppState,
                                                                               http::Request&)) {
    routes.get(path, [state, handler](http::Request& request) { return handler(state, request); });
  };
  route("/udf_rate", &udf_rate);
  route("/cache_hit_percentage", &cache_hit_percentage);
  route("/table_rate", &table_rate);
  route("/latency_percentiles", &latency_percentiles);
  route("/scheduled_job_lag", &scheduled_job_lag);
  route("/function_concurrency", &function_concurrency);
  route("/failure_percentage_top_k", &failure_percentage_top_k);
  route("/cache_hit_percentage_top_k", &cache_hit_percentage_top_k);
  route("/function_call_count_top_k", &function_call_count_top_k);
  route("/subscription_invalidations_top_k", &subscription_invalidations_top_k);
}

}  // namespace quorva::local_backend::app_metrics
