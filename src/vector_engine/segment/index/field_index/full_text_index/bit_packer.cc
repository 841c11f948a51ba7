#include "vector_engine/segment/index/field_index/full_text_index/bit_packer.h"

#include <bit>
#include <cstring>

namespace quorva::segment::bit_packer {

uint32_t num_bits_sorted(uint32_t start, std::span<const uint32_t, kBlockLen> block) {
  uint32_t max_delta = 0;
  uint32_t prev = start;
  for (uint32_t v : block) {
    max_delta = std::max(max_delta, v - prev);
    prev = v;
  }
  return static_cast<uint32_t>(std::bit_width(max_delta));
}

size_t compress_sorted(uint32_t start, std::span<const uint32_t, kBlockLen> block,
                       std::span<uint8_t> out, uint32_t width) {
  const size_t bytes = width * kBlockLen / 8;
  std::memset(out.data(), 0, bytes);
  if (width == 0) return 0;
  uint64_t acc = 0;
  uint32_t filled = 0;
  size_t pos = 0;
  uint32_t prev = start;
  auto flush_word = [&](uint64_t word) {
    for (int i = 0; i < 8; ++i) out[pos++] = static_cast<uint8_t>(word >> (8 * i));
  };
  for (uint32_t v : block) {
    const uint64_t delta = v - prev;
    prev = v;
    acc |= delta << filled;
    filled += width;
    if (filled >= 64) {
      flush_word(acc);
      filled -= 64;
      acc = filled == 0 ? 0 : delta >> (width - filled);
    }
  }
  // 128 x width bits is a whole number of 64-bit words, so nothing is left in acc.
  return bytes;
}

void decompress_sorted(uint32_t start, std::span<const uint8_t> in,
                       std::span<uint32_t, kBlockLen> out, uint32_t width) {
  if (width == 0) {
    for (auto& v : out) v = start;
    return;
  }
  const uint64_t mask = width == 64 ? ~0ull : (1ull << width) - 1;
  auto word_at = [&](size_t w) {
    uint64_t x = 0;
    for (int i = 0; i < 8; ++i) x |= static_cast<uint64_t>(in[w * 8 + i]) << (8 * i);
    return x;
  };
  uint32_t acc_value = start;
  size_t bit = 0;
  for (size_t i = 0; i < kBlockLen; ++i, bit += width) {
    const size_t w = bit / 64, off = bit % 64;
    uint64_t delta = word_at(w) >> off;
    if (off + width > 64) delta |= word_at(w + 1) << (64 - off);
    acc_value += static_cast<uint32_t>(delta & mask);
    out[i] = acc_value;
  }
}

}  // namespace quorva::segment::bit_packer
