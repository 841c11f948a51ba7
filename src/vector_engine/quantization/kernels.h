#pragma once
// The byte kernels of the scalar and binary codes. Each gives an exact integer result, the same
// on every processor: AVX2 code where the processor has it (checked once at run time), portable
// code otherwise. The `_portable` forms are the reference the vector forms are tested against.
#include <cstdint>

namespace quorva::quantization {

// Sum of a[k] * b[k] (unsigned bytes) over the first n rounded down to a multiple of 16 bytes, as
// an unsigned 32-bit total converted to float.
float impl_score_dot_neon(const uint8_t* a, const uint8_t* b, uint32_t n);
// Sum of |a[k] - b[k]| over the first n rounded down to a multiple of 16 bytes, exact, as float.
float impl_score_l1_neon(const uint8_t* a, const uint8_t* b, uint32_t n);
// The set bits of a XOR b over `words` 128-bit words (16 bytes each).
uint32_t impl_xor_popcnt_neon(const uint8_t* a, const uint8_t* b, uint32_t words);

float impl_score_dot_portable(const uint8_t* a, const uint8_t* b, uint32_t n);
float impl_score_l1_portable(const uint8_t* a, const uint8_t* b, uint32_t n);
uint32_t impl_xor_popcnt_portable(const uint8_t* a, const uint8_t* b, uint32_t words);

// Whether the AVX2 forms are in use.
bool kernels_use_avx2();

}  // namespace quorva::quantization
