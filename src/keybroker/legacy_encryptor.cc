#include "keybroker/legacy_encryptor.h"

#include <fmt/format.h>

#include <cstring>

#include "base/error/error.h"
#include "sodium_secretbox/secretbox.h"

namespace quorva::keybroker {

std::string LegacyEncryptor::decode_bytes(uint8_t version, std::string_view text) const {
  const std::string bytes = hex_decode(text);
  if (bytes.empty()) throw errors::Error("failed to fill whole buffer");
  if (static_cast<uint8_t>(bytes[0]) != version) {
    throw errors::Error(fmt::format("Invalid message version {}",
                                    static_cast<unsigned>(static_cast<uint8_t>(bytes[0]))));
  }
  constexpr size_t kHeader = 1 + sodium_secretbox::kNonceLen;
  if (bytes.size() < kHeader) throw errors::Error("failed to fill whole buffer");
  std::array<uint8_t, sodium_secretbox::kNonceLen> nonce{};
  std::memcpy(nonce.data(), bytes.data() + 1, nonce.size());
  std::optional<std::string> plaintext =
      sodium_secretbox::open(std::string_view(bytes).substr(kHeader), nonce, secret_.bytes());
  if (!plaintext) throw errors::Error("Failed to decrypt ciphertext");
  return std::move(*plaintext);
}

}  // namespace quorva::keybroker
