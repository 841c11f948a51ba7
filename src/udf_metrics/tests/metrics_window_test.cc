// Query windows: their JSON form and checks, bucket arithmetic, and resampling store buckets into
// window buckets for counters, gauges and histograms.
#include "udf_metrics/metrics_window.h"

#include <gtest/gtest.h>

namespace quorva::udf_metrics {
namespace {
namespace metrics_window_test {

using runtime::UnixTimestamp;
using std::chrono::minutes;
using std::chrono::seconds;

const UnixTimestamp T = UnixTimestamp::from_secs(1'700'000'000);

std::string window_error(std::string_view text) {
  try {
    MetricsWindow::from_json(json::parse(text));
  } catch (const errors::Error& e) {
    return e.display();
  }
  return "";
}

TEST(MetricsWindow, FromJson) {
  const MetricsWindow w = MetricsWindow::from_json(json::parse(
      R"({"start": {"secs_since_epoch": 100, "nanos_since_epoch": 5}, "extra": 1,
          "end": {"secs_since_epoch": 160, "nanos_since_epoch": 0}, "num_buckets": 6})"));
  EXPECT_EQ(w.start, UnixTimestamp::from_parts(100, 5));
  EXPECT_EQ(w.end, UnixTimestamp::from_secs(160));
  EXPECT_EQ(w.num_buckets, 6u);
  const MetricsWindow a = MetricsWindow::from_json(json::parse("[[100, 0], [100, 0], 1]"));
  EXPECT_EQ(a.start, a.end);  // an empty window is valid

  const std::string t = R"({"secs_since_epoch": 1, "nanos_since_epoch": 0})";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"start": )" + t + R"(, "end": )" + t + "}", "missing field `num_buckets`"},
      {R"({"start": )" + t + R"(, "start": )" + t + "}", "duplicate field `start`"},
      {"[" + t + "]", "invalid length 1, expected struct MetricsWindowInner with 3 elements"},
      {"[" + t + "," + t + ",1,2]", "invalid length 4, expected fewer elements in array"},
      {R"("window")", "invalid type: string \"window\", expected struct MetricsWindowInner"},
      {R"({"start": {"secs_since_epoch": 1}, "end": 1, "num_buckets": 1})",
       "missing field `nanos_since_epoch`"},
      {"[" + t + "," + t + ",-1]", "invalid value: integer `-1`, expected u64"},
      {"[" + t + "," + t + ",0]", "Invalid query num_buckets: 0"},
      {"[" + t + "," + t + ",10001]", "Invalid query num_buckets: 10001"},
      {R"([{"secs_since_epoch": 2, "nanos_since_epoch": 0},)" + t + ",1]",
       "Invalid query window: " + UnixTimestamp::from_secs(1).debug_string() + " < " +
           UnixTimestamp::from_secs(2).debug_string()},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(window_error(c.text).find(c.error) != std::string::npos)
        << c.text << "\n  got: " << window_error(c.text) << "\n  want: " << c.error;
  }
}

TEST(MetricsWindow, BucketArithmetic) {
  // 100 s in 3 buckets: 33.333333333 s each; the sliver at the end belongs to the last bucket.
  const MetricsWindow w{T, T + seconds(100), 3};
  EXPECT_EQ(w.bucket_width(), std::chrono::nanoseconds(33'333'333'333));
  EXPECT_EQ(w.bucket_start(1), T + std::chrono::nanoseconds(33'333'333'333));
  EXPECT_EQ(w.bucket_start(3), T + std::chrono::nanoseconds(99'999'999'999));
  EXPECT_THROW(w.bucket_start(4), errors::Error);
  EXPECT_EQ(w.bucket_index(T), 0u);
  EXPECT_EQ(w.bucket_index(T + seconds(34)), 1u);
  EXPECT_EQ(w.bucket_index(T + seconds(100) - std::chrono::nanoseconds(1)), 2u);
  try {
    w.bucket_index(T + seconds(100));
    ADD_FAILURE() << "the window's end is outside it";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(), (T + seconds(100)).debug_string() + " not in [" + T.debug_string() +
                               ", " + (T + seconds(100)).debug_string() + ")");
  }
}

std::vector<std::optional<double>> values(const TimeSeries& s) {
  std::vector<std::optional<double>> out;
  for (const auto& [t, v] : s) out.push_back(v);
  return out;
}

TEST(MetricsWindow, CountersReadZeroWhereTheStoreRemembersAndMissingBefore) {
  MetricStoreConfig config;
  config.max_buckets = 3;
  MetricStore store(T, config);
  store.add_counter("c", T + minutes(2), 6);
  store.add_counter("other", T + minutes(4), 1);  // retained: buckets 2, 3, 4
  store.add_counter("c", T + minutes(4), 12);
  // One window bucket per store bucket, from bucket 0 to 5.
  const MetricsWindow w{T, T + minutes(6), 6};
  const auto buckets = store.query_counter("c", w.start, w.end);
  using V = std::vector<std::optional<double>>;
  EXPECT_EQ(values(w.resample_counters(store, buckets, false)),
            (V{std::nullopt, std::nullopt, 6.0, 0.0, 12.0, std::nullopt}));
  EXPECT_EQ(values(w.resample_counters(store, buckets, true)),
            (V{std::nullopt, std::nullopt, 0.1, 0.0, 0.2, std::nullopt}));
  // Two store buckets in one window bucket add up.
  const MetricsWindow wide{T, T + minutes(6), 2};
  EXPECT_EQ(values(wide.resample_counters(store, buckets, false)), (V{6.0, 12.0}));
  EXPECT_EQ(wide.resample_counters(store, buckets, false)[1].first, T + minutes(3));
}

TEST(MetricsWindow, GaugesCarryForwardBetweenValues) {
  MetricStore store(T, MetricStoreConfig{});
  store.add_gauge("g", T + minutes(1), 5);
  store.add_gauge("g", T + minutes(4), 7);
  const MetricsWindow w{T, T + minutes(6), 6};
  using V = std::vector<std::optional<double>>;
  EXPECT_EQ(values(w.resample_gauges(store, store.query_gauge("g", w.start, w.end))),
            (V{std::nullopt, 5.0, 5.0, 5.0, 7.0, std::nullopt}));
}

TEST(MetricsWindow, HistogramPercentiles) {
  MetricStoreConfig config;
  config.max_buckets = 3;
  MetricStore store(T, config);
  for (int i = 1; i <= 100; ++i)
    store.add_histogram("h", T + minutes(2), std::chrono::milliseconds(i));
  store.add_counter("other", T + minutes(4), 1);
  const MetricsWindow w{T, T + minutes(5), 5};
  const auto buckets = store.query_histogram("h", w.start, w.end);
  EXPECT_THROW(w.resample_histograms(store, buckets, {1, 2, 3, 4, 5, 6}), errors::Error);
  const auto series = w.resample_histograms(store, buckets, {99, 50, 50});
  ASSERT_EQ(series.size(), 2u);
  using V = std::vector<std::optional<double>>;
  EXPECT_EQ(values(series.at(50)), (V{std::nullopt, std::nullopt, 0.05, 0.0, 0.0}));
  EXPECT_EQ(values(series.at(99)), (V{std::nullopt, std::nullopt, 0.099, 0.0, 0.0}));
}

}  // namespace metrics_window_test
}  // namespace
}  // namespace quorva::udf_metrics
