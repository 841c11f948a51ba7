// HMAC keys (RFC 2104 over SHA-1 and SHA-2): import, generation, export, sign and verify.
#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include "isolate/ops/subtle_crypto/algorithms.h"
#include "base/encoding/base64url.h"

namespace quorva::isolate::subtle_crypto {

namespace {

const char* digest_name(CryptoHash hash) {
  switch (hash) {
    case CryptoHash::Sha1:
      return "SHA1";
    case CryptoHash::Sha256:
      return "SHA256";
    case CryptoHash::Sha384:
      return "SHA384";
    case CryptoHash::Sha512:
      return "SHA512";
  }
  return "SHA256";
}

std::string_view jwk_alg(CryptoHash hash) {
  switch (hash) {
    case CryptoHash::Sha1:
      return "HS1";
    case CryptoHash::Sha256:
      return "HS256";
    case CryptoHash::Sha384:
      return "HS384";
    case CryptoHash::Sha512:
      return "HS512";
  }
  return "HS256";
}

EVP_MAC* hmac_algorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) internal_error("Unable to create HmacContext", true);
  return mac;
}

void check_usages(const KeyUsages& usages) {
  if (!usages.all_in({KeyUsage::Sign, KeyUsage::Verify})) {
    dom_error("SyntaxError", "invalid key_usages");
  }
}

// The length rule of generation and of deriveKey: the hash's block size by default.
uint32_t generated_length(const HmacImportParams& params) {
  if (!params.length) {
    return params.hash == CryptoHash::Sha384 || params.hash == CryptoHash::Sha512 ? 1024 : 512;
  }
  if (*params.length == 0) type_error("length must not be zero");
  if (*params.length % 8 != 0) type_error("length must be a multiple of 8");
  return *params.length;
}

CryptoKey make_key(SecretBytes bytes, CryptoHash hash, uint32_t length, bool extractable,
                   KeyUsages usages) {
  MacCtx ctx(EVP_MAC_CTX_new(hmac_algorithm()));
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest_name(hash)),
                                       0),
      OSSL_PARAM_construct_end()};
  if (!ctx || EVP_MAC_init(ctx.get(), bytes.bytes.data(), bytes.bytes.size(), params) != 1) {
    internal_error("Unable to create HmacContext", true);
  }
  return CryptoKey(KeyType::Secret, extractable,
                   HmacMaterial{HmacKey{std::move(bytes), std::move(ctx)},
                                HmacKeyAlgorithm{hash, length}},
                   std::move(usages));
}

ByteString mac(const HmacMaterial& key, const ByteString& data) {
  MacCtx ctx(EVP_MAC_CTX_dup(key.key.prepared.get()));
  ByteString out(EVP_MAX_MD_SIZE);
  size_t written = 0;
  if (!ctx || EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &written, out.size()) != 1) {
    internal_error("HMAC failed", true);
  }
  out.resize(written);
  return out;
}

}  // namespace

CryptoKey hmac_import_key(ImportKeyInput input, const HmacImportParams& params, bool extractable,
                          KeyUsages usages) {
  check_usages(usages);
  SecretBytes bytes;
  if (auto* raw = std::get_if<RawInput>(&input)) {
    bytes = SecretBytes(std::move(raw->bytes));
  } else if (auto* jwk = std::get_if<JsonWebKey>(&input)) {
    jwk->check_kty("oct");
    std::optional<ByteString> k = jwk->k ? encoding::base64url_decode_bytes(*jwk->k) : std::nullopt;
    if (!k) dom_error("DataError", "invalid key data");
    bytes = SecretBytes(std::move(*k));
    jwk->check_alg_oneof({jwk_alg(params.hash)});
    jwk->check_key_ops_and_use(usages, "sig");
    jwk->check_ext(extractable);
  } else {
    dom_error("NotSupportedError", "unsupported import format");
  }
  const uint64_t bits = uint64_t{8} * bytes.bytes.size();
  if (bits == 0) dom_error("DataError", "provided HMAC key is empty");
  uint32_t length = static_cast<uint32_t>(bits);
  if (params.length) {
    const uint64_t wanted = *params.length;
    if (wanted == 0) type_error("length must not be zero");
    if (wanted % 8 != 0) type_error("length must be a multiple of 8");
    if (bits < wanted) dom_error("DataError", "provided HMAC key is shorter than requested length");
    if (bits >= wanted + 8) {
      dom_error("DataError", "provided HMAC key is longer than requested length");
    }
    length = *params.length;
  }
  return make_key(std::move(bytes), params.hash, length, extractable, std::move(usages));
}

CryptoKey hmac_generate_key(const HmacImportParams& params, bool extractable, KeyUsages usages) {
  check_usages(usages);
  const uint32_t length = generated_length(params);
  SecretBytes bytes(random_bytes(length / 8));
  return make_key(std::move(bytes), params.hash, length, extractable, std::move(usages));
}

uint32_t hmac_get_key_length(const HmacImportParams& params) { return generated_length(params); }

KeyData hmac_export_key(const HmacMaterial& key, KeyFormat format) {
  return export_secret_key(key.key.key, format, std::string(jwk_alg(key.algorithm.hash)));
}

ByteString hmac_sign(const HmacMaterial& key, const ByteString& data) { return mac(key, data); }

bool hmac_verify(const HmacMaterial& key, const ByteString& data, const ByteString& signature) {
  const ByteString expected = mac(key, data);
  return expected.size() == signature.size() &&
         CRYPTO_memcmp(expected.data(), signature.data(), expected.size()) == 0;
}

}  // namespace quorva::isolate::subtle_crypto
