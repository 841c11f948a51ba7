// AES keys and the modes CTR, CBC (PKCS #7 padding) and GCM (96-bit IV, 128-bit tag).
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <climits>

#include "isolate/ops/subtle_crypto/algorithms.h"
#include "base/encoding/base64url.h"

namespace quorva::isolate::subtle_crypto {

namespace {

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// The library takes an int length per call.
constexpr size_t kChunk = size_t{1} << 30;

void check_usages(const KeyUsages& usages) {
  if (!usages.all_in({KeyUsage::Encrypt, KeyUsage::Decrypt, KeyUsage::WrapKey,
                      KeyUsage::UnwrapKey})) {
    dom_error("SyntaxError", "invalid key_usages");
  }
}

bool valid_bits(uint64_t bits) { return bits == 128 || bits == 192 || bits == 256; }

std::string jwk_alg(AesAlgorithm mode, uint64_t bits) {
  switch (mode) {
    case AesAlgorithm::AesCtr:
      return fmt::format("A{}CTR", bits);
    case AesAlgorithm::AesCbc:
      return fmt::format("A{}CBC", bits);
    case AesAlgorithm::AesGcm:
      return fmt::format("A{}GCM", bits);
  }
  return {};
}

CryptoKey make_key(SecretBytes bytes, AesAlgorithm mode, bool extractable, KeyUsages usages) {
  const auto bits = static_cast<uint16_t>(bytes.bytes.size() * 8);
  return CryptoKey(KeyType::Secret, extractable,
                   AesMaterial{AesKey{std::move(bytes)}, AesKeyAlgorithm{mode, bits}},
                   std::move(usages));
}

void check_mode(const AesMaterial& key, AesAlgorithm mode) {
  if (key.algorithm.name != mode) dom_error("InvalidAccessError", "invalid algorithm for key");
}

const EVP_CIPHER* cipher(const AesMaterial& key, AesAlgorithm mode) {
  const size_t n = key.key.key.bytes.size();
  const int index = n == 16 ? 0 : n == 24 ? 1 : n == 32 ? 2 : -1;
  if (index < 0) internal_error(fmt::format("unexpected key length {}", n));
  switch (mode) {
    case AesAlgorithm::AesCtr:
      return index == 0 ? EVP_aes_128_ctr() : index == 1 ? EVP_aes_192_ctr() : EVP_aes_256_ctr();
    case AesAlgorithm::AesCbc:
      return index == 0 ? EVP_aes_128_cbc() : index == 1 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
    case AesAlgorithm::AesGcm:
      return index == 0 ? EVP_aes_128_gcm() : index == 1 ? EVP_aes_192_gcm() : EVP_aes_256_gcm();
  }
  internal_error("unknown AES mode");
}

CipherCtx new_ctx() {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) internal_error("failed to create a cipher context", true);
  return ctx;
}

// Runs `ctx` over `n` bytes from `in` to `out` (which may be the same), in chunks.
bool update(EVP_CIPHER_CTX* ctx, uint8_t* out, const uint8_t* in, size_t n, size_t* written) {
  *written = 0;
  for (size_t done = 0; done < n;) {
    const size_t part = std::min(kChunk, n - done);
    int len = 0;
    if (EVP_CipherUpdate(ctx, out + *written, &len, in + done, static_cast<int>(part)) != 1) {
      return false;
    }
    *written += static_cast<size_t>(len);
    done += part;
  }
  return true;
}

// Feeds the additional authenticated data of GCM.
bool add_aad(EVP_CIPHER_CTX* ctx, const std::optional<ByteString>& aad) {
  if (!aad) return true;
  for (size_t done = 0; done < aad->size();) {
    const size_t part = std::min(kChunk, aad->size() - done);
    int len = 0;
    if (EVP_CipherUpdate(ctx, nullptr, &len, aad->data() + done, static_cast<int>(part)) != 1) {
      return false;
    }
    done += part;
  }
  return true;
}

// CTR over `data[from, to)` from `block`, in place.
void ctr_run(const EVP_CIPHER* c, const AesMaterial& key, const uint8_t block[16], uint8_t* data,
             size_t n) {
  if (n == 0) return;
  CipherCtx ctx = new_ctx();
  size_t written = 0;
  if (EVP_EncryptInit_ex(ctx.get(), c, nullptr, key.key.key.bytes.data(), block) != 1 ||
      !update(ctx.get(), data, data, n, &written) || written != n) {
    internal_error("AES-CTR failed", true);
  }
}

}  // namespace

CryptoKey aes_import_key(ImportKeyInput input, AesAlgorithm mode, bool extractable,
                         KeyUsages usages) {
  check_usages(usages);
  if (auto* raw = std::get_if<RawInput>(&input)) {
    if (!valid_bits(uint64_t{8} * raw->bytes.size())) dom_error("DataError", "invalid key length");
    return make_key(SecretBytes(std::move(raw->bytes)), mode, extractable, std::move(usages));
  }
  auto* jwk = std::get_if<JsonWebKey>(&input);
  if (jwk == nullptr) dom_error("NotSupportedError", "unsupported import format");
  jwk->check_kty("oct");
  std::optional<ByteString> k = jwk->k ? encoding::base64url_decode_bytes(*jwk->k) : std::nullopt;
  if (!k) dom_error("DataError", "invalid key data");
  SecretBytes bytes(std::move(*k));
  const uint64_t bits = uint64_t{8} * bytes.bytes.size();
  if (!valid_bits(bits)) dom_error("DataError", "invalid key length");
  const std::string alg = jwk_alg(mode, bits);
  jwk->check_alg_oneof({alg});
  jwk->check_key_ops_and_use(usages, "enc");
  jwk->check_ext(extractable);
  return make_key(std::move(bytes), mode, extractable, std::move(usages));
}

CryptoKey aes_generate_key(uint16_t length, AesAlgorithm mode, bool extractable,
                           KeyUsages usages) {
  check_usages(usages);
  if (!valid_bits(length)) {
    dom_error("OperationError", "AES key length must be 128, 192, or 256 bits");
  }
  return make_key(SecretBytes(random_bytes(length / 8)), mode, extractable, std::move(usages));
}

KeyData aes_export_key(const AesMaterial& key, KeyFormat format) {
  return export_secret_key(key.key.key, format, jwk_alg(key.algorithm.name, key.algorithm.length));
}

uint32_t aes_get_key_length(const AesKeyAlgorithm& params) {
  if (!valid_bits(params.length)) {
    dom_error("OperationError", "AES key length must be 128, 192, or 256 bits");
  }
  return params.length;
}

ByteString aes_encrypt_cbc(const AesMaterial& key, const AesCbcParams& p, ByteString data) {
  check_mode(key, AesAlgorithm::AesCbc);
  if (p.iv.size() != 16) dom_error("OperationError", "iv must be 16 bytes");
  const EVP_CIPHER* c = cipher(key, AesAlgorithm::AesCbc);
  CipherCtx ctx = new_ctx();
  ByteString out(data.size() + 16);
  size_t written = 0;
  int tail = 0;
  if (EVP_EncryptInit_ex(ctx.get(), c, nullptr, key.key.key.bytes.data(), p.iv.data()) != 1 ||
      !update(ctx.get(), out.data(), data.data(), data.size(), &written) ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &tail) != 1) {
    internal_error("AES-CBC encryption failed", true);
  }
  out.resize(written + static_cast<size_t>(tail));
  return out;
}

ByteString aes_decrypt_cbc(const AesMaterial& key, const AesCbcParams& p, ByteString data) {
  check_mode(key, AesAlgorithm::AesCbc);
  if (p.iv.size() != 16) dom_error("OperationError", "iv must be 16 bytes");
  const EVP_CIPHER* c = cipher(key, AesAlgorithm::AesCbc);
  if (data.empty() || data.size() % 16 != 0) dom_error("OperationError", "invalid ciphertext");
  CipherCtx ctx = new_ctx();
  ByteString out(data.size() + 16);
  size_t written = 0;
  int tail = 0;
  if (EVP_DecryptInit_ex(ctx.get(), c, nullptr, key.key.key.bytes.data(), p.iv.data()) != 1) {
    internal_error("AES-CBC decryption failed", true);
  }
  if (!update(ctx.get(), out.data(), data.data(), data.size(), &written) ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &tail) != 1) {
    ERR_clear_error();
    dom_error("OperationError", "invalid ciphertext");
  }
  out.resize(written + static_cast<size_t>(tail));
  return out;
}

ByteString aes_encrypt_gcm(const AesMaterial& key, const AesGcmParams& p, ByteString data) {
  check_mode(key, AesAlgorithm::AesGcm);
  const EVP_CIPHER* c = cipher(key, AesAlgorithm::AesGcm);
  if (p.tag_length && *p.tag_length != 128) {
    dom_error("NotSupportedError", "tag length must be 128 bits");
  }
  if (p.iv.size() != 12) dom_error("NotSupportedError", "AES-GCM IV must be 96 bits");
  CipherCtx ctx = new_ctx();
  if (EVP_EncryptInit_ex(ctx.get(), c, nullptr, key.key.key.bytes.data(), p.iv.data()) != 1) {
    internal_error("invalid AES-GCM key", true);
  }
  const size_t n = data.size();
  data.resize(n + 16);
  size_t written = 0;
  int len = 0;
  if (!add_aad(ctx.get(), p.additional_data) ||
      !update(ctx.get(), data.data(), data.data(), n, &written) || written != n ||
      EVP_EncryptFinal_ex(ctx.get(), data.data() + n, &len) != 1 || len != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, data.data() + n) != 1) {
    internal_error("AES-GCM encryption failed", true);
  }
  return data;
}

ByteString aes_decrypt_gcm(const AesMaterial& key, const AesGcmParams& p, ByteString data) {
  check_mode(key, AesAlgorithm::AesGcm);
  const EVP_CIPHER* c = cipher(key, AesAlgorithm::AesGcm);
  if (p.tag_length && *p.tag_length != 128) {
    dom_error("NotSupportedError", "tag length must be 128 bits");
  }
  if (data.size() < 16) dom_error("OperationError", "The provided data is too small.");
  if (p.iv.size() != 12) dom_error("NotSupportedError", "AES-GCM IV must be 96 bits");
  CipherCtx ctx = new_ctx();
  if (EVP_DecryptInit_ex(ctx.get(), c, nullptr, key.key.key.bytes.data(), p.iv.data()) != 1) {
    internal_error("invalid AES-GCM key", true);
  }
  const size_t n = data.size() - 16;
  uint8_t tag[16];
  std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(n), 16, tag);
  size_t written = 0;
  int len = 0;
  const bool ok =
      add_aad(ctx.get(), p.additional_data) &&
      update(ctx.get(), data.data(), data.data(), n, &written) && written == n &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), data.data() + n, &len) == 1;
  if (!ok) {
    // Nothing of an unauthenticated plaintext leaves.
    OPENSSL_cleanse(data.data(), data.size());
    ERR_clear_error();
    dom_error("OperationError", "Decryption failed");
  }
  data.resize(n);
  return data;
}

ByteString aes_crypt_ctr(const AesMaterial& key, const AesCtrParams& p, ByteString data) {
  check_mode(key, AesAlgorithm::AesCtr);
  if (p.counter.size() != 16) dom_error("OperationError", "counter must be 16 bytes");
  if (p.length == 0 || p.length > 128) dom_error("OperationError", "invalid counter length");
  if (p.length < 64 && data.size() > (uint64_t{16} << p.length)) {
    dom_error("OperationError", "too much data for counter length");
  }
  const EVP_CIPHER* c = cipher(key, AesAlgorithm::AesCtr);
  using u128 = unsigned __int128;
  u128 block = 0;
  for (uint8_t b : p.counter) block = (block << 8) | b;
  if (p.length == 128) {
    ctr_run(c, key, p.counter.data(), data.data(), data.size());
    return data;
  }
  const u128 mask = (u128{1} << p.length) - 1;
  const u128 before_wrap = (u128{1} << p.length) - (block & mask);
  if (before_wrap <= u128{UINT64_MAX} && before_wrap * 16 < u128{data.size()}) {
    const auto first = static_cast<size_t>(before_wrap * 16);
    ctr_run(c, key, p.counter.data(), data.data(), first);
    u128 wrapped = block & ~mask;
    uint8_t next[16];
    for (int i = 15; i >= 0; --i) {
      next[i] = static_cast<uint8_t>(wrapped & 0xFF);
      wrapped >>= 8;
    }
    ctr_run(c, key, next, data.data() + first, data.size() - first);
  } else {
    ctr_run(c, key, p.counter.data(), data.data(), data.size());
  }
  return data;
}

}  // namespace quorva::isolate::subtle_crypto
