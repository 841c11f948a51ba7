// The metrics store's configuration read from its knobs (set for this process by ctest).
#include <gtest/gtest.h>

#include "udf_metrics/metric_store.h"

namespace quorva::udf_metrics {
namespace {

TEST(MetricStoreConfig, FromKnobs) {
  const MetricStoreConfig c = MetricStoreConfig::from_knobs();
  EXPECT_EQ(c.bucket_width, std::chrono::seconds(30));
  EXPECT_EQ(c.max_buckets, 2u);
  EXPECT_EQ(c.histogram_min_duration_ms, 10u);
  EXPECT_EQ(c.histogram_max_duration_ms, 5000u);
  EXPECT_EQ(c.histogram_significant_figures, 3);

  // The store works in 30-second buckets and keeps two of them.
  const runtime::UnixTimestamp t = runtime::UnixTimestamp::from_secs(1'000'000);
  MetricStore store(t, c);
  store.add_counter("c", t + std::chrono::seconds(29), 1);
  store.add_counter("c", t + std::chrono::seconds(30), 1);
  store.add_counter("c", t + std::chrono::seconds(60), 1);
  EXPECT_EQ(store.retained_range(), (std::pair<BucketIndex, BucketIndex>{1, 2}));
  store.add_histogram("h", t + std::chrono::seconds(60), std::chrono::hours(1));
  const Histogram& h = store.query_histogram("h", t, t + std::chrono::seconds(90))[0]->histogram;
  EXPECT_EQ(h.lowest_discernible(), 10u);
  EXPECT_EQ(h.value_at_quantile(1.0), h.highest_equivalent(5000));
}

}  // namespace
}  // namespace quorva::udf_metrics
