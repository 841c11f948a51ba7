#pragma once
// The ChaCha stream cipher with 12 rounds as a deterministic random number generator, seeded by a
// 32-byte key. Used wherever the server needs a reproducible or a fast unpredictable stream
// (document ids, the vector engine's id sampling).
#include <array>
#include <cstddef>
#include <cstdint>

namespace quorva::chacha {

// The ChaCha stream cipher with 12 rounds as a random number generator: 256-bit key, 64-bit block
// counter (words 12-13) and 64-bit stream number (words 14-15), four blocks computed at a time.
class ChaCha12Rng {
 public:
  explicit ChaCha12Rng(const std::array<uint8_t, 32>& seed);

  uint32_t next_u32();
  // Two consecutive words, the first as the low half. When the buffer holds one word, it is the
  // low half and the first word of the next blocks the high half.
  uint64_t next_u64();

  // One 64-byte block of ChaCha with `rounds` rounds (12 here; 20 lets tests compare the core
  // with other ChaCha20 implementations).
  static std::array<uint8_t, 64> block(const std::array<uint8_t, 32>& key, uint64_t counter,
                                       uint64_t stream, int rounds);

 private:
  void refill();

  std::array<uint32_t, 8> key_{};
  uint64_t counter_ = 0;
  uint64_t stream_ = 0;
  std::array<uint32_t, 64> buffer_{};
  size_t index_ = 64;  // 64: the buffer is used up
};

}  // namespace quorva::chacha
