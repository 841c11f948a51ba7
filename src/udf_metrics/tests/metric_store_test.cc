// The function metrics store: bucket placement and the store-wide cutoff, type checks, pruning,
// latency recording (including one busy bucket of 100,000 samples), queries and snapshots.
#include "udf_metrics/metric_store.h"

#include <gtest/gtest.h>

#include <cmath>

#include "udf_metrics/metrics_window.h"

namespace quorva::udf_metrics {
namespace {
namespace metric_store_test {

using runtime::UnixTimestamp;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

const UnixTimestamp T = UnixTimestamp::from_secs(1'700'000'000);

UnixTimestamp at(runtime::Duration d) { return T + d; }

// Runs `f` and gives the kind and message of the store error it throws.
template <typename F>
std::pair<UdfMetricsError::Kind, std::string> store_error(F&& f) {
  try {
    f();
  } catch (const errors::Error& e) {
    const auto* m = e.find<UdfMetricsError>();
    if (m == nullptr)
      return {UdfMetricsError::Kind::InternalError, "not a store error: " + e.display()};
    return {m->kind(), e.display()};
  }
  return {UdfMetricsError::Kind::InternalError, "no error"};
}

std::vector<BucketIndex> indexes(const std::vector<const CounterBucket*>& buckets) {
  std::vector<BucketIndex> out;
  for (const auto* b : buckets) out.push_back(b->index);
  return out;
}

TEST(MetricStore, BucketsAndCutoff) {
  MetricStore store(T, MetricStoreConfig{});
  store.add_counter("a", at(seconds(59)), 1);
  store.add_counter("a", at(seconds(60)), 2);
  store.add_counter("a", at(seconds(61)), 3);
  const auto buckets = store.query_counter("a", T, at(minutes(10)));
  EXPECT_EQ(indexes(buckets), (std::vector<BucketIndex>{0, 1}));
  EXPECT_EQ(buckets[1]->value, 5.0f);

  auto [kind, message] = store_error([&] { store.add_counter("a", T - seconds(1), 1); });
  EXPECT_EQ(kind, UdfMetricsError::Kind::SamplePrecedesBaseTimestamp);
  EXPECT_EQ(message, "Sample precedes base timestamp: " + (T - seconds(1)).debug_string() + " < " +
                         T.debug_string());

  // The cutoff is store-wide: metric a in bucket 5 refuses metric b in bucket 4.
  store.add_counter("a", at(seconds(300)), 1);
  std::tie(kind, message) = store_error([&] { store.add_counter("b", at(seconds(299)), 1); });
  EXPECT_EQ(kind, UdfMetricsError::Kind::SamplePrecedesCutoff);
  EXPECT_EQ(message, "Sample precedes cutoff for metric: " + at(seconds(299)).debug_string() +
                         " < " + at(seconds(300)).debug_string());
  // Refused samples changed nothing.
  EXPECT_TRUE(store.metric_names_for_type(MetricType::Counter) == std::vector<MetricName>{"a"});
}

TEST(MetricStore, TypeMismatchNamesTheSampleTypeFirstAndTheStoredTypeOnQueries) {
  MetricStore store(T, MetricStoreConfig{});
  store.add_counter("calls", T, 1);
  auto [kind, message] = store_error([&] { store.add_gauge("calls", T, 1); });
  EXPECT_EQ(kind, UdfMetricsError::Kind::MetricTypeMismatch);
  EXPECT_EQ(message, "Metric type mismatch: Gauge != Counter");
  std::tie(kind, message) = store_error([&] { store.query_gauge("calls", T, at(seconds(1))); });
  EXPECT_EQ(message, "Metric type mismatch: Counter != Gauge");
  std::tie(kind, message) = store_error([&] { store.query_counter("calls", T, T); });
  EXPECT_EQ(kind, UdfMetricsError::Kind::InvalidTimeRange);
  EXPECT_EQ(message, "Invalid time range: " + T.debug_string() + " < " + T.debug_string());
  EXPECT_TRUE(store.query_histogram("nothing", T, at(seconds(1))).empty());
}

TEST(MetricStore, PruningDropsExpiredBucketsAndEmptyMetrics) {
  MetricStore store(T, MetricStoreConfig{});
  store.add_counter("only_first", T, 1);
  store.add_counter("both", T, 1);
  store.add_counter("both", at(minutes(59)), 1);
  EXPECT_EQ(store.metric_names_for_type(MetricType::Counter),
            (std::vector<MetricName>{"only_first", "both"}));
  // The first sample of bucket 60 removes bucket 0 of every metric.
  store.add_gauge("g", at(minutes(60)), 1);
  EXPECT_EQ(store.metric_names_for_type(MetricType::Counter), (std::vector<MetricName>{"both"}));
  EXPECT_EQ(indexes(store.query_counter("both", T, at(minutes(61)))),
            (std::vector<BucketIndex>{59}));
  EXPECT_EQ(store.retained_range(), (std::pair<BucketIndex, BucketIndex>{1, 60}));
  // A name whose metric went can come back with another type.
  store.add_histogram("only_first", at(minutes(60)), milliseconds(5));
  EXPECT_EQ(store.metric_names_for_type(MetricType::Histogram),
            (std::vector<MetricName>{"only_first"}));
}

TEST(MetricStore, GaugesAndGaugeMax) {
  MetricStore store(T, MetricStoreConfig{});
  store.add_gauge("g", T, 3);
  store.add_gauge("g", at(seconds(1)), 2);  // replaces
  store.add_gauge_max("m", T, NAN);
  store.add_gauge_max("m", at(seconds(1)), 4);  // a number beats NaN
  store.add_gauge_max("m", at(seconds(2)), 1);
  EXPECT_EQ(store.query_gauge("g", T, at(seconds(60)))[0]->value, 2.0f);
  EXPECT_EQ(store.query_gauge("m", T, at(seconds(60)))[0]->value, 4.0f);
}

TEST(MetricStore, LatenciesAreWholeMillisecondsInRange) {
  MetricStore store(T, MetricStoreConfig{});
  store.add_histogram("h", T, std::chrono::microseconds(200));
  store.add_histogram("h", T, minutes(20));
  store.add_histogram("h", T, milliseconds(42) + std::chrono::microseconds(999));
  const Histogram& h = store.query_histogram("h", T, at(seconds(1)))[0]->histogram;
  EXPECT_EQ(h.len(), 3u);
  EXPECT_EQ(h.value_at_quantile(0.0), 1u);
  EXPECT_EQ(h.value_at_quantile(0.5), 42u);
  EXPECT_EQ(h.value_at_quantile(1.0), h.highest_equivalent(900000));

  // A negative latency is refused; the bucket keeps what it had.
  auto [kind, message] = store_error([&] { store.add(MetricType::Histogram, "h", T, -1.0f); });
  EXPECT_EQ(kind, UdfMetricsError::Kind::HistogramRecordError);
  EXPECT_EQ(store.query_histogram("h", T, at(seconds(1)))[0]->histogram.len(), 3u);

  // Bounds that make no histogram fail, and leave the new metric without buckets.
  MetricStoreConfig bad;
  bad.histogram_min_duration_ms = 1000;
  bad.histogram_max_duration_ms = 1500;
  MetricStore odd(T, bad);
  std::tie(kind, message) = store_error([&] { odd.add_histogram("x", T, seconds(1)); });
  EXPECT_EQ(kind, UdfMetricsError::Kind::InvalidHistogram);
  EXPECT_TRUE(message.starts_with("Invalid histogram parameters: ")) << message;
  EXPECT_TRUE(odd.query_histogram("x", T, at(seconds(1))).empty());
  EXPECT_EQ(odd.metric_names_for_type(MetricType::Histogram), (std::vector<MetricName>{"x"}));
}

TEST(HistogramBucket, WholeMillisecondsCountAsThemselves) {
  // Samples arrive as float seconds, which hold 18 ms as 17.9999992 ms: every whole-millisecond
  // latency must still land in its own millisecond, not the one below.
  const MetricStoreConfig config;
  for (uint64_t ms = 1; ms <= 2000; ++ms) {
    HistogramBucket b = HistogramBucket::make(config, 0);
    b.record(static_cast<float>(ms / 1000.0), config.histogram_max_duration_ms);
    ASSERT_EQ(b.histogram.value_at_quantile(0.0), b.histogram.lowest_equivalent(ms)) << ms;
  }
  // Below a millisecond is 1 ms; a partial millisecond is cut off.
  HistogramBucket b = HistogramBucket::make(config, 0);
  b.record(0.0187f, config.histogram_max_duration_ms);
  b.record(0.0004f, config.histogram_max_duration_ms);
  EXPECT_EQ(b.histogram.value_at_quantile(1.0), 18u);
  EXPECT_EQ(b.histogram.value_at_quantile(0.0), 1u);
}

TEST(MetricStore, OneBusyBucketOfOneLatency) {
  // A busy minute of one latency: far more samples in one counter than 8 bits (or 16) hold, and
  // the window query merges several such buckets.
  MetricStore store(T, MetricStoreConfig{});
  for (int m = 0; m < 3; ++m) {
    for (int i = 0; i < 100000; ++i) store.add_histogram("h", at(minutes(m)), milliseconds(37));
  }
  store.add_histogram("h", at(minutes(2)), milliseconds(400));
  const Histogram& first = store.query_histogram("h", T, at(seconds(1)))[0]->histogram;
  EXPECT_EQ(first.len(), 100000u);
  EXPECT_EQ(first.value_at_quantile(0.5), 37u);
  EXPECT_EQ(first.value_at_quantile(0.99), 37u);

  MetricsWindow window{T, at(minutes(3)), 1};
  const auto series = window.resample_histograms(
      store, store.query_histogram("h", window.start, window.end), {50, 99, 100});
  EXPECT_EQ(series.at(50)[0].second, 0.037);
  EXPECT_EQ(series.at(99)[0].second, 0.037);
  EXPECT_EQ(series.at(100)[0].second, first.highest_equivalent(400) / 1000.0);
}

TEST(MetricStore, CopiesAreSnapshots) {
  MetricStore store(T, MetricStoreConfig{});
  store.add_counter("c", T, 1);
  store.add_histogram("h", T, milliseconds(3));
  const MetricStore snapshot = store;
  store.add_counter("c", T, 1);
  store.add_histogram("h", T, milliseconds(3));
  store.add_counter("late", at(minutes(61)), 1);  // prunes everything the snapshot holds
  EXPECT_EQ(snapshot.query_counter("c", T, at(seconds(1)))[0]->value, 1.0f);
  EXPECT_EQ(snapshot.query_histogram("h", T, at(seconds(1)))[0]->histogram.len(), 1u);
  EXPECT_TRUE(store.query_counter("c", T, at(seconds(1))).empty());
}

}  // namespace metric_store_test
}  // namespace
}  // namespace quorva::udf_metrics
