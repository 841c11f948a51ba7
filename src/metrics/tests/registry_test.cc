// The registry facility: metric kinds, label handling and the exact Prometheus text.
#include "metrics/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace quorva::metrics {
namespace {
namespace registry_test {

template <typename M>
std::shared_ptr<M> make(std::string name, std::string help, std::vector<std::string> labels = {},
                        const Clock* clock = nullptr) {
  return std::make_shared<M>(Opts{std::move(name), std::move(help), std::move(labels), clock});
}

TEST(RegistryText, EachKindWithPrefixAndConstantLabel) {
  Registry registry("my_server", {{"instance_name", "site-1"}});
  auto counter = make<Counter>("requests_total", "Count of requests");
  auto gauge = make<Gauge>("load_info", "Load with a \\ and a\nnewline");
  auto int_gauge = make<IntGauge>("depth_total", "Depth");
  auto vec = make<CounterVec>("errors_total", "Count of errors", {"type", "code"});
  auto hist = make<Histogram>("latency_seconds", "Latency");
  for (auto c : std::vector<std::shared_ptr<Collector>>{counter, gauge, int_gauge, vec, hist}) {
    registry.register_collector(c);
  }
  counter->value().inc_by(3);
  gauge->value().set(0.25);
  int_gauge->value().set(-7);
  vec->with_label_values({"b", "x\"y\\z\n"})->value.inc_by(2);
  vec->with_label_values({"a", "1"})->value.inc_by(18446744073709551615ull);
  hist->value().observe(1.5);
  hist->value().observe(1.5);
  hist->value().observe(0);

  EXPECT_EQ(
      registry.gather_text(),
      "# HELP my_server_depth_total Depth\n"
      "# TYPE my_server_depth_total gauge\n"
      "my_server_depth_total{instance_name=\"site-1\"} -7\n"
      "# HELP my_server_errors_total Count of errors\n"
      "# TYPE my_server_errors_total counter\n"
      "my_server_errors_total{code=\"1\",instance_name=\"site-1\",type=\"a\"} "
      "18446744073709551615\n"
      "my_server_errors_total{code=\"x\\\"y\\\\z\\n\",instance_name=\"site-1\",type=\"b\"} 2\n"
      "# HELP my_server_latency_seconds Latency\n"
      "# TYPE my_server_latency_seconds histogram\n"
      "my_server_latency_seconds_bucket{instance_name=\"site-1\",vmrange=\"0...1.000e-9\"} 1\n"
      "my_server_latency_seconds_bucket{instance_name=\"site-1\",vmrange=\"1.468e0...1.668e0\"} 2\n"
      "my_server_latency_seconds_sum{instance_name=\"site-1\"} 3\n"
      "my_server_latency_seconds_count{instance_name=\"site-1\"} 3\n"
      "# HELP my_server_load_info Load with a \\\\ and a\\nnewline\n"
      "# TYPE my_server_load_info gauge\n"
      "my_server_load_info{instance_name=\"site-1\"} 0.25\n"
      "# HELP my_server_requests_total Count of requests\n"
      "# TYPE my_server_requests_total counter\n"
      "my_server_requests_total{instance_name=\"site-1\"} 3\n");
}

TEST(RegistryText, VectorsWithoutSeriesAreLeftOutAndSpecialFloatsAreSpelled) {
  Registry registry("svc", {});
  auto empty = make<GaugeVec>("empty_info", "Nothing yet", {"a"});
  auto gauge = make<GaugeVec>("odd_info", "Odd values", {"v"});
  registry.register_collector(empty);
  registry.register_collector(gauge);
  gauge->with_label_values({"inf"})->value.set(std::numeric_limits<double>::infinity());
  gauge->with_label_values({"nan"})->value.set(std::nan(""));
  gauge->with_label_values({"big"})->value.set(1e21);
  EXPECT_EQ(registry.gather_text(),
            "# HELP svc_odd_info Odd values\n"
            "# TYPE svc_odd_info gauge\n"
            "svc_odd_info{v=\"big\"} 1e+21\n"
            "svc_odd_info{v=\"inf\"} +Inf\n"
            "svc_odd_info{v=\"nan\"} NaN\n");
}

TEST(Histogram, LogarithmicRanges) {
  EXPECT_EQ(HistogramValue::vmrange(0), "0...1.000e-9");
  EXPECT_EQ(HistogramValue::vmrange(1), "1.000e-9...1.136e-9");
  EXPECT_EQ(HistogramValue::vmrange(HistogramValue::kRanges), "8.799e17...1.000e18");
  EXPECT_EQ(HistogramValue::vmrange(HistogramValue::kBuckets - 1), "1.000e18...+Inf");
  EXPECT_EQ(HistogramValue::vmrange(9 * 18), "8.799e-1...1.000e0");
  struct Case {
    double value;
    std::optional<size_t> bucket;
  } cases[] = {
      {0, 0},
      {9.99e-10, 0},
      {1e-9, 1},  // the lowest bound belongs to the first range
      {1.1e-9, 1},
      {1.2e-9, 2},
      {1.0, 9 * 18},  // on a decade bound: the lower range
      {1.0000001, 9 * 18 + 1},
      {9.9e17, HistogramValue::kRanges},
      {1e18, HistogramValue::kBuckets - 1},
      {std::numeric_limits<double>::infinity(), HistogramValue::kBuckets - 1},
      {-1.0, std::nullopt},
      {std::nan(""), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(HistogramValue::bucket_index(c.value), c.bucket) << c.value;

  HistogramValue h;
  h.observe(-1);
  h.observe(std::nan(""));
  EXPECT_EQ(h.count(), 0u);
  h.observe(2);
  h.observe(3);
  EXPECT_EQ(h.count(), 2u);
  EXPECT_EQ(h.sum(), 5.0);
}

// The bucket of every value follows the documented bounds (1e-9 times 10^(1/18), by repeated
// multiplication), on each bound, just beside it and across the whole range.
TEST(Histogram, BucketIndexFollowsTheBounds) {
  std::vector<double> b{1e-9};
  const double factor = std::pow(10.0, 1.0 / 18.0);
  while (b.size() < HistogramValue::kRanges + 1) b.push_back(b.back() * factor);
  auto expected = [&](double v) -> std::optional<size_t> {
    if (std::isnan(v) || v < 0) return std::nullopt;
    if (v < 1e-9) return 0;
    if (v >= 1e18) return HistogramValue::kBuckets - 1;
    auto it = std::lower_bound(b.begin() + 1, b.end(), v);
    return it == b.end() ? HistogramValue::kRanges : static_cast<size_t>(it - b.begin());
  };
  std::vector<double> values;
  for (double bound : b) {
    values.push_back(bound);
    values.push_back(std::nextafter(bound, 0.0));
    values.push_back(std::nextafter(bound, 2e18));
  }
  for (double v = 1e-11; v < 1e20; v *= 1.0123) values.push_back(v);
  for (double v : {0.0, 1.0, 2.0, 0.5, 1e18, 9.999999e17, 1e-9}) values.push_back(v);
  for (double v : values) EXPECT_EQ(HistogramValue::bucket_index(v), expected(v)) << v;
}

// Observing a batch leaves the histogram exactly as observing its values one by one in order.
TEST(Histogram, ObserveManyMatchesOneByOne) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::vector<double>> batches = {
      {},
      {0.25},
      {0.1, 0.1, 0.1, 0.1},                              // one bucket, a sum that rounds
      {1.0, 1.0000001, 1.0, 0.999, 3e-10, 2e19},         // across buckets and back
      {-1.0, nan, 2.0, -0.0, inf, 1e-9},                 // ignored values between counted ones
      {nan, -5.0},                                       // nothing counted
  };
  for (const auto& batch : batches) {
    HistogramValue one_by_one;
    HistogramValue many;
    one_by_one.observe(0.7);
    many.observe(0.7);
    for (double v : batch) one_by_one.observe(v);
    many.observe_many(batch.data(), batch.size());
    EXPECT_EQ(many.count(), one_by_one.count()) << batch.size();
    EXPECT_EQ(many.sum(), one_by_one.sum()) << batch.size();
    for (size_t i = 0; i < HistogramValue::kBuckets; i++) {
      EXPECT_EQ(many.bucket(i), one_by_one.bucket(i)) << i;
    }
  }
}

TEST(Registry, RefusesDuplicatesAndBadOptions) {
  Registry registry("svc", {{"instance_name", ""}});
  registry.register_collector(make<Counter>("a_total", "A"));
  try {
    registry.register_collector(make<CounterVec>("a_total", "Another A", {"x"}));
    FAIL() << "duplicate accepted";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(), "duplicate metrics registration: \"a_total\" is already registered");
  }
  EXPECT_THROW(registry.register_collector(make<CounterVec>("b_total", "B", {"instance_name"})),
               errors::Error);
  EXPECT_THROW(Registry("", {}), errors::Error);

  struct Case {
    const char* name;
    const char* help;
    std::vector<std::string> labels;
    const char* message;
  } bad[] = {
      {"1x", "h", {}, "invalid metric name \"1x\""},
      {"a-b", "h", {}, "invalid metric name \"a-b\""},
      {"", "h", {}, "invalid metric name \"\""},
      {"ok_total", "", {}, "empty help string"},
      {"ok_total", "h", {"__reserved"}, "invalid label name \"__reserved\""},
      {"ok_total", "h", {"a:b"}, "invalid label name \"a:b\""},
      {"ok_total", "h", {"a", "a"}, "duplicate label name \"a\""},
  };
  for (const auto& c : bad) {
    try {
      make<CounterVec>(c.name, c.help, c.labels);
      ADD_FAILURE() << "accepted " << c.name;
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.display(), c.message);
    }
  }
  EXPECT_NO_THROW(make<CounterVec>("ns:ok_total", "h", {"_a", "b1"}));
}

TEST(MetricVec, LabelMapMustMatchTheLabelNames) {
  auto vec = make<CounterVec>("x_total", "X", {"a", "b"});
  auto expect_error = [&](std::map<std::string, std::string> labels, const char* message) {
    try {
      vec->get_metric_with(labels);
      ADD_FAILURE() << "accepted";
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.display(), message);
    }
  };
  expect_error({{"a", "1"}}, "Inconsistent label cardinality, expect 2 label values, but got 1");
  expect_error({{"a", "1"}, {"c", "2"}}, "label name b missing in label map");
  EXPECT_EQ(vec->cardinality(), 0u);

  auto s = vec->get_metric_with({{"b", "2"}, {"a", "1"}});
  EXPECT_EQ(s, vec->with_label_values({"1", "2"}));
  EXPECT_EQ(vec->cardinality(), 1u);

  // Two labels with one key count once, the later value winning.
  std::string error;
  EXPECT_TRUE(vec->update(
      {{"a", "0"}, {"b", "2"}, {"a", "1"}}, [](Series<CounterValue>& s) { s.value.inc_by(5); },
      &error));
  EXPECT_EQ(s->value.get(), 5u);
  EXPECT_FALSE(vec->update(
      {{"a", "1"}}, [](Series<CounterValue>&) {}, &error));
  EXPECT_EQ(error, "Inconsistent label cardinality, expect 2 label values, but got 1");
}

TEST(MetricVec, EvictsSeriesStampedStrictlyBeforeTheCutoff) {
  ManualClock clock;
  auto vec = make<GaugeVec>("g_info", "G", {"k"}, &clock);
  clock.set(std::chrono::milliseconds(100));
  vec->with_label_values({"old"});
  clock.set(std::chrono::milliseconds(200));
  vec->with_label_values({"new"});
  EXPECT_EQ(vec->evict_stale_before(100), 0u);
  EXPECT_EQ(vec->evict_stale_before(200), 1u);
  EXPECT_EQ(vec->find({"old"}), nullptr);
  EXPECT_NE(vec->find({"new"}), nullptr);
  EXPECT_EQ(vec->cardinality(), 1u);
}

// A part's observations are read with the histogram's own, exactly as if made on the histogram,
// and stay in it once the part is dropped.
TEST(Histogram, PartsAreReadWithTheHistogramAndKeptWhenDropped) {
  const std::vector<std::vector<double>> batches = {
      {},
      {0.1, 0.1, 0.1, 0.1},
      {1.0, 1.0000001, 1.0, 0.999, 3e-10, 2e19},
      {-1.0, std::nan(""), 2.0, 1e-9},
  };
  for (const auto& batch : batches) {
    HistogramValue direct;
    HistogramValue parted;
    auto part = parted.make_part(nullptr);
    const double first = 0.7;
    direct.observe(first);
    part->observe_many(&first, 1);
    direct.observe_many(batch.data(), batch.size());
    part->observe_many(batch.data(), batch.size());
    auto expect_same = [&](const char* when) {
      EXPECT_EQ(parted.count(), direct.count()) << when << " " << batch.size();
      EXPECT_EQ(parted.sum(), direct.sum()) << when << " " << batch.size();
      for (size_t i = 0; i < HistogramValue::kBuckets; i++) EXPECT_EQ(parted.bucket(i), direct.bucket(i)) << when << i;
      // And the exported series: the same buckets, sum and count, in the same order.
      std::vector<Sample> want;
      std::vector<Sample> got;
      direct.append_samples({}, want);
      parted.append_samples({}, got);
      ASSERT_EQ(got.size(), want.size()) << when;
      for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].suffix, want[i].suffix) << when << i;
        EXPECT_EQ(got[i].labels, want[i].labels) << when << i;
        EXPECT_EQ(got[i].value, want[i].value) << when << i;
      }
    };
    expect_same("with the part");
    part.reset();
    expect_same("after dropping it");
  }
}

// A part keeps the bucket of its last observation between calls: values observed one call at a
// time, stepping up and then down across many bucket bounds, land in the same buckets as in the
// histogram itself.
TEST(Histogram, PartObservedOneValueAtATimeMatchesTheHistogram) {
  HistogramValue direct;
  HistogramValue parted;
  auto part = parted.make_part(nullptr);
  std::vector<double> values;
  for (double v = 1e-10; v < 1e3; v *= 1.0007) values.push_back(v);
  for (double v = 1e3; v > 1e-10; v /= 1.0011) values.push_back(v);
  for (double v : {0.0, 5e-10, 1e-9, 2e18, 1e18, 1.0, -3.0}) values.push_back(v);
  for (double v : values) {
    direct.observe(v);
    part->observe_many(&v, 1);
  }
  EXPECT_EQ(parted.count(), direct.count());
  for (size_t i = 0; i < HistogramValue::kBuckets; i++) EXPECT_EQ(parted.bucket(i), direct.bucket(i)) << i;
}

// Parts written by their own threads while the histogram is read and the parts are dropped: no
// observation is lost or counted twice, and the count never goes back.
TEST(Histogram, PartsWrittenAndDroppedConcurrentlyLoseNothing) {
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 20000;
  HistogramValue h;
  std::atomic<int> done{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; t++) {
    writers.emplace_back([&] {
      auto part = h.make_part(nullptr);
      const double v = 1e-3;
      for (int i = 0; i < kPerWriter; i++) part->observe_many(&v, 1);
      part.reset();
      done.fetch_add(1);
    });
  }
  uint64_t last = 0;
  bool monotone = true;
  while (done.load() < kWriters) {
    uint64_t now = h.count();
    if (now < last) monotone = false;
    last = now;
  }
  for (auto& t : writers) t.join();
  EXPECT_TRUE(monotone);
  EXPECT_EQ(h.count(), uint64_t{kWriters} * kPerWriter);
  EXPECT_EQ(h.bucket(*HistogramValue::bucket_index(1e-3)), uint64_t{kWriters} * kPerWriter);
}

TEST(Gauge, ConcurrentAddsAreNotLost) {
  GaugeValue g;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; i++) g.add(1.0);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(g.get(), 80000.0);
}

}  // namespace registry_test
}  // namespace
}  // namespace quorva::metrics
