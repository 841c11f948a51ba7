#pragma once
// A query window of the dashboard's metric charts, and the resampling of a metric's store buckets
// into the window's buckets.
//
// The window [start, end) is split into `num_buckets` buckets of equal width ((end - start) /
// num_buckets, truncated to whole nanoseconds); a time in the sliver between the last full bucket
// and `end` belongs to the last bucket. A store bucket counts towards the window bucket that holds
// its start time and is ignored when that time lies outside the window.
//
// JSON form: {"start": T, "end": T, "num_buckets": n} (or the array [T, T, n]), each time T as
// {"secs_since_epoch": s, "nanos_since_epoch": ns}; other keys are ignored.
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "common/runtime/runtime.h"
#include "udf_metrics/metric_store.h"

namespace quorva::udf_metrics {

// (window bucket start, value), one entry per window bucket in time order.
using TimeSeries = std::vector<std::pair<runtime::UnixTimestamp, std::optional<double>>>;
using Percentile = uint64_t;

struct MetricsWindow {
  static constexpr uint64_t kMaxBuckets = 10000;
  static constexpr size_t kMaxPercentiles = 5;

  runtime::UnixTimestamp start;
  runtime::UnixTimestamp end;
  uint64_t num_buckets = 1;

  // Reads and checks a window: "Invalid query window: {end} < {start}" when it ends before it
  // starts, "Invalid query num_buckets: {}" for 0 or more than 10000 buckets; the reader's errors
  // ("missing field `start`", ...) for a malformed form.
  static MetricsWindow from_json(const json::Value& value);

  runtime::Duration bucket_width() const;
  // "Invalid bucket index {} for {} buckets in [{}, {})" when bucket `i` would start after `end`.
  runtime::UnixTimestamp bucket_start(uint64_t i) const;
  // "{} not in [{}, {})" for a time outside the window.
  uint64_t bucket_index(runtime::UnixTimestamp t) const;
  bool contains(runtime::UnixTimestamp t) const { return start <= t && t < end; }

  // Every retained store period in the window reads 0, periods the store no longer remembers
  // read as missing; then each bucket's value is added. With `per_second`, values are divided by
  // the window bucket's width in seconds.
  TimeSeries resample_counters(const MetricStore& store,
                               const std::vector<const CounterBucket*>& buckets,
                               bool per_second) const;
  // The last value in each window bucket, carried forward over empty buckets between the first
  // and the last bucket that have one.
  TimeSeries resample_gauges(const MetricStore& store,
                             const std::vector<const GaugeBucket*>& buckets) const;
  // One series per percentile (at most 5, else "Invalid query percentiles: {}"): the value at
  // quantile p / 100 of the merged histograms, in seconds, at least 1 ms when any sample is there;
  // 0 where the store remembers the period but has no sample, missing where it does not.
  std::map<Percentile, TimeSeries> resample_histograms(
      const MetricStore& store, const std::vector<const HistogramBucket*>& buckets,
      const std::vector<Percentile>& percentiles) const;

 private:
  TimeSeries empty_series() const;
  // The window bucket of a store bucket's start, if the window holds it.
  std::optional<uint64_t> window_bucket_of(const MetricStore& store, BucketIndex index) const;
};

}  // namespace quorva::udf_metrics
