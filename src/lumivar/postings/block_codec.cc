#include "lumivar/postings/block_codec.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorva::lumivar {

uint8_t block_num_bits(const uint32_t* v) {
  uint32_t acc = 0;
  for (size_t i = 0; i < kBlockLen; ++i) acc |= v[i];
  return static_cast<uint8_t>(32 - std::countl_zero(acc));
}

uint8_t block_num_bits_sorted(uint32_t base, const uint32_t* v) {
  uint32_t acc = 0, prev = base;
  for (size_t i = 0; i < kBlockLen; ++i) {
    acc |= v[i] - prev;
    prev = v[i];
  }
  return static_cast<uint8_t>(32 - std::countl_zero(acc));
}

namespace scalar {

size_t pack_block(const uint32_t* in, uint8_t w, uint8_t* out) {
  if (w == 0) return 0;
  uint32_t lanes[4][32] = {};
  for (size_t lane = 0; lane < 4; ++lane) {
    for (size_t k = 0; k < 32; ++k) {
      const uint64_t v = in[4 * k + lane];
      const size_t bit = k * w;
      const size_t word = bit / 32, shift = bit % 32;
      lanes[lane][word] |= static_cast<uint32_t>(v << shift);
      if (shift + w > 32) lanes[lane][word + 1] |= static_cast<uint32_t>(v >> (32 - shift));
    }
  }
  for (size_t j = 0; j < w; ++j) {
    for (size_t lane = 0; lane < 4; ++lane) std::memcpy(out + 16 * j + 4 * lane, &lanes[lane][j], 4);
  }
  return 16 * size_t{w};
}

size_t unpack_block(const uint8_t* in, uint8_t w, uint32_t* out) {
  if (w == 0) {
    std::memset(out, 0, kBlockLen * 4);
    return 0;
  }
  const uint64_t mask = w == 32 ? 0xFFFFFFFFu : (uint64_t{1} << w) - 1;
  for (size_t lane = 0; lane < 4; ++lane) {
    for (size_t k = 0; k < 32; ++k) {
      const size_t bit = k * w;
      const size_t word = bit / 32, shift = bit % 32;
      uint32_t lo;
      std::memcpy(&lo, in + 16 * word + 4 * lane, 4);
      uint64_t v = lo >> shift;
      if (shift + w > 32) {
        uint32_t hi;
        std::memcpy(&hi, in + 16 * (word + 1) + 4 * lane, 4);
        v |= uint64_t{hi} << (32 - shift);
      }
      out[4 * k + lane] = static_cast<uint32_t>(v & mask);
    }
  }
  return 16 * size_t{w};
}

}  // namespace scalar

#if defined(__SSE2__)

// Each step moves one value of every lane at once: the four lanes are the four 32-bit slots of
// an SSE2 register.
size_t pack_block(const uint32_t* in, uint8_t w, uint8_t* out) {
  if (w == 0) return 0;
  __m128i words[32];
  for (size_t j = 0; j < w; ++j) words[j] = _mm_setzero_si128();
  for (size_t k = 0; k < 32; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * k));
    const size_t bit = k * w, wi = bit >> 5;
    const int sh = static_cast<int>(bit & 31);
    words[wi] = _mm_or_si128(words[wi], _mm_sll_epi32(v, _mm_cvtsi32_si128(sh)));
    if (sh + w > 32) words[wi + 1] = _mm_or_si128(words[wi + 1], _mm_srl_epi32(v, _mm_cvtsi32_si128(32 - sh)));
  }
  for (size_t j = 0; j < w; ++j) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * j), words[j]);
  return 16 * size_t{w};
}

size_t unpack_block(const uint8_t* in, uint8_t w, uint32_t* out) {
  if (w == 0) {
    std::memset(out, 0, kBlockLen * 4);
    return 0;
  }
  const __m128i mask = _mm_set1_epi32(w == 32 ? -1 : static_cast<int>((uint32_t{1} << w) - 1));
  for (size_t k = 0; k < 32; ++k) {
    const size_t bit = k * w, wi = bit >> 5;
    const int sh = static_cast<int>(bit & 31);
    __m128i v = _mm_srl_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * wi)), _mm_cvtsi32_si128(sh));
    if (sh + w > 32) {
      const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * (wi + 1)));
      v = _mm_or_si128(v, _mm_sll_epi32(hi, _mm_cvtsi32_si128(32 - sh)));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * k), _mm_and_si128(v, mask));
  }
  return 16 * size_t{w};
}

#else

size_t pack_block(const uint32_t* in, uint8_t w, uint8_t* out) { return scalar::pack_block(in, w, out); }
size_t unpack_block(const uint8_t* in, uint8_t w, uint32_t* out) { return scalar::unpack_block(in, w, out); }

#endif

size_t pack_block_sorted(uint32_t base, const uint32_t* in, uint8_t w, uint8_t* out) {
  uint32_t deltas[kBlockLen];
  uint32_t prev = base;
  for (size_t i = 0; i < kBlockLen; ++i) {
    deltas[i] = in[i] - prev;
    prev = in[i];
  }
  return pack_block(deltas, w, out);
}

size_t unpack_block_sorted(uint32_t base, const uint8_t* in, uint8_t w, uint32_t* out) {
  const size_t n = unpack_block(in, w, out);
  uint32_t acc = base;
  for (size_t i = 0; i < kBlockLen; ++i) {
    acc += out[i];
    out[i] = acc;
  }
  return n;
}

}  // namespace quorva::lumivar
