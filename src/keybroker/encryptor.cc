#include "keybroker/encryptor.h"

#include <fmt/format.h>
#include <gcrypt.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <memory>

#include "base/error/error.h"
#include "base/error/panic.h"

namespace quorva::keybroker {
namespace {

constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;

void init_gcrypt() {
  static const bool ready = [] {
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) QUORVA_PANIC("libgcrypt version mismatch");
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  (void)ready;
}

struct CipherCloser {
  void operator()(gcry_cipher_hd_t h) const { gcry_cipher_close(h); }
};
using Cipher = std::unique_ptr<std::remove_pointer_t<gcry_cipher_hd_t>, CipherCloser>;

// A GCM-SIV context keyed and given its nonce and associated data; null on failure.
Cipher open_cipher(const std::array<uint8_t, Encryptor::kKeyLen>& key, const uint8_t* nonce,
                   std::string_view aad) {
  init_gcrypt();
  gcry_cipher_hd_t h = nullptr;
  if (gcry_cipher_open(&h, GCRY_CIPHER_AES128, GCRY_CIPHER_MODE_GCM_SIV, 0) != 0) return nullptr;
  Cipher cipher(h);
  if (gcry_cipher_setkey(h, key.data(), key.size()) != 0 ||
      gcry_cipher_setiv(h, nonce, kNonceLen) != 0 ||
      gcry_cipher_authenticate(h, aad.data(), aad.size()) != 0) {
    return nullptr;
  }
  return cipher;
}

[[noreturn]] void short_input() { throw errors::Error("failed to fill whole buffer"); }

std::string_view version_aad(const uint8_t& version) {
  return std::string_view(reinterpret_cast<const char*>(&version), 1);
}

// Appends ciphertext and tag to `out`.
void seal_into(std::string& out, const std::array<uint8_t, Encryptor::kKeyLen>& key,
               const uint8_t* nonce, std::string_view aad, std::string_view plaintext) {
  Cipher cipher = open_cipher(key, nonce, aad);
  if (cipher == nullptr) QUORVA_PANIC("encryption failed");
  const size_t start = out.size();
  out.resize(start + plaintext.size() + kTagLen);
  auto* data = reinterpret_cast<unsigned char*>(out.data());
  if (gcry_cipher_final(cipher.get()) != 0 ||
      gcry_cipher_encrypt(cipher.get(), data + start, plaintext.size(), plaintext.data(),
                          plaintext.size()) != 0 ||
      gcry_cipher_gettag(cipher.get(), data + start + plaintext.size(), kTagLen) != 0) {
    QUORVA_PANIC("encryption failed");
  }
}

}  // namespace

std::string aes_128_gcm_siv_seal(const std::array<uint8_t, 16>& key,
                                 const std::array<uint8_t, 12>& nonce, std::string_view aad,
                                 std::string_view plaintext) {
  std::string out;
  seal_into(out, key, nonce.data(), aad, plaintext);
  return out;
}

Encryptor Encryptor::derive_from_secret(const Secret& secret, std::string_view label, Mode mode) {
  std::array<uint8_t, kKeyLen> key{};
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "KBKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
  EVP_KDF_free(kdf);
  if (ctx == nullptr) throw errors::Error("KBKDF failed");
  int no = 0;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, const_cast<char*>("counter"), 0),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MAC, const_cast<char*>("HMAC"), 0),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(secret.bytes().data()), secret.bytes().size()),
      // The PRF input is the 32-bit counter followed by the label alone.
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(label.data()),
                                        label.size()),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_KBKDF_USE_L, &no),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_KBKDF_USE_SEPARATOR, &no),
      OSSL_PARAM_construct_end(),
  };
  const int ok = EVP_KDF_derive(ctx, key.data(), key.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) throw errors::Error("KBKDF failed");
  return Encryptor(key, mode);
}

std::string Encryptor::encrypt_bytes(uint8_t version, std::string_view plaintext) const {
  std::array<uint8_t, kNonceLen> nonce{};
  if (mode_ == Mode::kRandomised && RAND_bytes(nonce.data(), kNonceLen) != 1) {
    QUORVA_PANIC("SystemRandom failed");
  }
  std::string out;
  out.push_back(static_cast<char>(version));
  if (mode_ == Mode::kRandomised)
    out.append(reinterpret_cast<const char*>(nonce.data()), kNonceLen);
  seal_into(out, key_, nonce.data(), version_aad(version), plaintext);
  return hex_encode(out);
}

std::string Encryptor::decrypt_bytes(uint8_t version, std::string_view text) const {
  const std::string bytes = hex_decode(text);
  if (bytes.empty()) short_input();
  if (static_cast<uint8_t>(bytes[0]) != version) {
    throw errors::Error(fmt::format("Invalid message version {}",
                                    static_cast<unsigned>(static_cast<uint8_t>(bytes[0]))));
  }
  std::array<uint8_t, kNonceLen> nonce{};
  size_t start = 1;
  if (mode_ == Mode::kRandomised) {
    if (bytes.size() < 1 + kNonceLen) short_input();
    std::memcpy(nonce.data(), bytes.data() + 1, kNonceLen);
    start = 1 + kNonceLen;
  }
  const std::string_view sealed = std::string_view(bytes).substr(start);
  if (sealed.size() < kTagLen) throw errors::Error("Failed to decrypt ciphertext");
  Cipher cipher = open_cipher(key_, nonce.data(), version_aad(version));
  const size_t n = sealed.size() - kTagLen;
  std::string plaintext(n, '\0');
  if (cipher == nullptr ||
      gcry_cipher_set_decryption_tag(cipher.get(), sealed.data() + n, kTagLen) != 0 ||
      gcry_cipher_final(cipher.get()) != 0 ||
      gcry_cipher_decrypt(cipher.get(), plaintext.data(), n, sealed.data(), n) != 0) {
    throw errors::Error("Failed to decrypt ciphertext");
  }
  return plaintext;
}

}  // namespace quorva::keybroker
