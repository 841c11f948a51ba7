// Built with -ffp-contract=off: the scalar sums must not be fused into multiply-adds.
#include "lib/segment/spaces/metric.h"

#include <immintrin.h>

#include <cmath>

namespace quorva::segment::spaces {

namespace {

enum class Op { kDot, kEuclid, kManhattan };

template <Op op>
inline float term(float x, float y) {
  if constexpr (op == Op::kDot) {
    return x * y;
  } else if constexpr (op == Op::kEuclid) {
    const float d = x - y;
    return d * d;
  } else {
    return std::fabs(x - y);
  }
}

template <Op op>
float scalar_sum(const float* x, const float* y, size_t n) {
  float sum = -0.0f;
  for (size_t i = 0; i < n; ++i) sum = sum + term<op>(x[i], y[i]);
  return sum;
}

inline float reduce16(const float* l) {
  const float a = (l[0] + l[1]) + (l[2] + l[3]);
  const float b = (l[4] + l[5]) + (l[6] + l[7]);
  const float c = (l[8] + l[9]) + (l[10] + l[11]);
  const float d = (l[12] + l[13]) + (l[14] + l[15]);
  return ((a + b) + c) + d;
}

template <Op op>
float tail(float sum, const float* x, const float* y, size_t from, size_t n) {
  for (size_t i = from; i < n; ++i) sum = sum + term<op>(x[i], y[i]);
  return sum;
}

// The sixteen sums in scalar code, each lane as the vector unit computes it.
template <Op op>
float lanes_scalar(const float* x, const float* y, size_t n) {
  float l[16] = {};
  const size_t m = n - n % 16;
  for (size_t k = 0; k < m; k += 16) {
    for (size_t j = 0; j < 16; ++j) {
      const float a = x[k + j];
      const float b = y[k + j];
      if constexpr (op == Op::kDot) {
        l[j] = std::fmaf(a, b, l[j]);
      } else if constexpr (op == Op::kEuclid) {
        const float d = a - b;
        l[j] = std::fmaf(d, d, l[j]);
      } else {
        l[j] = l[j] + std::fabs(a - b);
      }
    }
  }
  return tail<op>(reduce16(l), x, y, m, n);
}

template <Op op>
__attribute__((target("avx2,fma"))) float lanes_avx2(const float* x, const float* y, size_t n) {
  __m256 ab = _mm256_setzero_ps();  // lanes 0-3 = A, 4-7 = B
  __m256 cd = _mm256_setzero_ps();  // lanes 0-3 = C, 4-7 = D
  const size_t m = n - n % 16;
  [[maybe_unused]] const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  for (size_t k = 0; k < m; k += 16) {
    const __m256 x0 = _mm256_loadu_ps(x + k);
    const __m256 x1 = _mm256_loadu_ps(x + k + 8);
    const __m256 y0 = _mm256_loadu_ps(y + k);
    const __m256 y1 = _mm256_loadu_ps(y + k + 8);
    if constexpr (op == Op::kDot) {
      ab = _mm256_fmadd_ps(x0, y0, ab);
      cd = _mm256_fmadd_ps(x1, y1, cd);
    } else if constexpr (op == Op::kEuclid) {
      const __m256 d0 = _mm256_sub_ps(x0, y0);
      const __m256 d1 = _mm256_sub_ps(x1, y1);
      ab = _mm256_fmadd_ps(d0, d0, ab);
      cd = _mm256_fmadd_ps(d1, d1, cd);
    } else {
      ab = _mm256_add_ps(ab, _mm256_and_ps(_mm256_sub_ps(x0, y0), abs_mask));
      cd = _mm256_add_ps(cd, _mm256_and_ps(_mm256_sub_ps(x1, y1), abs_mask));
    }
  }
  alignas(32) float l[16];
  _mm256_store_ps(l, ab);
  _mm256_store_ps(l + 8, cd);
  return tail<op>(reduce16(l), x, y, m, n);
}

const bool kHasAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}();

template <Op op>
float sum(std::span<const float> x, std::span<const float> y, SimdPath path) {
  const size_t n = x.size();
  if (n < 16) return scalar_sum<op>(x.data(), y.data(), std::min(n, y.size()));
  const bool avx2 = path == SimdPath::kAvx2 || (path == SimdPath::kAuto && kHasAvx2);
  return avx2 ? lanes_avx2<op>(x.data(), y.data(), n) : lanes_scalar<op>(x.data(), y.data(), n);
}

}  // namespace

bool avx2_supported() { return kHasAvx2; }

ScoreType dot_similarity(std::span<const float> x, std::span<const float> y, SimdPath path) {
  return sum<Op::kDot>(x, y, path);
}

ScoreType euclid_similarity(std::span<const float> x, std::span<const float> y, SimdPath path) {
  return -sum<Op::kEuclid>(x, y, path);
}

ScoreType manhattan_similarity(std::span<const float> x, std::span<const float> y, SimdPath path) {
  return -sum<Op::kManhattan>(x, y, path);
}

std::vector<float> cosine_preprocess(std::vector<float> v) {
  const float s = dot_similarity(v, v);
  if (s < 1.1920929e-7f) return v;
  const float r = std::sqrt(s);
  for (float& c : v) c = c / r;
  return v;
}

}  // namespace quorva::segment::spaces

namespace quorva::segment {

ScoreType similarity(Distance distance, std::span<const float> x, std::span<const float> y) {
  return with_metric(distance, [&](auto metric) { return decltype(metric)::similarity(x, y); });
}

}  // namespace quorva::segment
