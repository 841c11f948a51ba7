#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "base/error/error.h"
#include "base/succinct/binary_fuse.h"
#include "base/succinct/bit_vector.h"
#include "base/succinct/dac.h"
#include "base/succinct/elias_fano.h"

namespace quorva::succinct {
namespace {
namespace succinct_test {

TEST(RankSelectBits, MatchesBruteForce) {
  std::mt19937_64 rng(1);
  for (size_t len : {0, 1, 63, 64, 65, 511, 512, 513, 5000, 70000}) {
    for (double density : {0.02, 0.5, 0.98}) {
      std::vector<uint64_t> words((len + 63) / 64);
      std::vector<bool> bits(len);
      std::bernoulli_distribution coin(density);
      for (size_t i = 0; i < len; ++i) {
        bits[i] = coin(rng);
        if (bits[i]) words[i / 64] |= uint64_t{1} << (i % 64);
      }
      if (!words.empty())
        words.back() |= ~uint64_t{0} << (len % 64 == 0 ? 63 : len % 64);  // stray bits
      if (len % 64 == 0 && len > 0) bits[len - 1] = true;
      RankSelectBits rs(words, len);
      size_t ones = 0, zeros = 0;
      for (size_t i = 0; i < len; ++i) {
        ASSERT_EQ(rs.rank1(i), ones) << len << " " << i;
        ASSERT_EQ(rs.get(i), bits[i]);
        if (bits[i]) {
          ASSERT_EQ(rs.select1(ones), i);
          ++ones;
        } else {
          ASSERT_EQ(rs.select0(zeros), i);
          ++zeros;
        }
      }
      EXPECT_EQ(rs.rank1(len), ones);
      EXPECT_EQ(rs.count_ones(), ones);
      EXPECT_EQ(rs.size_in_bytes(), RankSelectBits::size_for(len, ones));
    }
  }
}

TEST(PackedInts, EveryWidth) {
  std::mt19937_64 rng(2);
  for (unsigned width = 0; width <= 64; ++width) {
    const uint64_t mask = width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
    std::vector<uint64_t> values(300);
    PackedInts p(values.size(), width);
    for (auto& v : values) v = rng() & mask;
    for (size_t i = 0; i < values.size(); ++i) p.set(i, values[i]);
    for (size_t i = 0; i < values.size(); i += 7)
      p.set(i, values[i]);  // rewriting keeps neighbours
    for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(p.get(i), values[i]) << width << " " << i;
  }
}

TEST(EliasFano, MatchesBruteForce) {
  std::mt19937_64 rng(3);
  struct Shape {
    size_t n;
    uint64_t universe;
  };
  const Shape shapes[] = {
      {0, 0},  {0, 10},    {1, 1},         {1, 1000},    {5, 5},
      {10, 3}, {100, 100}, {100, 1 << 20}, {3000, 3000}, {2000, uint64_t{1} << 40}};
  for (const Shape& shape : shapes) {
    std::vector<uint64_t> values(shape.n);
    for (auto& v : values) v = shape.universe == 0 ? 0 : rng() % shape.universe;
    std::sort(values.begin(), values.end());  // duplicates stay: running counts may repeat
    EliasFano ef = EliasFano::build(values, shape.universe);
    ASSERT_EQ(ef.len(), values.size());
    for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(ef.select(i), values[i]);
    EXPECT_EQ(ef.select(values.size()), std::nullopt);
    size_t i = 0;
    for (auto it = ef.iter(); !it.done(); it.next(), ++i) ASSERT_EQ(it.value(), values[i]);
    EXPECT_EQ(i, values.size());
    std::vector<uint64_t> probes = {0, 1, shape.universe, shape.universe + 5};
    for (uint64_t v : values) {
      probes.push_back(v);
      probes.push_back(v + 1);
      if (v > 0) probes.push_back(v - 1);
    }
    for (int k = 0; k < 200; ++k)
      probes.push_back(shape.universe == 0 ? 0 : rng() % shape.universe);
    for (uint64_t x : probes) {
      const auto want =
          static_cast<size_t>(std::lower_bound(values.begin(), values.end(), x) - values.begin());
      ASSERT_EQ(ef.rank(x), want) << "n " << shape.n << " universe " << shape.universe << " x "
                                  << x;
    }
  }
}

TEST(EliasFano, RejectsBadInput) {
  const std::vector<uint64_t> unsorted = {3, 2};
  const std::vector<uint64_t> too_big = {1, 10};
  EXPECT_THROW(EliasFano::build(unsorted, 10), errors::Error);
  EXPECT_THROW(EliasFano::build(too_big, 10), errors::Error);
}

TEST(DacVector, MatchesBruteForceAndPicksTheSmallerLayout) {
  std::mt19937_64 rng(4);
  auto check = [](const std::vector<uint64_t>& values) -> DacVector {
    DacVector dac = DacVector::build(values);
    EXPECT_EQ(dac.len(), values.size());
    size_t wrong = 0;
    for (size_t i = 0; i < values.size(); ++i) wrong += dac.get(i) != values[i];
    EXPECT_EQ(wrong, 0u);
    EXPECT_LE(dac.num_levels(), 2u);
    // Never larger than the plain layout of the widest value.
    uint64_t max = values.empty() ? 0 : *std::max_element(values.begin(), values.end());
    EXPECT_LE(dac.size_in_bytes(), PackedInts::size_for(values.size(), bit_width_of(max)));
    return dac;
  };
  check({});
  EXPECT_EQ(check(std::vector<uint64_t>(50, 0)).size_in_bytes(), 0u);
  // Uniform values: one level pays best.
  std::vector<uint64_t> uniform(1000);
  for (auto& v : uniform) v = rng() % 1000;
  EXPECT_EQ(check(uniform).num_levels(), 1u);
  // Mostly small with rare large values: two levels, the first narrow.
  std::vector<uint64_t> skewed(5000);
  for (auto& v : skewed) v = rng() % 100 == 0 ? (uint64_t{1} << 30) + rng() % 1000 : rng() % 8;
  DacVector two = check(skewed);
  EXPECT_EQ(two.num_levels(), 2u);
  EXPECT_EQ(two.widths().first + two.widths().second, 31u);
  EXPECT_LT(two.widths().first, 8u);
  check({~uint64_t{0}, 0, 1, ~uint64_t{0} >> 1});
}

TEST(BinaryFuse16, NoFalseNegativesAndRareFalsePositives) {
  std::mt19937_64 rng(5);
  bool retried = false;
  for (size_t size : {0, 1, 2, 3, 4, 7, 10, 50, 100, 1000, 20000, 200000}) {
    for (int round = 0; round < (size < 100 ? 200 : 1); ++round) {
      std::vector<uint64_t> keys(size);
      for (auto& k : keys)
        k = size < 100 ? rng() % 200 : rng();  // small sets: dense ids, duplicates
      BinaryFuse16 filter = BinaryFuse16::build(keys);
      retried |= filter.attempts() > 1;
      for (uint64_t k : keys) ASSERT_TRUE(filter.contains(k)) << size << " " << k;
      if (size == 0) {
        EXPECT_FALSE(filter.contains(0));
      }
    }
  }
  EXPECT_TRUE(retried) << "no build needed a second seed: the retry path went untested";
  std::vector<uint64_t> keys(100000);
  for (auto& k : keys) k = rng();
  std::set<uint64_t> present(keys.begin(), keys.end());
  BinaryFuse16 filter = BinaryFuse16::build(keys);
  EXPECT_LT(filter.size_in_bytes(), keys.size() * 3);  // about 18 bits per key
  size_t false_positives = 0;
  for (int i = 0; i < 1000000; ++i) {
    const uint64_t probe = rng();
    if (!present.count(probe) && filter.contains(probe)) ++false_positives;
  }
  EXPECT_LT(false_positives, 60u);  // 2^-16 gives about 15
}

}  // namespace succinct_test
}  // namespace
}  // namespace quorva::succinct
