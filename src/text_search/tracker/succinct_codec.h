#pragma once
// The two compressed sequences of the deleted-terms file, written to and read from their byte
// layouts (integers little-endian, counts and lengths 64-bit, a list is a 64-bit count followed by
// its elements):
//
//   bit vector       list of words, bit length L (bits at or above L are 0)
//   int vector       bit vector of the packed entries, entry count N, width W (1..64)
//   rank9 index      L; list of (ones before the block, 7 packed 9-bit sub-counts) pairs, one per
//                    8 words, then (total ones, 0); two presence flags, both 0
//   darray select    block inventory (i64 list), sub-block inventory (u16 list), overflow list,
//                    number of ones, the byte 1
//   Elias-Fano       high bits (bit vector), its darray, flag 0, flag 0, low bits (bit vector),
//                    low width l, universe u
//   DACs             list of levels (int vectors), list of flag vectors (bit vector + rank9),
//                    one fewer than the levels
//
// Readers take the whole block as a span and check every count against the bytes left before
// allocating; a block that ends early fails with "failed to fill whole buffer". Sequences are
// decoded whole when read: the tables are small next to the segment they describe.
#include <cstdint>
#include <span>
#include <vector>

namespace quorva::text_search::tracker {

// A strictly increasing sequence of term ordinals.
std::vector<uint8_t> encode_elias_fano(const std::vector<uint64_t>& values);
std::vector<uint64_t> decode_elias_fano(std::span<const uint8_t> block);

// Counts in Directly Addressable Codes with optimal level widths (fewer levels on equal size).
std::vector<uint8_t> encode_dacs(const std::vector<uint64_t>& values);
std::vector<uint64_t> decode_dacs(std::span<const uint8_t> block);

// The level widths `encode_dacs` picks (for tests).
std::vector<uint32_t> dacs_level_widths(const std::vector<uint64_t>& values);

}  // namespace quorva::text_search::tracker
