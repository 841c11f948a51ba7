#pragma once
// The four distance metrics of dense vectors, all expressed as similarities (larger is closer):
// cosine (dot product of vectors normalised beforehand), dot product, negated squared Euclidean
// distance and negated Manhattan distance.
//
// Every score is computed in 32-bit floats in one fixed order, so results repeat to the bit on
// every machine. Below 16 components of the query side x the sum runs in index order from -0.0
// with a separate multiply and add. From 16 components, sixteen partial sums take components
// k..k+15 of each block of 16 lane by lane (a fused multiply-add for dot and Euclid, an absolute
// difference and a plain add for Manhattan); each group of four is reduced as
// (l0 + l1) + (l2 + l3), the four groups as ((A + B) + C) + D, and the remaining 0 to 15
// components are added one at a time with a separate multiply and add. Euclid and Manhattan
// negate the final sum. The sixteen sums run in AVX2 registers where the processor has AVX2 and
// FMA, else in scalar code with std::fmaf: both give the same bits.
#include <cstddef>
#include <span>
#include <vector>

#include "vector_engine/common/scored_point_offset.h"
#include "vector_engine/segment/types/distance.h"

namespace quorva::segment {

using brenix_common::ScoreType;

// The 32-bit float epsilon, 2^-23.
inline constexpr float kF32Epsilon = 1.1920929e-7f;

namespace spaces {

// Which code runs the sixteen-sum path.
enum class SimdPath { kAuto, kAvx2, kScalar };
// Whether this processor runs the AVX2 path.
bool avx2_supported();

// x is the query side: its length selects the path; y must be at least as long on the SIMD path.
ScoreType dot_similarity(std::span<const float> x, std::span<const float> y,
                         SimdPath path = SimdPath::kAuto);
ScoreType euclid_similarity(std::span<const float> x, std::span<const float> y,
                            SimdPath path = SimdPath::kAuto);
ScoreType manhattan_similarity(std::span<const float> x, std::span<const float> y,
                               SimdPath path = SimdPath::kAuto);

// The similarities of x with each of `count` vectors of x's length, into `out`: the same bits as
// one call per vector, with the kernel kept in registers across the batch and the next vectors
// fetched ahead.
void dot_similarity_batch(std::span<const float> x, const float* const* ys, size_t count,
                          float* out);
void euclid_similarity_batch(std::span<const float> x, const float* const* ys, size_t count,
                             float* out);
void manhattan_similarity_batch(std::span<const float> x, const float* const* ys, size_t count,
                                float* out);

// Normalises to unit length unless the squared length (by the dot procedure) is below 2^-23;
// every component is divided by the 32-bit square root.
std::vector<float> cosine_preprocess(std::vector<float> v);

}  // namespace spaces

struct CosineMetric {
  static constexpr Distance kDistance = Distance::kCosine;
  static ScoreType similarity(std::span<const float> x, std::span<const float> y) {
    return spaces::dot_similarity(x, y);
  }
  static std::vector<float> preprocess(std::vector<float> v) {
    return spaces::cosine_preprocess(std::move(v));
  }
  static void similarity_batch(std::span<const float> x, const float* const* ys, size_t count,
                               float* out) {
    spaces::dot_similarity_batch(x, ys, count, out);
  }
};

struct DotProductMetric {
  static constexpr Distance kDistance = Distance::kDot;
  static ScoreType similarity(std::span<const float> x, std::span<const float> y) {
    return spaces::dot_similarity(x, y);
  }
  static std::vector<float> preprocess(std::vector<float> v) { return v; }
  static void similarity_batch(std::span<const float> x, const float* const* ys, size_t count,
                               float* out) {
    spaces::dot_similarity_batch(x, ys, count, out);
  }
};

struct EuclidMetric {
  static constexpr Distance kDistance = Distance::kEuclid;
  static ScoreType similarity(std::span<const float> x, std::span<const float> y) {
    return spaces::euclid_similarity(x, y);
  }
  static std::vector<float> preprocess(std::vector<float> v) { return v; }
  static void similarity_batch(std::span<const float> x, const float* const* ys, size_t count,
                               float* out) {
    spaces::euclid_similarity_batch(x, ys, count, out);
  }
};

struct ManhattanMetric {
  static constexpr Distance kDistance = Distance::kManhattan;
  static ScoreType similarity(std::span<const float> x, std::span<const float> y) {
    return spaces::manhattan_similarity(x, y);
  }
  static std::vector<float> preprocess(std::vector<float> v) { return v; }
  static void similarity_batch(std::span<const float> x, const float* const* ys, size_t count,
                               float* out) {
    spaces::manhattan_similarity_batch(x, ys, count, out);
  }
};

// Calls `f` with the metric type of a distance (as a value of that type).
template <typename F>
decltype(auto) with_metric(Distance distance, F&& f) {
  switch (distance) {
    case Distance::kCosine:
      return f(CosineMetric{});
    case Distance::kEuclid:
      return f(EuclidMetric{});
    case Distance::kDot:
      return f(DotProductMetric{});
    case Distance::kManhattan:
      break;
  }
  return f(ManhattanMetric{});
}

// The similarity of a distance's metric, selected at run time.
ScoreType similarity(Distance distance, std::span<const float> x, std::span<const float> y);

}  // namespace quorva::segment
