#include "udf_metrics/metrics_window.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/json/record.h"

namespace quorva::udf_metrics {

using runtime::Duration;
using runtime::UnixTimestamp;

namespace {

constexpr std::string_view kWindowStruct = "struct MetricsWindowInner";

uint64_t read_u64(const json::Value& v, uint64_t max, std::string_view expected) {
  if (!v.is_number()) json::fail_data(json::invalid_type(json::describe(v), expected));
  const json::Number& n = v.as_number();
  if (!n.is_integer()) json::fail_data(json::invalid_type(json::describe(v), expected));
  std::optional<uint64_t> u = n.as_u64();
  if (!u || *u > max) json::fail_data(json::invalid_value(json::describe(v), expected));
  return *u;
}

// {"secs_since_epoch": .., "nanos_since_epoch": ..}, or the array of the two.
UnixTimestamp read_time(const json::Value& v, const json::PathStep& step) {
  return json::at_step(step, [&] {
    const std::string expected = "struct SystemTime";
    std::optional<uint64_t> secs;
    std::optional<uint64_t> nanos;
    if (v.is_array()) {
      const json::Array& a = v.as_array();
      if (a.size() < 2)
        json::fail_data(json::invalid_length(a.size(), expected + " with 2 elements"));
      if (a.size() > 2) json::fail_data(json::invalid_length(a.size(), "fewer elements in array"));
      secs = json::at_step(step.index(0), [&] { return read_u64(a[0], UINT64_MAX, "u64"); });
      nanos = json::at_step(step.index(1), [&] { return read_u64(a[1], UINT32_MAX, "u32"); });
    } else {
      if (!v.is_object()) json::fail_data(json::invalid_type(json::describe(v), expected));
      for (const json::Member& m : v.as_object()) {
        std::optional<uint64_t>* slot = m.key == "secs_since_epoch"    ? &secs
                                        : m.key == "nanos_since_epoch" ? &nanos
                                                                       : nullptr;
        if (slot == nullptr) continue;
        if (slot->has_value()) json::fail_data(json::duplicate_field(m.key));
        const bool is_secs = slot == &secs;
        *slot = json::at_step(step.name(m.key), [&] {
          return is_secs ? read_u64(m.value, UINT64_MAX, "u64")
                         : read_u64(m.value, UINT32_MAX, "u32");
        });
      }
      if (!secs) json::fail_data(json::missing_field("secs_since_epoch"));
      if (!nanos) json::fail_data(json::missing_field("nanos_since_epoch"));
    }
    // Nanoseconds of a second or more carry into the seconds.
    const uint64_t carry = *nanos / UnixTimestamp::kNanosPerSecond;
    if (*secs > std::numeric_limits<uint64_t>::max() - carry) {
      json::fail_data("overflow deserializing SystemTime");
    }
    return UnixTimestamp::from_parts(
        *secs + carry, static_cast<uint32_t>(*nanos % UnixTimestamp::kNanosPerSecond));
  });
}

Duration checked_diff(UnixTimestamp later, UnixTimestamp earlier) {
  std::optional<Duration> d = later.checked_sub(earlier);
  if (!d) throw errors::Error("Invalid metrics window: it ends before it starts or spans too long");
  return *d;
}

}  // namespace

MetricsWindow MetricsWindow::from_json(const json::Value& value) {
  const json::PathStep root;
  MetricsWindow w;
  std::optional<UnixTimestamp> start;
  std::optional<UnixTimestamp> end;
  std::optional<uint64_t> num_buckets;
  if (value.is_array()) {
    const json::Array& a = value.as_array();
    if (a.size() < 3) {
      json::fail_data(
          json::invalid_length(a.size(), std::string(kWindowStruct) + " with 3 elements"));
    }
    if (a.size() > 3) json::fail_data(json::invalid_length(a.size(), "fewer elements in array"));
    start = read_time(a[0], root.index(0));
    end = read_time(a[1], root.index(1));
    num_buckets = json::at_step(root.index(2), [&] { return read_u64(a[2], UINT64_MAX, "u64"); });
  } else {
    if (!value.is_object())
      json::fail_data(json::invalid_type(json::describe(value), kWindowStruct));
    for (const json::Member& m : value.as_object()) {
      if (m.key == "start" || m.key == "end") {
        std::optional<UnixTimestamp>& slot = m.key == "start" ? start : end;
        if (slot) json::fail_data(json::duplicate_field(m.key));
        slot = read_time(m.value, root.name(m.key));
      } else if (m.key == "num_buckets") {
        if (num_buckets) json::fail_data(json::duplicate_field(m.key));
        num_buckets =
            json::at_step(root.name(m.key), [&] { return read_u64(m.value, UINT64_MAX, "u64"); });
      }
    }
    if (!start) json::fail_data(json::missing_field("start"));
    if (!end) json::fail_data(json::missing_field("end"));
    if (!num_buckets) json::fail_data(json::missing_field("num_buckets"));
  }
  w.start = *start;
  w.end = *end;
  w.num_buckets = *num_buckets;
  if (w.end < w.start) {
    throw errors::Error(
        fmt::format("Invalid query window: {} < {}", w.end.debug_string(), w.start.debug_string()));
  }
  if (w.num_buckets == 0 || w.num_buckets > kMaxBuckets) {
    throw errors::Error(fmt::format("Invalid query num_buckets: {}", w.num_buckets));
  }
  return w;
}

Duration MetricsWindow::bucket_width() const {
  return checked_diff(end, start) / static_cast<int64_t>(num_buckets);
}

UnixTimestamp MetricsWindow::bucket_start(uint64_t i) const {
  const Duration width = bucket_width();
  std::optional<UnixTimestamp> t;
  if (i <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) &&
      (width.count() == 0 ||
       static_cast<int64_t>(i) <= std::numeric_limits<int64_t>::max() / width.count())) {
    t = start.checked_add(width * static_cast<int64_t>(i));
  }
  if (!t || *t > end) {
    throw errors::Error(fmt::format("Invalid bucket index {} for {} buckets in [{}, {})", i,
                                    num_buckets, start.debug_string(), end.debug_string()));
  }
  return *t;
}

uint64_t MetricsWindow::bucket_index(UnixTimestamp t) const {
  if (!contains(t)) {
    throw errors::Error(fmt::format("{} not in [{}, {})", t.debug_string(), start.debug_string(),
                                    end.debug_string()));
  }
  const double since = std::chrono::duration<double>(checked_diff(t, start)).count();
  const double width = std::chrono::duration<double>(bucket_width()).count();
  // A width of zero only arises when the window is narrower than its bucket count in
  // nanoseconds: everything then falls into the last bucket.
  const double index = width > 0 ? std::floor(since / width) : static_cast<double>(num_buckets);
  return std::min<uint64_t>(static_cast<uint64_t>(index), num_buckets - 1);
}

TimeSeries MetricsWindow::empty_series() const {
  TimeSeries series;
  series.reserve(num_buckets);
  for (uint64_t i = 0; i < num_buckets; ++i) series.emplace_back(bucket_start(i), std::nullopt);
  return series;
}

std::optional<uint64_t> MetricsWindow::window_bucket_of(const MetricStore& store,
                                                        BucketIndex index) const {
  const UnixTimestamp t = store.bucket_start(index);
  if (!contains(t)) return std::nullopt;
  return bucket_index(t);
}

TimeSeries MetricsWindow::resample_counters(const MetricStore& store,
                                            const std::vector<const CounterBucket*>& buckets,
                                            bool per_second) const {
  TimeSeries series = empty_series();
  if (auto retained = store.retained_range()) {
    for (uint64_t i = retained->first; i <= retained->second; ++i) {
      if (auto w = window_bucket_of(store, static_cast<BucketIndex>(i))) series[*w].second = 0.0;
    }
  }
  for (const CounterBucket* b : buckets) {
    if (auto w = window_bucket_of(store, b->index)) {
      series[*w].second = series[*w].second.value_or(0.0) + static_cast<double>(b->value);
    }
  }
  if (per_second) {
    const double width = std::chrono::duration<double>(bucket_width()).count();
    for (auto& [t, v] : series) {
      if (v) *v /= width;
    }
  }
  return series;
}

TimeSeries MetricsWindow::resample_gauges(const MetricStore& store,
                                          const std::vector<const GaugeBucket*>& buckets) const {
  TimeSeries series = empty_series();
  for (const GaugeBucket* b : buckets) {
    if (auto w = window_bucket_of(store, b->index)) {
      series[*w].second = static_cast<double>(b->value);
    }
  }
  std::optional<double> last;
  size_t last_valued = 0;
  for (size_t i = 0; i < series.size(); ++i) {
    if (series[i].second) last_valued = i + 1;
  }
  for (size_t i = 0; i < last_valued; ++i) {
    if (series[i].second) {
      last = series[i].second;
    } else if (last) {
      series[i].second = last;
    }
  }
  return series;
}

std::map<Percentile, TimeSeries> MetricsWindow::resample_histograms(
    const MetricStore& store, const std::vector<const HistogramBucket*>& buckets,
    const std::vector<Percentile>& percentiles) const {
  if (percentiles.size() > kMaxPercentiles) {
    throw errors::Error(fmt::format("Invalid query percentiles: {}", percentiles.size()));
  }
  const MetricStoreConfig& config = store.config();
  std::vector<std::optional<MergedHistogram>> merged(num_buckets);
  if (auto retained = store.retained_range()) {
    for (uint64_t i = retained->first; i <= retained->second; ++i) {
      auto w = window_bucket_of(store, static_cast<BucketIndex>(i));
      if (!w || merged[*w]) continue;
      try {
        merged[*w] = MergedHistogram::make(config.histogram_min_duration_ms,
                                           config.histogram_max_duration_ms,
                                           config.histogram_significant_figures);
      } catch (const errors::Error& e) {
        throw UdfMetricsError::invalid_histogram(e);
      }
    }
  }
  for (const HistogramBucket* b : buckets) {
    auto w = window_bucket_of(store, b->index);
    if (!w) continue;
    if (!merged[*w]) throw UdfMetricsError::internal_error("Missing histogram");
    merged[*w]->add(b->histogram);
  }
  std::map<Percentile, TimeSeries> out;
  for (Percentile p : percentiles) {
    if (out.contains(p)) continue;
    TimeSeries series = empty_series();
    for (size_t i = 0; i < merged.size(); ++i) {
      if (!merged[i]) continue;
      uint64_t ms = merged[i]->value_at_quantile(static_cast<double>(p) / 100.0);
      if (!merged[i]->is_empty()) ms = std::max<uint64_t>(ms, 1);
      series[i].second = static_cast<double>(ms) / 1000.0;
    }
    out.emplace(p, std::move(series));
  }
  return out;
}

}  // namespace quorva::udf_metrics
