#include "sodium_secretbox/secretbox.h"

#include <sodium.h>

#include "base/error/panic.h"

namespace quorva::sodium_secretbox {

static_assert(crypto_secretbox_NONCEBYTES == kNonceLen);
static_assert(crypto_secretbox_KEYBYTES == kKeyLen);
static_assert(crypto_secretbox_MACBYTES == kTagLen);

std::optional<std::string> open(std::string_view box, const std::array<uint8_t, kNonceLen>& nonce,
                                const std::array<uint8_t, kKeyLen>& key) {
  // Idempotent and thread-safe; cheap after the first call.
  if (sodium_init() < 0) QUORVA_PANIC("libsodium failed to initialize");
  if (box.size() < kTagLen) return std::nullopt;
  std::string plaintext(box.size() - kTagLen, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plaintext.data()),
                                 reinterpret_cast<const unsigned char*>(box.data()), box.size(),
                                 nonce.data(), key.data()) != 0) {
    return std::nullopt;
  }
  return plaintext;
}

}  // namespace quorva::sodium_secretbox
