// Built with -ffp-contract=off, and the terms of the scalar sums are kept apart from their adds
// as well: nothing but the vector lanes is fused into multiply-adds.
#include "vector_engine/segment/spaces/metric.h"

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

// The term of the scalar path and of the tail: rounded on its own before it is added, whatever
// the compiler would contract (the empty asm hides the product from multiply-add fusion).
template <Op op>
inline float unfused_term(float x, float y) {
  float t = term<op>(x, y);
  asm("" : "+x"(t));
  return t;
}

template <Op op>
float scalar_sum(const float* x, const float* y, size_t n) {
  float sum = -0.0f;
  for (size_t i = 0; i < n; ++i) sum = sum + unfused_term<op>(x[i], y[i]);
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
  for (size_t i = from; i < n; ++i) sum = sum + unfused_term<op>(x[i], y[i]);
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

// One block of 16 components into the two accumulators (lanes 0-7 = A, B; 8-15 = C, D).
template <Op op>
__attribute__((target("avx2,fma"), always_inline)) inline void block_avx2(__m256 x0, __m256 x1,
                                                                          const float* y,
                                                                          __m256& ab, __m256& cd) {
  const __m256 y0 = _mm256_loadu_ps(y);
  const __m256 y1 = _mm256_loadu_ps(y + 8);
  if constexpr (op == Op::kDot) {
    ab = _mm256_fmadd_ps(x0, y0, ab);
    cd = _mm256_fmadd_ps(x1, y1, cd);
  } else if constexpr (op == Op::kEuclid) {
    const __m256 d0 = _mm256_sub_ps(x0, y0);
    const __m256 d1 = _mm256_sub_ps(x1, y1);
    ab = _mm256_fmadd_ps(d0, d0, ab);
    cd = _mm256_fmadd_ps(d1, d1, cd);
  } else {
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    ab = _mm256_add_ps(ab, _mm256_and_ps(_mm256_sub_ps(x0, y0), abs_mask));
    cd = _mm256_add_ps(cd, _mm256_and_ps(_mm256_sub_ps(x1, y1), abs_mask));
  }
}

// reduce16 in registers, with the same additions: two horizontal adds give
// A = (a0 + a1) + (a2 + a3) and likewise B, C, D; then ((A + B) + C) + D.
__attribute__((target("avx2,fma"), always_inline)) inline float reduce_avx2(__m256 ab, __m256 cd) {
  const __m256 pairs = _mm256_hadd_ps(ab, cd);
  const __m256 quads = _mm256_hadd_ps(pairs, pairs);
  const __m128 ac = _mm256_castps256_ps128(quads);    // A, C, A, C
  const __m128 bd = _mm256_extractf128_ps(quads, 1);  // B, D, B, D
  __m128 s = _mm_add_ss(ac, bd);
  s = _mm_add_ss(s, _mm_movehdup_ps(ac));
  s = _mm_add_ss(s, _mm_movehdup_ps(bd));
  return _mm_cvtss_f32(s);
}

template <Op op>
__attribute__((target("avx2,fma"), always_inline)) inline float lanes_avx2(const float* x,
                                                                           const float* y,
                                                                           size_t n) {
  __m256 ab = _mm256_setzero_ps();
  __m256 cd = _mm256_setzero_ps();
  const size_t m = n - n % 16;
  for (size_t k = 0; k < m; k += 16) {
    block_avx2<op>(_mm256_loadu_ps(x + k), _mm256_loadu_ps(x + k + 8), y + k, ab, cd);
  }
  return tail<op>(reduce_avx2(ab, cd), x, y, m, n);
}

template <Op op>
__attribute__((target("avx2,fma"), noinline)) float lanes_avx2_one(const float* x, const float* y,
                                                                   size_t n) {
  return lanes_avx2<op>(x, y, n);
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
  return avx2 ? lanes_avx2_one<op>(x.data(), y.data(), n) : lanes_scalar<op>(x.data(), y.data(), n);
}

// One call for a batch keeps the query and the kernel in place across vectors; each vector's sums
// are exactly those of a single call.
template <Op op>
__attribute__((target("avx2,fma"), noinline)) void lanes_avx2_batch(const float* x,
                                                                    const float* const* ys,
                                                                    size_t count, size_t n,
                                                                    float* out) {
  // The vectors of a batch lie anywhere in the storage: their lines are fetched a few vectors
  // ahead, so memory latency overlaps the arithmetic.
  constexpr size_t kAhead = 4;
  const size_t bytes = n * sizeof(float);
  auto prefetch = [bytes](const float* y) {
    const char* p = reinterpret_cast<const char*>(y);
    for (size_t b = 0; b < bytes; b += 64) __builtin_prefetch(p + b);
  };
  for (size_t i = 0; i < count && i < kAhead; ++i) prefetch(ys[i]);
  for (size_t i = 0; i < count; ++i) {
    if (i + kAhead < count) prefetch(ys[i + kAhead]);
    out[i] = lanes_avx2<op>(x, ys[i], n);
  }
}

template <Op op>
void sum_batch(std::span<const float> x, const float* const* ys, size_t count, float* out) {
  const size_t n = x.size();
  if (n >= 16 && kHasAvx2) {
    lanes_avx2_batch<op>(x.data(), ys, count, n, out);
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    out[i] = n < 16 ? scalar_sum<op>(x.data(), ys[i], n) : lanes_scalar<op>(x.data(), ys[i], n);
  }
}

}  // namespace

void dot_similarity_batch(std::span<const float> x, const float* const* ys, size_t count,
                          float* out) {
  sum_batch<Op::kDot>(x, ys, count, out);
}

void euclid_similarity_batch(std::span<const float> x, const float* const* ys, size_t count,
                             float* out) {
  sum_batch<Op::kEuclid>(x, ys, count, out);
  for (size_t i = 0; i < count; ++i) out[i] = -out[i];
}

void manhattan_similarity_batch(std::span<const float> x, const float* const* ys, size_t count,
                                float* out) {
  sum_batch<Op::kManhattan>(x, ys, count, out);
  for (size_t i = 0; i < count; ++i) out[i] = -out[i];
}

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
