// HKDF (RFC 5869): the base secret's import and the derivation of bits.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>

#include "isolate/ops/subtle_crypto/algorithms.h"

namespace quorva::isolate::subtle_crypto {

namespace {

ByteString raw_secret(ImportKeyInput& input, const KeyUsages& usages, bool extractable,
                      std::string_view family) {
  auto* raw = std::get_if<RawInput>(&input);
  if (raw == nullptr) dom_error("NotSupportedError", "unsupported input format");
  if (!usages.all_in({KeyUsage::DeriveKey, KeyUsage::DeriveBits})) {
    dom_error("SyntaxError", "invalid key_usages");
  }
  if (extractable) dom_error("SyntaxError", std::string(family) + " keys cannot be extractable");
  return std::move(raw->bytes);
}

}  // namespace

CryptoKey hkdf_import_key(ImportKeyInput input, bool extractable, KeyUsages usages) {
  ByteString secret = raw_secret(input, usages, extractable, "HKDF");
  return CryptoKey(KeyType::Secret, false, HkdfMaterial{SecretBytes(std::move(secret))},
                   std::move(usages));
}

CryptoKey pbkdf2_import_key(ImportKeyInput input, bool extractable, KeyUsages usages) {
  ByteString secret = raw_secret(input, usages, extractable, "PBKDF2");
  return CryptoKey(KeyType::Secret, false, Pbkdf2Material{SecretBytes(std::move(secret))},
                   std::move(usages));
}

ByteString hkdf_derive_bits(const HkdfParams& params, const CryptoKey& base,
                            std::optional<uint64_t> length) {
  if (!length) dom_error("OperationError", "length cannot be null");
  if (*length % 8 != 0) dom_error("OperationError", "length must be a multiple of 8");
  const auto* material = base.as<HkdfMaterial>();
  if (material == nullptr) dom_error("InvalidAccessError", "Key algorithm mismatch");
  const EVP_MD* md = message_digest(params.hash);
  const uint64_t bytes = *length / 8;
  if (bytes > 255 * static_cast<uint64_t>(EVP_MD_get_size(md))) {
    dom_error("OperationError", "requested length exceeds the maximum for HKDF");
  }
  ByteString out(bytes);
  if (bytes == 0) return out;
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf == nullptr ? nullptr : EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  // OSSL_PARAM wants non-const pointers (nothing is written through them), and refuses a null
  // one, which an empty vector may give: empty members point at a byte of their own.
  static uint8_t empty = 0;
  const auto pointer = [](const ByteString& b) {
    return b.empty() ? &empty : const_cast<uint8_t*>(b.data());
  };
  uint8_t* key = pointer(material->secret.bytes);
  uint8_t* salt = pointer(params.salt);
  uint8_t* info = pointer(params.info);
  OSSL_PARAM list[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(md)), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, key, material->secret.bytes.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt, params.salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, params.info.size()),
      OSSL_PARAM_construct_end()};
  const bool ok = ctx != nullptr && EVP_KDF_derive(ctx, out.data(), out.size(), list) == 1;
  EVP_KDF_CTX_free(ctx);
  if (!ok) {
    ERR_clear_error();
    dom_error("OperationError", "HKDF derivation failed");
  }
  return out;
}

}  // namespace quorva::isolate::subtle_crypto
