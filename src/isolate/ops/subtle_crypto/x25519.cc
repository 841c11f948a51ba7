// X25519 keys (RFC 7748): import from "raw", "spki", "pkcs8" and "jwk" (RFC 8410, 8037),
// generation and export. Deriving with them is refused by the ops.
#include <openssl/crypto.h>
#include <openssl/err.h>

#include "isolate/ops/subtle_crypto/algorithms.h"
#include "base/encoding/base64url.h"
#include "isolate/ops/subtle_crypto/der.h"

namespace quorva::isolate::subtle_crypto {

namespace {

constexpr uint8_t kIdX25519[] = {0x2B, 0x65, 0x6E};
constexpr OkpFamily kFamily{"X25519", kIdX25519, false};

bool is_oid(std::span<const uint8_t> oid) {
  return std::equal(oid.begin(), oid.end(), std::begin(kIdX25519), std::end(kIdX25519));
}

void check_usages(const KeyUsages& usages, bool private_key) {
  const bool ok = private_key ? usages.all_in({KeyUsage::DeriveKey, KeyUsage::DeriveBits})
                              : usages.empty();
  if (!ok) dom_error("SyntaxError", "invalid key_usages");
}

Pkey from_private(std::span<const uint8_t> bytes) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes.data(), bytes.size()));
}

std::array<uint8_t, 32> public_of(const EVP_PKEY* pkey) {
  std::array<uint8_t, 32> out{};
  size_t n = out.size();
  if (EVP_PKEY_get_raw_public_key(pkey, out.data(), &n) != 1 || n != out.size()) {
    internal_error("X25519 key without its public key", true);
  }
  return out;
}

SecretBytes private_of(const EVP_PKEY* pkey) {
  SecretBytes out(ByteString(32));
  size_t n = out.bytes.size();
  if (EVP_PKEY_get_raw_private_key(pkey, out.bytes.data(), &n) != 1 || n != 32) {
    internal_error("X25519 key without its private bytes", true);
  }
  return out;
}

CryptoKey private_key(Pkey pkey, bool extractable, KeyUsages usages) {
  return CryptoKey(KeyType::Private, extractable, X25519PrivateMaterial{{std::move(pkey)}},
                   std::move(usages));
}
CryptoKey public_key(std::span<const uint8_t> bytes, bool extractable) {
  std::array<uint8_t, 32> key{};
  std::copy_n(bytes.begin(), 32, key.begin());
  return CryptoKey(KeyType::Public, extractable, X25519PublicMaterial{{key}}, KeyUsages());
}

}  // namespace

CryptoKey x25519_import_key(ImportKeyInput input, bool extractable, KeyUsages usages) {
  if (auto* raw = std::get_if<RawInput>(&input)) {
    check_usages(usages, false);
    if (raw->bytes.size() != 32) dom_error("DataError", "X25519 public key must be 256 bits");
    return public_key(raw->bytes, extractable);
  }
  if (auto* spki = std::get_if<SpkiInput>(&input)) {
    check_usages(usages, false);
    auto info = der::parse_spki(spki->bytes);
    if (!info) dom_error("DataError", "invalid SubjectPublicKeyInfo document");
    if (!is_oid(info->algorithm.oid)) {
      dom_error("DataError", "SubjectPublicKeyInfo algorithm is not id-X25519");
    }
    if (info->algorithm.parameters) {
      dom_error("DataError", "SubjectPublicKeyInfo parameters must not be present");
    }
    if (info->unused_bits != 0 || info->public_key.size() != 32) {
      dom_error("DataError", "SubjectPublicKeyInfo public key has wrong length");
    }
    return public_key(info->public_key, extractable);
  }
  if (auto* pkcs8 = std::get_if<Pkcs8Input>(&input)) {
    check_usages(usages, true);
    auto info = der::parse_pkcs8(pkcs8->bytes);
    if (!info) dom_error("DataError", "invalid X25519 PrivateKeyInfo");
    if (!is_oid(info->algorithm.oid)) {
      dom_error("DataError", "PrivateKeyInfo algorithm is not id-X25519");
    }
    if (info->algorithm.parameters) {
      dom_error("DataError", "PrivateKeyInfo parameters must not be present");
    }
    der::Reader inner(info->private_key);
    auto octets = inner.next_if(der::kOctetString);
    Pkey key = octets && inner.done() && octets->content.size() == 32
                   ? from_private(octets->content)
                   : nullptr;
    if (!key) {
      ERR_clear_error();
      dom_error("DataError", "invalid X25519 private key");
    }
    return private_key(std::move(key), extractable, std::move(usages));
  }
  const JsonWebKey& jwk = std::get<JsonWebKey>(input);
  const bool is_private = jwk.d.has_value();
  check_usages(usages, is_private);
  jwk.check_kty("OKP");
  if (!jwk.crv || *jwk.crv != "X25519") dom_error("DataError", "JWK \"crv\" must be \"X25519\"");
  jwk.check_key_ops_and_use(usages, "enc");
  jwk.check_ext(extractable);
  auto x = jwk.x ? encoding::base64url_decode_bytes(*jwk.x) : std::nullopt;
  if (!x || x->size() != 32) dom_error("DataError", "invalid key `x`");
  if (!is_private) return public_key(*x, extractable);
  auto d = encoding::base64url_decode_bytes(*jwk.d);
  SecretBytes bytes(d ? std::move(*d) : ByteString());
  Pkey key = bytes.bytes.size() == 32 ? from_private(bytes.bytes) : nullptr;
  if (!key) {
    ERR_clear_error();
    dom_error("DataError", "invalid key `d`");
  }
  const auto pub = public_of(key.get());
  if (!std::equal(pub.begin(), pub.end(), x->begin(), x->end())) {
    dom_error("DataError", "JWT `d` and `x` do not match");
  }
  return private_key(std::move(key), extractable, std::move(usages));
}

CryptoKeyPair x25519_generate_keypair(bool extractable, KeyUsages usages) {
  if (!usages.all_in({KeyUsage::DeriveKey, KeyUsage::DeriveBits})) {
    dom_error("SyntaxError", "invalid key_usages");
  }
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  if (!key) internal_error("failed to generate an X25519 key", true);
  const auto pub = public_of(key.get());
  return CryptoKeyPair{private_key(std::move(key), extractable, std::move(usages)),
                       public_key(pub, true)};
}

KeyData x25519_export_private(const X25519PrivateMaterial& key, KeyFormat format) {
  return okp_export_private(kFamily, key.key.pkey.get(), private_of, public_of, format);
}

KeyData x25519_export_public(const X25519PublicMaterial& key, KeyFormat format) {
  return okp_export_public(kFamily, key.key.bytes, format);
}

}  // namespace quorva::isolate::subtle_crypto
