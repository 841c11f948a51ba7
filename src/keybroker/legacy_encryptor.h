#pragma once
// Opening admin keys sealed by the older scheme: a libsodium secret box under the 32 bytes of the
// instance secret itself. Layout: version byte, 24-byte nonce, box (tag, then ciphertext), written
// as hexadecimal. Opening fails, in this order, with the hexadecimal decoding error, "failed to
// fill whole buffer" (empty), "Invalid message version {}", "failed to fill whole buffer" (shorter
// than version and nonce), "Failed to decrypt ciphertext" and the message decoding error.
#include <string>
#include <string_view>

#include "keybroker/secret.h"
#include "pb/wire.h"

namespace quorva::keybroker {

class LegacyEncryptor {
 public:
  explicit LegacyEncryptor(const Secret& secret) : secret_(secret) {}

  std::string decode_bytes(uint8_t version, std::string_view text) const;
  template <typename M>
  M decode_proto(uint8_t version, std::string_view text) const {
    return pb::decode<M>(decode_bytes(version, text));
  }

 private:
  Secret secret_;
};

}  // namespace quorva::keybroker
