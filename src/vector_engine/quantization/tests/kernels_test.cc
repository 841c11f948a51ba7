#include "vector_engine/quantization/kernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <random>
#include <vector>

namespace quorva::quantization {
namespace {
namespace kernels_test {

TEST(Kernels, VectorFormsGiveTheExactIntegerSums) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  for (const uint32_t n : {0u, 5u, 15u, 16u, 17u, 31u, 32u, 48u, 768u, 4096u}) {
    std::vector<uint8_t> a(n + 32);
    std::vector<uint8_t> b(n + 32);
    for (auto& x : a) x = static_cast<uint8_t>(byte(rng));
    for (auto& x : b) x = static_cast<uint8_t>(byte(rng));
    uint32_t dot = 0;
    uint32_t l1 = 0;
    for (uint32_t k = 0; k < n / 16 * 16; ++k) {
      dot += uint32_t{a[k]} * b[k];
      l1 += static_cast<uint32_t>(std::abs(int{a[k]} - int{b[k]}));
    }
    EXPECT_EQ(impl_score_dot_neon(a.data(), b.data(), n), static_cast<float>(dot)) << n;
    EXPECT_EQ(impl_score_dot_portable(a.data(), b.data(), n), static_cast<float>(dot)) << n;
    EXPECT_EQ(impl_score_l1_neon(a.data(), b.data(), n), static_cast<float>(l1)) << n;
    EXPECT_EQ(impl_score_l1_portable(a.data(), b.data(), n), static_cast<float>(l1)) << n;
  }
  for (const uint32_t words : {0u, 1u, 2u, 3u, 7u, 64u}) {
    std::vector<uint8_t> a(words * 16 + 16);
    std::vector<uint8_t> b(words * 16 + 16);
    for (auto& x : a) x = static_cast<uint8_t>(byte(rng));
    for (auto& x : b) x = static_cast<uint8_t>(byte(rng));
    uint32_t bits = 0;
    for (uint32_t k = 0; k < words * 16; ++k)
      bits += std::popcount(static_cast<uint8_t>(a[k] ^ b[k]));
    EXPECT_EQ(impl_xor_popcnt_neon(a.data(), b.data(), words), bits) << words;
    EXPECT_EQ(impl_xor_popcnt_portable(a.data(), b.data(), words), bits) << words;
  }
}

}  // namespace kernels_test
}  // namespace
}  // namespace quorva::quantization
