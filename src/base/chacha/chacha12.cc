#include "base/chacha/chacha12.h"

namespace quorva::chacha {

namespace {

constexpr uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

void quarter_round(std::array<uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 7);
}

uint32_t load_le(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::array<uint32_t, 16> block_words(const std::array<uint32_t, 8>& key, uint64_t counter,
                                     uint64_t stream, int rounds) {
  // "expand 32-byte k"
  std::array<uint32_t, 16> state = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) state[4 + i] = key[i];
  state[12] = static_cast<uint32_t>(counter);
  state[13] = static_cast<uint32_t>(counter >> 32);
  state[14] = static_cast<uint32_t>(stream);
  state[15] = static_cast<uint32_t>(stream >> 32);
  std::array<uint32_t, 16> x = state;
  for (int i = 0; i < rounds; i += 2) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  for (int i = 0; i < 16; ++i) x[i] += state[i];
  return x;
}

std::array<uint32_t, 8> key_words(const std::array<uint8_t, 32>& seed) {
  std::array<uint32_t, 8> key{};
  for (int i = 0; i < 8; ++i) key[i] = load_le(seed.data() + 4 * i);
  return key;
}

}  // namespace

ChaCha12Rng::ChaCha12Rng(const std::array<uint8_t, 32>& seed) : key_(key_words(seed)) {}

std::array<uint8_t, 64> ChaCha12Rng::block(const std::array<uint8_t, 32>& key, uint64_t counter,
                                           uint64_t stream, int rounds) {
  auto words = block_words(key_words(key), counter, stream, rounds);
  std::array<uint8_t, 64> out{};
  for (int i = 0; i < 16; ++i) {
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<uint8_t>(words[i] >> (8 * b));
  }
  return out;
}

void ChaCha12Rng::refill() {
  for (uint64_t b = 0; b < 4; ++b) {
    auto words = block_words(key_, counter_ + b, stream_, 12);
    for (int i = 0; i < 16; ++i) buffer_[16 * b + i] = words[i];
  }
  counter_ += 4;
  index_ = 0;
}

uint32_t ChaCha12Rng::next_u32() {
  if (index_ >= buffer_.size()) refill();
  return buffer_[index_++];
}

uint64_t ChaCha12Rng::next_u64() {
  const uint64_t low = next_u32();
  return low | (static_cast<uint64_t>(next_u32()) << 32);
}

}  // namespace quorva::chacha
