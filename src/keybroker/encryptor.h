#pragma once
// Sealing and opening the server's opaque texts: a Protocol Buffers message sealed with
// AES-128-GCM-SIV (RFC 8452) under a 16-byte key derived from the instance secret, written as
// lower-case hexadecimal. The version byte comes first and is the associated data.
//
// Randomised mode (the default): version, 12-byte random nonce, ciphertext, 16-byte tag.
// Deterministic mode (query cursors only, so the same cursor always reads the same): the nonce is
// twelve zero bytes and is not written: version, ciphertext, tag.
//
// Opening fails, in this order, with the hexadecimal decoding error, "failed to fill whole
// buffer" (empty, or in randomised mode shorter than version and nonce), "Invalid message
// version {}", "Failed to decrypt ciphertext" (also for a sealed part shorter than the tag), and
// the message decoding error. Bad input never ends the process.
#include <google/protobuf/message.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "keybroker/secret.h"
#include "pb/wire.h"

namespace quorva::keybroker {

// AES-128-GCM-SIV: ciphertext followed by the 16-byte tag. Exposed for the cipher's own checks.
std::string aes_128_gcm_siv_seal(const std::array<uint8_t, 16>& key,
                                 const std::array<uint8_t, 12>& nonce, std::string_view aad,
                                 std::string_view plaintext);

class Encryptor {
 public:
  static constexpr size_t kKeyLen = 16;
  enum class Mode : uint8_t { kRandomised, kDeterministic };

  Encryptor(const std::array<uint8_t, kKeyLen>& key, Mode mode) : key_(key), mode_(mode) {}

  // NIST SP 800-108 counter mode with HMAC-SHA256 over the secret, `label` as the fixed input,
  // 16 bytes out; "KBKDF failed".
  static Encryptor derive_from_secret(const Secret& secret, std::string_view label,
                                      Mode mode = Mode::kRandomised);

  std::string encrypt_bytes(uint8_t version, std::string_view plaintext) const;
  std::string decrypt_bytes(uint8_t version, std::string_view text) const;

  std::string encrypt_proto(uint8_t version, const google::protobuf::Message& message) const {
    return encrypt_bytes(version, pb::encode(message));
  }
  template <typename M>
  M decrypt_proto(uint8_t version, std::string_view text) const {
    return pb::decode<M>(decrypt_bytes(version, text));
  }

  const std::array<uint8_t, kKeyLen>& key() const { return key_; }
  Mode mode() const { return mode_; }

 private:
  std::array<uint8_t, kKeyLen> key_;
  Mode mode_;
};

}  // namespace quorva::keybroker
