// Built with -ffp-contract=off (the directory's option): the reference below must not be fused.
#include "vector_engine/segment/spaces/metric.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

namespace quorva::segment {
namespace {
namespace metric_test {

using spaces::SimdPath;

enum class Op { kDot, kEuclid, kManhattan };

// The Part's order of evaluation, written out plainly with std::fmaf for the lanes.
float reference(Op op, const std::vector<float>& x, const std::vector<float>& y) {
  const size_t n = x.size();
  auto term = [&](size_t i) {
    if (op == Op::kDot) return x[i] * y[i];
    if (op == Op::kEuclid) {
      const float d = x[i] - y[i];
      return d * d;
    }
    return std::fabs(x[i] - y[i]);
  };
  float sum;
  if (n < 16) {
    sum = -0.0f;
    for (size_t i = 0; i < n; ++i) sum = sum + term(i);
  } else {
    float lane[16] = {};
    const size_t m = n / 16 * 16;
    for (size_t k = 0; k < m; k += 16) {
      for (size_t j = 0; j < 16; ++j) {
        if (op == Op::kDot) {
          lane[j] = std::fmaf(x[k + j], y[k + j], lane[j]);
        } else if (op == Op::kEuclid) {
          const float d = x[k + j] - y[k + j];
          lane[j] = std::fmaf(d, d, lane[j]);
        } else {
          lane[j] = lane[j] + std::fabs(x[k + j] - y[k + j]);
        }
      }
    }
    float group[4];
    for (int g = 0; g < 4; ++g) {
      group[g] = (lane[4 * g] + lane[4 * g + 1]) + (lane[4 * g + 2] + lane[4 * g + 3]);
    }
    sum = ((group[0] + group[1]) + group[2]) + group[3];
    for (size_t i = m; i < n; ++i) sum = sum + term(i);
  }
  return op == Op::kDot ? sum : -sum;
}

float ours(Op op, const std::vector<float>& x, const std::vector<float>& y, SimdPath path) {
  if (op == Op::kDot) return spaces::dot_similarity(x, y, path);
  if (op == Op::kEuclid) return spaces::euclid_similarity(x, y, path);
  return spaces::manhattan_similarity(x, y, path);
}

std::vector<float> random_vector(std::mt19937& gen, size_t n) {
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(n);
  for (float& c : v) c = d(gen);
  return v;
}

std::vector<SimdPath> paths() {
  std::vector<SimdPath> p = {SimdPath::kScalar, SimdPath::kAuto};
  if (spaces::avx2_supported()) p.push_back(SimdPath::kAvx2);
  return p;
}

TEST(Metric, GoldenBitsAgainstTheReferenceOrder) {
  std::mt19937 gen(20240601);
  size_t compared = 0;
  for (size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 128u, 1536u}) {
    for (int rep = 0; rep < 200; ++rep) {
      const auto x = random_vector(gen, n);
      const auto y = random_vector(gen, n);
      for (Op op : {Op::kDot, Op::kEuclid, Op::kManhattan}) {
        const uint32_t want = std::bit_cast<uint32_t>(reference(op, x, y));
        for (SimdPath path : paths()) {
          ASSERT_EQ(std::bit_cast<uint32_t>(ours(op, x, y, path)), want)
              << "n=" << n << " op=" << static_cast<int>(op) << " path=" << static_cast<int>(path);
          ++compared;
        }
      }
    }
  }
  EXPECT_GT(compared, 0u);
}

TEST(Metric, TheLanesAreFusedAndTheTailIsNot) {
  // A reference with unfused lanes differs from ours on most random 128-d dots: the comparison
  // above would catch an implementation that dropped the fused multiply-add.
  std::mt19937 gen(7);
  int differ = 0;
  for (int rep = 0; rep < 1000; ++rep) {
    const auto x = random_vector(gen, 128);
    const auto y = random_vector(gen, 128);
    float lane[16] = {};
    for (size_t k = 0; k < 128; k += 16) {
      for (size_t j = 0; j < 16; ++j) lane[j] = lane[j] + x[k + j] * y[k + j];
    }
    float g[4];
    for (int i = 0; i < 4; ++i)
      g[i] = (lane[4 * i] + lane[4 * i + 1]) + (lane[4 * i + 2] + lane[4 * i + 3]);
    const float unfused = ((g[0] + g[1]) + g[2]) + g[3];
    differ +=
        std::bit_cast<uint32_t>(unfused) != std::bit_cast<uint32_t>(spaces::dot_similarity(x, y));
  }
  EXPECT_GT(differ, 300);
  // The tail after the last block of 16 uses a separate multiply and add. The lanes sum to -1;
  // the tail product (1 + 2^-12)^2 = 1 + 2^-11 + 2^-24 rounds to 1 + 2^-11 before the add, giving
  // 2^-11, where a fused multiply-add would keep 2^-11 + 2^-24.
  std::vector<float> x(17, 0.0f), y(17, 0.0f);
  x[0] = 1.0f;
  y[0] = -1.0f;
  x[16] = y[16] = 1.0f + 0x1p-12f;
  for (SimdPath path : paths()) {
    EXPECT_EQ(spaces::dot_similarity(x, y, path), 0x1p-11f);
    EXPECT_NE(std::fmaf(x[16], y[16], -1.0f), 0x1p-11f);
  }
}

TEST(Metric, BatchesGiveTheBitsOfSingleCalls) {
  std::mt19937 gen(11);
  for (size_t n : {3u, 16u, 17u, 128u}) {
    const auto x = random_vector(gen, n);
    std::vector<std::vector<float>> ys;
    for (int i = 0; i < 9; ++i) ys.push_back(random_vector(gen, n));
    std::vector<const float*> ptrs;
    for (auto& y : ys) ptrs.push_back(y.data());
    std::vector<float> out(ys.size());
    spaces::dot_similarity_batch(x, ptrs.data(), ptrs.size(), out.data());
    for (size_t i = 0; i < ys.size(); ++i)
      EXPECT_EQ(std::bit_cast<uint32_t>(out[i]),
                std::bit_cast<uint32_t>(spaces::dot_similarity(x, ys[i])));
    spaces::euclid_similarity_batch(x, ptrs.data(), ptrs.size(), out.data());
    for (size_t i = 0; i < ys.size(); ++i)
      EXPECT_EQ(std::bit_cast<uint32_t>(out[i]),
                std::bit_cast<uint32_t>(spaces::euclid_similarity(x, ys[i])));
    spaces::manhattan_similarity_batch(x, ptrs.data(), ptrs.size(), out.data());
    for (size_t i = 0; i < ys.size(); ++i)
      EXPECT_EQ(std::bit_cast<uint32_t>(out[i]),
                std::bit_cast<uint32_t>(spaces::manhattan_similarity(x, ys[i])));
  }
}

TEST(Metric, ThePartsExamples) {
  EXPECT_EQ(spaces::manhattan_similarity(std::vector<float>{1, 2}, std::vector<float>{3, -1}),
            -5.0f);
  EXPECT_EQ(CosineMetric::preprocess({3, 4}), (std::vector<float>{0.6f, 0.8f}));
  for (float c : CosineMetric::preprocess(std::vector<float>(16, 1.0f))) EXPECT_EQ(c, 0.25f);
  // Empty vectors: the dot product is -0.0, the two distances +0.0.
  const std::vector<float> empty;
  EXPECT_TRUE(std::signbit(spaces::dot_similarity(empty, empty)));
  EXPECT_EQ(spaces::dot_similarity(empty, empty), 0.0f);
  EXPECT_FALSE(std::signbit(spaces::euclid_similarity(empty, empty)));
  EXPECT_FALSE(std::signbit(spaces::manhattan_similarity(empty, empty)));
  // A non-empty vector against itself: Euclid is -0.0.
  for (size_t n : {3u, 20u}) {
    std::vector<float> v(n, 0.5f);
    const float e = spaces::euclid_similarity(v, v);
    EXPECT_EQ(e, 0.0f);
    EXPECT_TRUE(std::signbit(e));
  }
  // Below 2^-23 the vector is kept as it is; the zero and the empty vector too.
  EXPECT_EQ(CosineMetric::preprocess({3.4e-4f}), (std::vector<float>{3.4e-4f}));
  EXPECT_EQ(CosineMetric::preprocess({3.5e-4f}), (std::vector<float>{1.0f}));
  EXPECT_EQ(CosineMetric::preprocess({0.0f, 0.0f}), (std::vector<float>{0.0f, 0.0f}));
  EXPECT_TRUE(CosineMetric::preprocess({}).empty());
  // A NaN component makes the whole vector NaN.
  for (float c : CosineMetric::preprocess({1.0f, NAN, 2.0f})) EXPECT_TRUE(std::isnan(c));
  // Other metrics leave vectors unchanged.
  EXPECT_EQ(EuclidMetric::preprocess({3, 4}), (std::vector<float>{3, 4}));
  EXPECT_EQ(preprocess_vector(Distance::kDot, {3, 4}), (std::vector<float>{3, 4}));
  EXPECT_EQ(preprocess_vector(Distance::kCosine, {3, 4}), (std::vector<float>{0.6f, 0.8f}));
  // The scalar path never reads past the shorter vector.
  EXPECT_EQ(spaces::dot_similarity(std::vector<float>{1, 2, 3}, std::vector<float>{1, 1}), 3.0f);
}

TEST(Metric, DistanceNames) {
  for (Distance d : {Distance::kCosine, Distance::kEuclid, Distance::kDot, Distance::kManhattan}) {
    EXPECT_EQ(distance_from_name(distance_name(d)), d);
  }
  EXPECT_FALSE(distance_from_name("cosine"));
}

}  // namespace metric_test
}  // namespace
}  // namespace quorva::segment
