// The histogram's layout, its counters that never wrap, merging, and values at quantiles checked
// against hdr-histogram-js (run under node from the npm workspace) on the same samples.
#include "base/hdr_histogram/hdr_histogram.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "base/json/json.h"

namespace quorva::hdr_histogram {
namespace {
namespace hdr_histogram_test {

TEST(HdrHistogram, Layout) {
  struct Case {
    uint64_t low, high;
    uint8_t figures;
    size_t counts;
  };
  // (buckets + 1) * half the sub-buckets.
  const Case cases[] = {{1, 900000, 2, 1792}, {1, 3600000, 3, 13312}, {1000, 1000000, 1, 128}};
  for (const Case& c : cases) {
    auto h = HdrHistogram<uint32_t>::make(c.low, c.high, c.figures);
    EXPECT_EQ(h.distinct_values(), c.counts) << c.low << " " << c.high;
    // Every value up to the highest trackable one has a counter.
    h.record(c.high);
    EXPECT_EQ(h.len(), 1u);
  }
  auto h = HdrHistogram<uint32_t>::make(1, 900000, 2);
  // Values below 256 are exact; above, the counter's width doubles with each bucket.
  EXPECT_EQ(h.highest_equivalent(255), 255u);
  EXPECT_EQ(h.lowest_equivalent(1001), 1000u);
  EXPECT_EQ(h.highest_equivalent(1001), 1003u);
  EXPECT_THROW(h.record(1ull << 40), errors::Error);
}

TEST(HdrHistogram, CreationErrors) {
  EXPECT_THROW(HdrHistogram<uint32_t>::make(0, 100, 2), errors::Error);
  EXPECT_THROW(HdrHistogram<uint32_t>::make(10, 19, 2), errors::Error);
  EXPECT_THROW(HdrHistogram<uint32_t>::make(1, 100, 6), errors::Error);
  EXPECT_NO_THROW(HdrHistogram<uint32_t>::make(10, 20, 5));
}

TEST(HdrHistogram, CountersNeverWrap) {
  auto small = HdrHistogram<uint32_t>::make(1, 900000, 2);
  // Far more samples of one value than a 32-bit counter holds: it stays full, the total is exact.
  small.record_n(500, 3'000'000'000);
  small.record_n(500, 3'000'000'000);
  small.record(2);
  EXPECT_EQ(small.count_at_index(0), 0u);
  EXPECT_EQ(small.value_at_quantile(0.0), 2u);
  EXPECT_EQ(small.len(), 6'000'000'001u);
  EXPECT_EQ(small.value_at_quantile(0.5), 501u);

  // Merged into 64-bit counts, several full-ish buckets add up exactly.
  auto a = HdrHistogram<uint32_t>::make(1, 900000, 2);
  a.record_n(40, 4'000'000'000);
  auto merged = HdrHistogram<uint64_t>::like(a);
  merged.add(a);
  merged.add(a);
  merged.add(a);
  EXPECT_EQ(merged.len(), 12'000'000'000u);
  EXPECT_EQ(merged.value_at_quantile(0.99), 40u);

  // 300 samples of one value in one counter (more than 8 bits hold) read back right.
  auto busy = HdrHistogram<uint32_t>::make(1, 900000, 2);
  for (int i = 0; i < 300; ++i) busy.record(7);
  busy.record(900);
  EXPECT_EQ(busy.value_at_quantile(0.5), 7u);
  EXPECT_EQ(busy.value_at_quantile(0.99), 7u);
  EXPECT_EQ(busy.value_at_quantile(1.0), 903u);
  // Quantiles beyond either end read as the end.
  EXPECT_EQ(busy.value_at_quantile(-1.0), 7u);
  EXPECT_EQ(busy.value_at_quantile(std::nan("")), 7u);
  EXPECT_EQ(busy.value_at_quantile(2.0), 903u);
}

TEST(HdrHistogram, MergeAcrossLayouts) {
  auto fine = HdrHistogram<uint32_t>::make(1, 900000, 3);
  fine.record_n(12345, 3);
  auto coarse = HdrHistogram<uint64_t>::make(1, 900000, 2);
  coarse.add(fine);
  EXPECT_EQ(coarse.len(), 3u);
  EXPECT_EQ(coarse.value_at_quantile(0.5), coarse.highest_equivalent(12345));
  // Values the target cannot hold are refused before anything changes.
  auto narrow = HdrHistogram<uint64_t>::make(1, 1000, 2);
  EXPECT_THROW(narrow.add(fine), errors::Error);
  EXPECT_EQ(narrow.len(), 0u);
}

struct SampleSet {
  uint64_t low, high;
  int figures;
  std::vector<std::pair<uint64_t, uint64_t>> values;
};

const std::vector<double> kPercentiles = {0, 1, 10, 25, 50, 75, 90, 95, 99, 99.9, 99.99, 100};

std::vector<SampleSet> sample_sets() {
  std::mt19937_64 gen(42);
  std::vector<SampleSet> sets;
  SampleSet uniform{1, 900000, 2, {}};
  std::uniform_int_distribution<uint64_t> any(1, 900000);
  for (int i = 0; i < 5000; ++i) uniform.values.push_back({any(gen), 1});
  sets.push_back(uniform);

  // Latencies spread over six decades, as a busy function's are.
  SampleSet spread{1, 900000, 2, {}};
  std::uniform_real_distribution<double> exponent(0, std::log(900000.0));
  for (int i = 0; i < 20000; ++i) {
    spread.values.push_back({static_cast<uint64_t>(std::exp(exponent(gen))), 1});
  }
  sets.push_back(spread);

  sets.push_back({1, 900000, 2, {{37, 100000}}});
  sets.push_back({1, 900000, 2, {{1, 3}, {250, 2}, {1000, 5}, {899999, 1}, {900000, 7}}});

  SampleSet wide{1000, 1'000'000'000, 3, {}};
  std::lognormal_distribution<double> heavy(12, 2);
  for (int i = 0; i < 3000; ++i) {
    wide.values.push_back(
        {std::clamp<uint64_t>(static_cast<uint64_t>(heavy(gen)), 1000, 1'000'000'000),
         1 + static_cast<uint64_t>(i % 3)});
  }
  sets.push_back(wide);
  return sets;
}

std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << command;
  return out;
}

TEST(HdrHistogram, QuantilesMatchHdrHistogramJs) {
  ASSERT_STRNE(QUORVA_NODE, "") << "node is needed for the oracle (scripts/install-deps)";
  const std::vector<SampleSet> sets = sample_sets();
  json::Array input;
  for (const SampleSet& s : sets) {
    json::Array values;
    for (auto [v, c] : s.values) values.push_back(json::Array{json::Value(v), json::Value(c)});
    json::Array percentiles;
    for (double p : kPercentiles) percentiles.push_back(json::Value(p));
    json::Object set;
    set.push_back("low", json::Value(s.low));
    set.push_back("high", json::Value(s.high));
    set.push_back("figures", json::Value(static_cast<uint64_t>(s.figures)));
    set.push_back("values", json::Value(std::move(values)));
    set.push_back("percentiles", json::Value(std::move(percentiles)));
    input.push_back(json::Value(std::move(set)));
  }
  // A name of its own, removed after the oracle has read it: runs from several build trees share
  // the temporary directory.
  std::string path = ::testing::TempDir() + "hdr_oracle_input_XXXXXX";
  const int fd = ::mkstemp(path.data());
  ASSERT_GE(fd, 0) << "mkstemp " << path;
  ::close(fd);
  std::ofstream(path) << json::to_string(json::Value(std::move(input)));
  const std::string out = run(std::string("NODE_PATH='") + QUORVA_JS_DIR + "/node_modules' '" +
                              QUORVA_NODE + "' '" + QUORVA_HDR_ORACLE + "' '" + path + "'");
  std::filesystem::remove(path);
  const json::Value expected = json::parse(out);
  ASSERT_EQ(expected.as_array().size(), sets.size());

  for (size_t i = 0; i < sets.size(); ++i) {
    const SampleSet& s = sets[i];
    auto h = HdrHistogram<uint32_t>::make(s.low, s.high, static_cast<uint8_t>(s.figures));
    for (auto [v, c] : s.values) h.record_n(v, c);
    const json::Array& want = expected.as_array()[i].as_array();
    ASSERT_EQ(want.size(), kPercentiles.size());
    for (size_t j = 0; j < kPercentiles.size(); ++j) {
      EXPECT_EQ(h.value_at_quantile(kPercentiles[j] / 100.0), want[j].as_number().as_u64())
          << "set " << i << ", percentile " << kPercentiles[j];
    }
  }
}

}  // namespace hdr_histogram_test
}  // namespace
}  // namespace quorva::hdr_histogram
