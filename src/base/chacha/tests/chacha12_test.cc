#include "base/chacha/chacha12.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <string_view>
#include <vector>

namespace quorva::chacha {
namespace {
namespace chacha12_test {

std::array<uint8_t, 32> seed_0_to_31() {
  std::array<uint8_t, 32> seed{};
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i);
  return seed;
}

std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 3) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// ChaCha20 keystream from OpenSSL: its 16-byte IV is the 32-bit counter then the 96-bit nonce, so
// with a zero nonce it is our 64-bit counter and stream 0.
std::vector<uint8_t> openssl_chacha20(const std::array<uint8_t, 32>& key, uint32_t counter,
                                      size_t len) {
  std::array<uint8_t, 16> iv{};
  for (int i = 0; i < 4; ++i) iv[i] = static_cast<uint8_t>(counter >> (8 * i));
  std::vector<uint8_t> zeros(len), out(len);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv.data()), 1);
  int n = 0;
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, zeros.data(), static_cast<int>(len)), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

TEST(ChaCha, CoreMatchesPublishedVectors) {
  // The ChaCha20 block function vector of RFC 8439 (2.3.2): its 32-bit counter 1 and nonce
  // 00:00:00:09:00:00:00:4a:00:00:00:00 as our 64-bit counter and stream words.
  auto block = ChaCha12Rng::block(seed_0_to_31(), 1 | (uint64_t{0x09000000} << 32), 0x4a000000, 20);
  EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + 16),
            hex("10 f1 e7 e4 d1 3b 59 15 50 0f dd 1f a3 20 71 c4 "));
  // And OpenSSL's ChaCha20 over several blocks.
  for (uint32_t counter : {0u, 1u, 4u, 7u}) {
    auto ours = ChaCha12Rng::block(seed_0_to_31(), counter, 0, 20);
    EXPECT_EQ(std::vector<uint8_t>(ours.begin(), ours.end()),
              openssl_chacha20(seed_0_to_31(), counter, 64))
        << counter;
  }
  // ChaCha12 with the all-zero key and nonce (the reference implementation's vector).
  auto zero12 = ChaCha12Rng::block({}, 0, 0, 12);
  EXPECT_EQ(std::vector<uint8_t>(zero12.begin(), zero12.begin() + 32),
            hex("9b f4 9a 6a 07 55 f9 53 81 1f ce 12 5f 26 83 d5 04 29 c3 bb 49 e0 74 14 7e 00 "
                "89 a5 2e ae 15 5f "));
}

// A 64-bit draw is two consecutive words, low first, also when the buffer's last word is the
// low half and the next blocks' first word the high half.
TEST(ChaCha, U64DrawsTakeTwoWordsAcrossBlockEnds) {
  for (int skip : {0, 1, 62, 63, 64, 127}) {
    ChaCha12Rng words(seed_0_to_31());
    ChaCha12Rng wide(seed_0_to_31());
    for (int i = 0; i < skip; ++i) {
      words.next_u32();
      wide.next_u32();
    }
    const uint64_t low = words.next_u32();
    const uint64_t high = words.next_u32();
    EXPECT_EQ(wide.next_u64(), low | (high << 32)) << skip;
    EXPECT_EQ(wide.next_u32(), words.next_u32()) << skip;
  }
}

}  // namespace chacha12_test
}  // namespace
}  // namespace quorva::chacha
