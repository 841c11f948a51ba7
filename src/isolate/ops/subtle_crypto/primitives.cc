// The digests and the random generator the families share.
#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "isolate/ops/subtle_crypto/algorithms.h"
#include "base/encoding/base64url.h"
#include "isolate/ops/subtle_crypto/der.h"
#include "isolate/ops/subtle_crypto/ossl.h"

namespace quorva::isolate::subtle_crypto {

const EVP_MD* message_digest(CryptoHash hash) {
  switch (hash) {
    case CryptoHash::Sha1:
      return EVP_sha1();
    case CryptoHash::Sha256:
      return EVP_sha256();
    case CryptoHash::Sha384:
      return EVP_sha384();
    case CryptoHash::Sha512:
      return EVP_sha512();
  }
  internal_error("unknown hash");
}

ByteString random_bytes(size_t n) {
  ByteString out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    internal_error("the random generator failed", true);
  }
  return out;
}

KeyData export_secret_key(const SecretBytes& key, KeyFormat format, std::string alg) {
  switch (format) {
    case KeyFormat::Raw:
      return key.bytes;
    case KeyFormat::Jwk: {
      JsonWebKey jwk;
      jwk.kty = "oct";
      jwk.alg = std::move(alg);
      jwk.k = encoding::base64url_encode(key.bytes);
      return jwk;
    }
    case KeyFormat::Pkcs8:
    case KeyFormat::Spki:
      break;
  }
  dom_error("NotSupportedError", "unsupported export format");
}

KeyData okp_export_private(const OkpFamily& family, const EVP_PKEY* pkey,
                           SecretBytes (*private_of)(const EVP_PKEY*),
                           std::array<uint8_t, 32> (*public_of)(const EVP_PKEY*), KeyFormat format) {
  switch (format) {
    case KeyFormat::Raw:
    case KeyFormat::Spki:
      dom_error("InvalidAccessError",
                fmt::format("invalid export format for {} private key", family.name));
    case KeyFormat::Pkcs8: {
      SecretBytes bytes = private_of(pkey);
      SecretBytes inner(der::tlv(der::kOctetString, bytes.bytes));
      return der::pkcs8(family.oid, inner.bytes);
    }
    case KeyFormat::Jwk:
      break;
  }
  SecretBytes bytes = private_of(pkey);
  JsonWebKey jwk;
  jwk.kty = "OKP";
  if (family.with_alg) jwk.alg = std::string(family.name);
  jwk.crv = std::string(family.name);
  jwk.x = encoding::base64url_encode(public_of(pkey));
  jwk.d = encoding::base64url_encode(bytes.bytes);
  return jwk;
}

KeyData okp_export_public(const OkpFamily& family, const std::array<uint8_t, 32>& key,
                          KeyFormat format) {
  switch (format) {
    case KeyFormat::Pkcs8:
      dom_error("InvalidAccessError",
                fmt::format("invalid export format for {} public key", family.name));
    case KeyFormat::Raw:
      return ByteString(key.begin(), key.end());
    case KeyFormat::Spki:
      return der::spki(family.oid, key);
    case KeyFormat::Jwk:
      break;
  }
  JsonWebKey jwk;
  jwk.kty = "OKP";
  if (family.with_alg) jwk.alg = std::string(family.name);
  jwk.crv = std::string(family.name);
  jwk.x = encoding::base64url_encode(key);
  return jwk;
}

ByteString write_pkcs8(EVP_PKEY* pkey, std::string_view family) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(pkey);
  unsigned char* der = nullptr;
  const int n = info == nullptr ? -1 : i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (n < 0) internal_error(fmt::format("failed to write the {} PrivateKeyInfo", family), true);
  ByteString out(der, der + n);
  OPENSSL_clear_free(der, static_cast<size_t>(n));
  return out;
}

}  // namespace quorva::isolate::subtle_crypto
