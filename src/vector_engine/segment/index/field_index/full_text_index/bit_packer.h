#pragma once
// Blocks of 128 sorted unsigned 32-bit values, delta-coded against a starting value and packed
// with one bit width: width x 16 bytes per block. Values are packed one after another, low bits
// first, in little-endian 64-bit words; the layout never leaves memory.
#include <cstddef>
#include <cstdint>
#include <span>

namespace quorva::segment::bit_packer {

inline constexpr size_t kBlockLen = 128;

// The smallest width that holds every delta of the sorted block (0 when all values equal start).
uint32_t num_bits_sorted(uint32_t start, std::span<const uint32_t, kBlockLen> block);
// Packs the deltas into out, which holds width x 16 bytes; returns the bytes written.
size_t compress_sorted(uint32_t start, std::span<const uint32_t, kBlockLen> block,
                       std::span<uint8_t> out, uint32_t width);
// The inverse: width x 16 bytes into 128 values.
void decompress_sorted(uint32_t start, std::span<const uint8_t> in,
                       std::span<uint32_t, kBlockLen> out, uint32_t width);

}  // namespace quorva::segment::bit_packer
