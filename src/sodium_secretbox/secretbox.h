#pragma once
// Opening a libsodium "easy" secret box: XSalsa20-Poly1305, the 16-byte tag first, then the
// ciphertext. Only opening exists: nothing seals with this scheme any more.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorva::sodium_secretbox {

inline constexpr size_t kNonceLen = 24;
inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kTagLen = 16;

// The plaintext, or none for a box that is too short or does not authenticate under the key.
std::optional<std::string> open(std::string_view box, const std::array<uint8_t, kNonceLen>& nonce,
                                const std::array<uint8_t, kKeyLen>& key);

}  // namespace quorva::sodium_secretbox
