#pragma once
// The in-memory function metrics: named counters, gauges and latency histograms in fixed-width
// time buckets counted from the store's creation.
//
// Bucket i of the store covers [base_ts + i * width, base_ts + (i + 1) * width). The store keeps
// the newest `max_buckets` bucket indexes, and accepts a sample only for the newest bucket of the
// whole store or a later one (the cutoff is store-wide: a sample for one metric is refused when
// another already has a newer bucket). A metric appears with its first sample and goes when its
// last bucket is pruned. Histograms count whole milliseconds with 32-bit counters that never wrap.
//
// Slabs and maps are persistent structures: a copy is an independent snapshot that shares all
// structure, so readers copy the store under their owner's lock and query the copy after
// releasing it. The store itself is not synchronised.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/hdr_histogram/hdr_histogram.h"
#include "base/persistent/persistent_map.h"
#include "common/runtime/runtime.h"
#include "persistent_slab/slab.h"
#include "udf_metrics/udf_metrics_error.h"

namespace quorva::udf_metrics {

using MetricName = std::string;
using MetricKey = uint32_t;
using BucketIndex = uint32_t;
using BucketKey = uint32_t;
using Histogram = hdr_histogram::HdrHistogram<uint32_t>;
// The histograms merged from many buckets count in 64 bits.
using MergedHistogram = hdr_histogram::HdrHistogram<uint64_t>;

struct MetricStoreConfig {
  // Whole seconds, above zero.
  runtime::Duration bucket_width = std::chrono::seconds(60);
  uint32_t max_buckets = 60;
  // Bounds of the latency histograms, in milliseconds.
  uint64_t histogram_min_duration_ms = 1;
  uint64_t histogram_max_duration_ms = 900000;
  uint8_t histogram_significant_figures = 2;

  // From UDF_METRICS_BUCKET_WIDTH_SECS, UDF_METRICS_MAX_BUCKETS, UDF_METRICS_MIN_DURATION_MS,
  // UDF_METRICS_MAX_DURATION_MS and UDF_METRICS_SIGNIFICANT_FIGURES.
  static MetricStoreConfig from_knobs();
};

struct Metric {
  MetricName name;
  MetricType metric_type;
};

struct CounterBucket {
  BucketIndex index;
  float value;
};

struct GaugeBucket {
  BucketIndex index;
  float value;
};

struct HistogramBucket {
  BucketIndex index;
  Histogram histogram;

  // An empty histogram with the configured bounds; `InvalidHistogram` when they make none.
  static HistogramBucket make(const MetricStoreConfig& config, BucketIndex index);
  // Counts one latency given in seconds: converted to whole microseconds (rounded), then to whole
  // milliseconds (truncated), and clamped to [1, max_duration_ms]. A value that is negative or not
  // finite fails with `HistogramRecordError`.
  void record(float seconds, uint64_t max_duration_ms);
};

class MetricStore {
 public:
  // Throws for a bucket width under one second, no kept buckets or a maximum histogram duration
  // under 1 ms.
  MetricStore(runtime::UnixTimestamp base_ts, MetricStoreConfig config);

  // One sample each. Failures (see `add`) leave the buckets unchanged.
  void add_counter(const MetricName& name, runtime::UnixTimestamp ts, float value);
  void add_gauge(const MetricName& name, runtime::UnixTimestamp ts, float value);
  // Keeps the larger of the bucket's value and `value` (a NaN loses to a number).
  void add_gauge_max(const MetricName& name, runtime::UnixTimestamp ts, float value);
  void add_histogram(const MetricName& name, runtime::UnixTimestamp ts, runtime::Duration value);
  // `SamplePrecedesBaseTimestamp`, `SamplePrecedesCutoff` and `MetricTypeMismatch` change
  // nothing; a histogram failure leaves a metric created by this call without buckets.
  void add(MetricType type, const MetricName& name, runtime::UnixTimestamp ts, float value);

  // The metric's buckets whose indexes fall in [start, end), in bucket order; pointers into this
  // store, valid until it changes. A name no metric has gives none; `InvalidTimeRange` when start
  // is not before end; `MetricTypeMismatch` (stored type first) for a metric of another type.
  std::vector<const CounterBucket*> query_counter(const MetricName& name,
                                                  runtime::UnixTimestamp start,
                                                  runtime::UnixTimestamp end) const;
  std::vector<const GaugeBucket*> query_gauge(const MetricName& name, runtime::UnixTimestamp start,
                                              runtime::UnixTimestamp end) const;
  std::vector<const HistogramBucket*> query_histogram(const MetricName& name,
                                                      runtime::UnixTimestamp start,
                                                      runtime::UnixTimestamp end) const;

  // In metric-key order.
  std::vector<MetricName> metric_names_for_type(MetricType type) const;

  runtime::UnixTimestamp base_ts() const { return base_ts_; }
  const MetricStoreConfig& config() const { return config_; }
  // The start of store bucket `index`.
  runtime::UnixTimestamp bucket_start(BucketIndex index) const;
  // The newest bucket index of the whole store; none while it is empty.
  std::optional<BucketIndex> newest_bucket_index() const;
  // The indexes the store still remembers: max(0, newest - max_buckets + 1) to newest.
  std::optional<std::pair<BucketIndex, BucketIndex>> retained_range() const;

 private:
  BucketIndex validate_and_get_bucket_index(runtime::UnixTimestamp ts) const;
  // The index of the bucket holding `ts`, or 0 before the base.
  BucketIndex index_at_or_zero(runtime::UnixTimestamp ts) const;
  template <typename Bucket>
  std::vector<const Bucket*> query(const MetricName& name, MetricType type,
                                   const persistent_slab::Slab<Bucket>& slab,
                                   runtime::UnixTimestamp start, runtime::UnixTimestamp end) const;
  void insert_bucket(MetricKey metric, BucketIndex index, BucketKey bucket);
  void prune_buckets();

  runtime::UnixTimestamp base_ts_;
  MetricStoreConfig config_;
  persistent_slab::Slab<Metric> metrics_;
  persistent::PersistentMap<MetricName, MetricKey> metrics_by_name_;
  persistent_slab::Slab<CounterBucket> counter_buckets_;
  persistent_slab::Slab<GaugeBucket> gauge_buckets_;
  persistent_slab::Slab<HistogramBucket> histogram_buckets_;
  // (bucket index, metric): the newest and oldest buckets of the store.
  persistent::PersistentMap<std::pair<BucketIndex, MetricKey>, BucketKey> bucket_by_start_;
  // (metric, bucket index): one metric's buckets in a range.
  persistent::PersistentMap<std::pair<MetricKey, BucketIndex>, BucketKey> bucket_by_metric_;
};

}  // namespace quorva::udf_metrics
