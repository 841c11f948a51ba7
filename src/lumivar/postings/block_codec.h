#pragma once
// Blocks of 128 unsigned 32-bit values bit-packed in four interleaved lanes: value i is the
// (i / 4)-th value of lane i % 4; each lane is a stream of `w` 32-bit words, value k at bits
// k*w .. k*w + w - 1; the block is w groups of 16 bytes, group j holding word j of lanes 0 to 3
// (little-endian). A block of width w is exactly 16 * w bytes (none for width 0).
//
// Sorted packing stores the deltas v[i] - v[i - 1] (v[-1] the given base). An SSE2 form and a
// scalar reference give the same bytes.
#include <cstddef>
#include <cstdint>

namespace quorva::lumivar {

inline constexpr size_t kBlockLen = 128;

// 32 minus the leading zeros of the OR of the values.
uint8_t block_num_bits(const uint32_t* values);
uint8_t block_num_bits_sorted(uint32_t base, const uint32_t* values);

// Return the number of bytes written or read (16 * width). Widths above 32 are refused by the
// caller before unpacking.
size_t pack_block(const uint32_t* in, uint8_t width, uint8_t* out);
size_t pack_block_sorted(uint32_t base, const uint32_t* in, uint8_t width, uint8_t* out);
size_t unpack_block(const uint8_t* in, uint8_t width, uint32_t* out);
size_t unpack_block_sorted(uint32_t base, const uint8_t* in, uint8_t width, uint32_t* out);

// The scalar reference forms.
namespace scalar {
size_t pack_block(const uint32_t* in, uint8_t width, uint8_t* out);
size_t unpack_block(const uint8_t* in, uint8_t width, uint32_t* out);
}  // namespace scalar

}  // namespace quorva::lumivar
