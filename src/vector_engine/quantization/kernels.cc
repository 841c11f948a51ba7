#include "vector_engine/quantization/kernels.h"

#include <immintrin.h>

#include <bit>
#include <cstring>

namespace quorva::quantization {

float impl_score_dot_portable(const uint8_t* a, const uint8_t* b, uint32_t n) {
  const uint32_t len = n / 16 * 16;
  uint32_t sum = 0;
  for (uint32_t k = 0; k < len; ++k) sum += uint32_t{a[k]} * uint32_t{b[k]};
  return static_cast<float>(sum);
}

float impl_score_l1_portable(const uint8_t* a, const uint8_t* b, uint32_t n) {
  const uint32_t len = n / 16 * 16;
  uint32_t sum = 0;
  for (uint32_t k = 0; k < len; ++k) sum += a[k] > b[k] ? a[k] - b[k] : b[k] - a[k];
  return static_cast<float>(sum);
}

uint32_t impl_xor_popcnt_portable(const uint8_t* a, const uint8_t* b, uint32_t words) {
  uint32_t count = 0;
  for (size_t k = 0; k < size_t{words} * 2; ++k) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a + k * 8, 8);
    std::memcpy(&y, b + k * 8, 8);
    count += static_cast<uint32_t>(std::popcount(x ^ y));
  }
  return count;
}

namespace {

__attribute__((target("avx2"))) uint32_t hsum_epi32(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(s));
}

// Each 16-bit lane holds two bytes; masking gives the even byte and a shift the odd one, both as
// 16-bit integers, so no shuffle is needed. Products of any two bytes (up to 65025, paired sums
// up to 130050) fit the 32-bit lanes exactly; the lanes wrap as the unsigned total does.
__attribute__((target("avx2"))) float dot_avx2(const uint8_t* a, const uint8_t* b, uint32_t n) {
  const uint32_t blocks = n / 16;
  const __m256i low = _mm256_set1_epi16(0x00ff);
  __m256i acc0 = _mm256_setzero_si256();
  __m256i acc1 = _mm256_setzero_si256();
  uint32_t i = 0;
  for (; i + 2 <= blocks; i += 2) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i * 16));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i * 16));
    acc0 = _mm256_add_epi32(acc0,
                            _mm256_madd_epi16(_mm256_and_si256(x, low), _mm256_and_si256(y, low)));
    acc1 =
        _mm256_add_epi32(acc1, _mm256_madd_epi16(_mm256_srli_epi16(x, 8), _mm256_srli_epi16(y, 8)));
  }
  __m256i acc = _mm256_add_epi32(acc0, acc1);
  if (i < blocks) {
    const __m256i x =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i * 16)));
    const __m256i y =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i * 16)));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(x, y));
  }
  return static_cast<float>(hsum_epi32(acc));
}

__attribute__((target("avx2"))) float l1_avx2(const uint8_t* a, const uint8_t* b, uint32_t n) {
  const uint32_t blocks = n / 16;
  __m256i acc = _mm256_setzero_si256();
  uint32_t i = 0;
  for (; i + 2 <= blocks; i += 2) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i * 16));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i * 16));
    acc = _mm256_add_epi64(acc, _mm256_sad_epu8(x, y));
  }
  __m128i sum = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  if (i < blocks) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i * 16));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i * 16));
    sum = _mm_add_epi64(sum, _mm_sad_epu8(x, y));
  }
  const uint64_t total = static_cast<uint64_t>(_mm_cvtsi128_si64(sum)) +
                         static_cast<uint64_t>(_mm_extract_epi64(sum, 1));
  return static_cast<float>(static_cast<uint32_t>(total));
}

__attribute__((target("avx2,popcnt"))) uint32_t xor_popcnt_avx2(const uint8_t* a, const uint8_t* b,
                                                                uint32_t words) {
  uint64_t count = 0;
  uint32_t w = 0;
  for (; w + 2 <= words; w += 2) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + size_t{w} * 16));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + size_t{w} * 16));
    const __m256i z = _mm256_xor_si256(x, y);
    count +=
        static_cast<uint64_t>(_mm_popcnt_u64(static_cast<uint64_t>(_mm256_extract_epi64(z, 0))));
    count +=
        static_cast<uint64_t>(_mm_popcnt_u64(static_cast<uint64_t>(_mm256_extract_epi64(z, 1))));
    count +=
        static_cast<uint64_t>(_mm_popcnt_u64(static_cast<uint64_t>(_mm256_extract_epi64(z, 2))));
    count +=
        static_cast<uint64_t>(_mm_popcnt_u64(static_cast<uint64_t>(_mm256_extract_epi64(z, 3))));
  }
  if (w < words) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + size_t{w} * 16));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + size_t{w} * 16));
    const __m128i z = _mm_xor_si128(x, y);
    count += static_cast<uint64_t>(_mm_popcnt_u64(static_cast<uint64_t>(_mm_cvtsi128_si64(z))));
    count += static_cast<uint64_t>(_mm_popcnt_u64(static_cast<uint64_t>(_mm_extract_epi64(z, 1))));
  }
  return static_cast<uint32_t>(count);
}

bool detect_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
}

const bool g_avx2 = detect_avx2();

}  // namespace

bool kernels_use_avx2() { return g_avx2; }

float impl_score_dot_neon(const uint8_t* a, const uint8_t* b, uint32_t n) {
  return g_avx2 ? dot_avx2(a, b, n) : impl_score_dot_portable(a, b, n);
}

float impl_score_l1_neon(const uint8_t* a, const uint8_t* b, uint32_t n) {
  return g_avx2 ? l1_avx2(a, b, n) : impl_score_l1_portable(a, b, n);
}

uint32_t impl_xor_popcnt_neon(const uint8_t* a, const uint8_t* b, uint32_t words) {
  return g_avx2 ? xor_popcnt_avx2(a, b, words) : impl_xor_popcnt_portable(a, b, words);
}

}  // namespace quorva::quantization
