#include "udf_metrics/metric_store.h"

#include <cmath>
#include <limits>
#include <set>

#include "common/knobs/knobs.h"

namespace quorva::udf_metrics {

namespace knobs = common::knobs;
using runtime::Duration;
using runtime::UnixTimestamp;

MetricStoreConfig MetricStoreConfig::from_knobs() {
  MetricStoreConfig c;
  c.bucket_width = knobs::UDF_METRICS_BUCKET_WIDTH.get();
  c.max_buckets = static_cast<uint32_t>(
      std::min<size_t>(knobs::UDF_METRICS_MAX_BUCKETS.get(), std::numeric_limits<uint32_t>::max()));
  c.histogram_min_duration_ms =
      static_cast<uint64_t>(knobs::UDF_METRICS_MIN_DURATION.get().count());
  c.histogram_max_duration_ms =
      static_cast<uint64_t>(knobs::UDF_METRICS_MAX_DURATION.get().count());
  c.histogram_significant_figures = knobs::UDF_METRICS_SIGNIFICANT_FIGURES.get();
  return c;
}

HistogramBucket HistogramBucket::make(const MetricStoreConfig& config, BucketIndex index) {
  try {
    return HistogramBucket{
        index, Histogram::make(config.histogram_min_duration_ms, config.histogram_max_duration_ms,
                               config.histogram_significant_figures)};
  } catch (const errors::Error& e) {
    throw UdfMetricsError::invalid_histogram(e);
  }
}

void HistogramBucket::record(float seconds, uint64_t max_duration_ms) {
  if (!std::isfinite(seconds) || seconds < 0) {
    throw UdfMetricsError::histogram_record_error(
        errors::Error("a latency must be finite and not negative"));
  }
  // Rounded to whole microseconds before the milliseconds are truncated: a float holds most
  // whole-millisecond latencies a hair below their value (18 ms as 17.9999992 ms), and truncating
  // that directly would count nearly half of them one millisecond low. Below about 16 s the
  // float's own error is under a microsecond, so nothing else changes.
  const double micros = std::round(static_cast<double>(seconds) * 1e6);
  const uint64_t ms = micros >= 1.8e19 ? std::numeric_limits<uint64_t>::max()
                                       : static_cast<uint64_t>(micros) / 1000;
  try {
    histogram.record(std::clamp<uint64_t>(ms, 1, max_duration_ms));
  } catch (const errors::Error& e) {
    throw UdfMetricsError::histogram_record_error(e);
  }
}

MetricStore::MetricStore(UnixTimestamp base_ts, MetricStoreConfig config)
    : base_ts_(base_ts), config_(std::move(config)) {
  if (config_.bucket_width < std::chrono::seconds(1)) {
    throw errors::Error("The metrics bucket width must be at least one second");
  }
  // Bucket arithmetic uses whole seconds.
  config_.bucket_width = std::chrono::duration_cast<std::chrono::seconds>(config_.bucket_width);
  if (config_.max_buckets == 0) throw errors::Error("The metrics store must keep a bucket");
  if (config_.histogram_max_duration_ms < 1) {
    throw errors::Error("The maximum histogram duration must be at least 1 ms");
  }
}

UnixTimestamp MetricStore::bucket_start(BucketIndex index) const {
  return base_ts_ + config_.bucket_width * static_cast<int64_t>(index);
}

std::optional<BucketIndex> MetricStore::newest_bucket_index() const {
  const auto* newest = bucket_by_start_.max();
  if (newest == nullptr) return std::nullopt;
  return newest->first.first;
}

std::optional<std::pair<BucketIndex, BucketIndex>> MetricStore::retained_range() const {
  std::optional<BucketIndex> newest = newest_bucket_index();
  if (!newest) return std::nullopt;
  const BucketIndex first = *newest >= config_.max_buckets ? *newest - config_.max_buckets + 1 : 0;
  return std::pair{first, *newest};
}

namespace {

BucketIndex bucket_of(Duration since_base, Duration width) {
  const auto index = static_cast<uint64_t>(since_base.count() / width.count());
  if (index > std::numeric_limits<BucketIndex>::max()) {
    throw UdfMetricsError::internal_error("Bucket index out of range");
  }
  return static_cast<BucketIndex>(index);
}

}  // namespace

BucketIndex MetricStore::validate_and_get_bucket_index(UnixTimestamp ts) const {
  if (ts < base_ts_) throw UdfMetricsError::sample_precedes_base_timestamp(ts, base_ts_);
  std::optional<Duration> since = ts.checked_sub(base_ts_);
  if (!since) throw UdfMetricsError::internal_error("Sample too far after base timestamp");
  const BucketIndex index = bucket_of(*since, config_.bucket_width);
  if (std::optional<BucketIndex> newest = newest_bucket_index(); newest && index < *newest) {
    throw UdfMetricsError::sample_precedes_cutoff(ts, bucket_start(*newest));
  }
  return index;
}

BucketIndex MetricStore::index_at_or_zero(UnixTimestamp ts) const {
  if (ts < base_ts_) return 0;
  std::optional<Duration> since = ts.checked_sub(base_ts_);
  if (!since) return std::numeric_limits<BucketIndex>::max();
  const auto index = static_cast<uint64_t>(since->count() / config_.bucket_width.count());
  return static_cast<BucketIndex>(
      std::min<uint64_t>(index, std::numeric_limits<BucketIndex>::max()));
}

void MetricStore::add_counter(const MetricName& name, UnixTimestamp ts, float value) {
  add(MetricType::Counter, name, ts, value);
}
void MetricStore::add_gauge(const MetricName& name, UnixTimestamp ts, float value) {
  add(MetricType::Gauge, name, ts, value);
}
void MetricStore::add_histogram(const MetricName& name, UnixTimestamp ts, Duration value) {
  add(MetricType::Histogram, name, ts,
      static_cast<float>(std::chrono::duration<double>(value).count()));
}

void MetricStore::add_gauge_max(const MetricName& name, UnixTimestamp ts, float value) {
  const BucketIndex index = validate_and_get_bucket_index(ts);
  if (const MetricKey* key = metrics_by_name_.find(name)) {
    const Metric* metric = metrics_.get(*key);
    if (metric == nullptr) throw UdfMetricsError::internal_error("Invalid metric key");
    if (metric->metric_type != MetricType::Gauge) {
      throw UdfMetricsError::metric_type_mismatch(MetricType::Gauge, metric->metric_type);
    }
    if (const BucketKey* bucket = bucket_by_metric_.find({*key, index})) {
      GaugeBucket* g = gauge_buckets_.get_mut(*bucket);
      if (g == nullptr) throw UdfMetricsError::internal_error("Invalid bucket key");
      // std::fmax takes the number over a NaN.
      g->value = std::fmax(g->value, value);
      return;
    }
  }
  add(MetricType::Gauge, name, ts, value);
}

void MetricStore::add(MetricType type, const MetricName& name, UnixTimestamp ts, float value) {
  const BucketIndex index = validate_and_get_bucket_index(ts);

  MetricKey key;
  if (const MetricKey* found = metrics_by_name_.find(name)) {
    const Metric* metric = metrics_.get(*found);
    if (metric == nullptr) throw UdfMetricsError::internal_error("Invalid metric key");
    if (metric->metric_type != type) {
      throw UdfMetricsError::metric_type_mismatch(type, metric->metric_type);
    }
    key = *found;
  } else {
    key = metrics_.alloc(Metric{name, type});
    metrics_by_name_.insert(name, key);
  }

  if (const BucketKey* bucket = bucket_by_metric_.find({key, index})) {
    switch (type) {
      case MetricType::Counter: {
        CounterBucket* c = counter_buckets_.get_mut(*bucket);
        if (c == nullptr) throw UdfMetricsError::internal_error("Invalid bucket key");
        c->value += value;
        break;
      }
      case MetricType::Gauge: {
        GaugeBucket* g = gauge_buckets_.get_mut(*bucket);
        if (g == nullptr) throw UdfMetricsError::internal_error("Invalid bucket key");
        g->value = value;
        break;
      }
      case MetricType::Histogram: {
        HistogramBucket* h = histogram_buckets_.get_mut(*bucket);
        if (h == nullptr) throw UdfMetricsError::internal_error("Invalid bucket key");
        h->record(value, config_.histogram_max_duration_ms);
        break;
      }
    }
    return;
  }

  BucketKey bucket = 0;
  switch (type) {
    case MetricType::Counter:
      bucket = counter_buckets_.alloc(CounterBucket{index, value});
      break;
    case MetricType::Gauge:
      bucket = gauge_buckets_.alloc(GaugeBucket{index, value});
      break;
    case MetricType::Histogram: {
      HistogramBucket h = HistogramBucket::make(config_, index);
      h.record(value, config_.histogram_max_duration_ms);
      bucket = histogram_buckets_.alloc(std::move(h));
      break;
    }
  }
  insert_bucket(key, index, bucket);
  prune_buckets();
}

void MetricStore::insert_bucket(MetricKey metric, BucketIndex index, BucketKey bucket) {
  bucket_by_start_.insert({index, metric}, bucket);
  bucket_by_metric_.insert({metric, index}, bucket);
}

void MetricStore::prune_buckets() {
  std::optional<BucketIndex> newest = newest_bucket_index();
  if (!newest || *newest < config_.max_buckets) return;
  const BucketIndex last_expired = *newest - config_.max_buckets;

  std::vector<std::pair<BucketIndex, MetricKey>> expired;
  for (const auto& [start, bucket] : bucket_by_start_) {
    if (start.first > last_expired) break;
    expired.push_back(start);
  }
  std::set<MetricKey> touched;
  for (const auto& [index, metric] : expired) {
    const BucketKey bucket = *bucket_by_start_.find({index, metric});
    const Metric* m = metrics_.get(metric);
    if (m == nullptr) throw UdfMetricsError::internal_error("Invalid metric key");
    switch (m->metric_type) {
      case MetricType::Counter:
        if (counter_buckets_.get(bucket) == nullptr) {
          throw UdfMetricsError::internal_error("Invalid bucket key");
        }
        counter_buckets_.free(bucket);
        break;
      case MetricType::Gauge:
        if (gauge_buckets_.get(bucket) == nullptr) {
          throw UdfMetricsError::internal_error("Invalid bucket key");
        }
        gauge_buckets_.free(bucket);
        break;
      case MetricType::Histogram:
        if (histogram_buckets_.get(bucket) == nullptr) {
          throw UdfMetricsError::internal_error("Invalid bucket key");
        }
        histogram_buckets_.free(bucket);
        break;
    }
    bucket_by_start_.erase({index, metric});
    bucket_by_metric_.erase({metric, index});
    touched.insert(metric);
  }
  for (MetricKey metric : touched) {
    auto next = bucket_by_metric_.lower_bound({metric, 0});
    if (next != bucket_by_metric_.end() && next->first.first == metric) continue;
    Metric m = metrics_.free(metric);
    metrics_by_name_.erase(m.name);
  }
}

template <typename Bucket>
std::vector<const Bucket*> MetricStore::query(const MetricName& name, MetricType type,
                                              const persistent_slab::Slab<Bucket>& slab,
                                              UnixTimestamp start, UnixTimestamp end) const {
  if (!(start < end)) throw UdfMetricsError::invalid_time_range(start, end);
  std::vector<const Bucket*> out;
  const MetricKey* key = metrics_by_name_.find(name);
  if (key == nullptr) return out;
  const Metric* metric = metrics_.get(*key);
  if (metric == nullptr) throw UdfMetricsError::internal_error("Invalid metric key");
  if (metric->metric_type != type) {
    throw UdfMetricsError::metric_type_mismatch(metric->metric_type, type);
  }
  const BucketIndex first = index_at_or_zero(start);
  // The bucket of the window's last instant.
  const BucketIndex last = index_at_or_zero(end - std::chrono::nanoseconds(1));
  auto range = bucket_by_metric_.subrange(bucket_by_metric_.lower_bound({*key, first}),
                                          bucket_by_metric_.upper_bound({*key, last}));
  for (const auto& [k, bucket] : range) {
    const Bucket* b = slab.get(bucket);
    if (b == nullptr) throw UdfMetricsError::internal_error("Invalid bucket");
    out.push_back(b);
  }
  return out;
}

std::vector<const CounterBucket*> MetricStore::query_counter(const MetricName& name,
                                                             UnixTimestamp start,
                                                             UnixTimestamp end) const {
  return query(name, MetricType::Counter, counter_buckets_, start, end);
}

std::vector<const GaugeBucket*> MetricStore::query_gauge(const MetricName& name,
                                                         UnixTimestamp start,
                                                         UnixTimestamp end) const {
  return query(name, MetricType::Gauge, gauge_buckets_, start, end);
}

std::vector<const HistogramBucket*> MetricStore::query_histogram(const MetricName& name,
                                                                 UnixTimestamp start,
                                                                 UnixTimestamp end) const {
  return query(name, MetricType::Histogram, histogram_buckets_, start, end);
}

std::vector<MetricName> MetricStore::metric_names_for_type(MetricType type) const {
  std::vector<MetricName> names;
  metrics_.iter([&](uint32_t, const Metric& m) {
    if (m.metric_type == type) names.push_back(m.name);
  });
  return names;
}

}  // namespace quorva::udf_metrics
