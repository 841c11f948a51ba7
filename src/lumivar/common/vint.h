#pragma once
// `VInt`: the text engine's variable-length unsigned integer. 7-bit groups, least significant
// first; bit 7 (0x80) is set on the last byte only (the opposite of LEB128). A u64 takes 1 to 10
// bytes (the tenth carries only bit 63), a u32 1 to 5, a u128 1 to 19.
//
// Readers consume from a byte cursor (a span that shrinks from the front) and fail with an
// `IoError` of kind invalid data: "Reach end of buffer while reading VInt" when the input ends
// before a stop byte (the cursor is then left empty), "Corrupted data. Invalid VInt 64" when ten
// bytes pass without one, "Corrupted data. Invalid VInt 32" for the 32-bit form.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "lumivar/ownedbytes/owned_bytes.h"

namespace quorva::lumivar {

using u128 = unsigned __int128;

// Writes the form of `v` into `buf`, returns its length (1 to 10).
size_t vint_serialize_into(uint64_t v, uint8_t buf[10]);
void vint_serialize_into_vec(uint64_t v, std::vector<uint8_t>& out);
// The number of bytes of the form of `v`.
size_t vint_len(uint64_t v);

uint64_t read_vint(std::span<const uint8_t>& cursor);
uint64_t read_vint(OwnedBytes& cursor);

// The 32-bit form: same bytes as the 64-bit form of the value.
size_t serialize_vint_u32(uint32_t v, uint8_t buf[5]);
// Value and length of the 32-bit form at the start of `bytes`; of a fifth byte only the low 4
// bits count.
std::pair<uint32_t, size_t> read_u32_vint_no_advance(std::span<const uint8_t> bytes);
uint32_t read_u32_vint(std::span<const uint8_t>& cursor);

// The 128-bit form.
void serialize_vint_u128(u128 v, std::vector<uint8_t>& out);
u128 read_vint_u128(std::span<const uint8_t>& cursor);

}  // namespace quorva::lumivar
