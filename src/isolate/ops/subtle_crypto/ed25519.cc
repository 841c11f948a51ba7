// Ed25519 (RFC 8032, pure): key import from "raw", "spki", "pkcs8" and "jwk" (RFC 8410, 8037),
// generation, export, signing and verification. The PKCS #8 envelope is read here (the library
// refuses the version 2 document of RFC 8410) and the key built from its seed.
#include <openssl/crypto.h>
#include <openssl/err.h>

#include "isolate/ops/subtle_crypto/algorithms.h"
#include "base/encoding/base64url.h"
#include "isolate/ops/subtle_crypto/der.h"

namespace quorva::isolate::subtle_crypto {

namespace {

constexpr uint8_t kIdEd25519[] = {0x2B, 0x65, 0x70};
constexpr OkpFamily kFamily{"Ed25519", kIdEd25519, true};

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

bool is_oid(std::span<const uint8_t> oid, std::span<const uint8_t> expected) {
  return std::equal(oid.begin(), oid.end(), expected.begin(), expected.end());
}

void check_usages(const KeyUsages& usages, bool private_key) {
  if (!usages.all_in({private_key ? KeyUsage::Sign : KeyUsage::Verify})) {
    dom_error("SyntaxError", "invalid key_usages");
  }
}

Pkey from_seed(std::span<const uint8_t> seed) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

std::array<uint8_t, 32> public_of(const EVP_PKEY* pkey) {
  std::array<uint8_t, 32> out{};
  size_t n = out.size();
  if (EVP_PKEY_get_raw_public_key(pkey, out.data(), &n) != 1 || n != out.size()) {
    internal_error("Ed25519 key without its public key", true);
  }
  return out;
}

SecretBytes seed_of(const EVP_PKEY* pkey) {
  SecretBytes seed(ByteString(32));
  size_t n = seed.bytes.size();
  if (EVP_PKEY_get_raw_private_key(pkey, seed.bytes.data(), &n) != 1 || n != 32) {
    internal_error("Ed25519 key without its seed", true);
  }
  return seed;
}

CryptoKey private_key(Pkey pkey, bool extractable, KeyUsages usages) {
  return CryptoKey(KeyType::Private, extractable, Ed25519PrivateMaterial{{std::move(pkey)}},
                   std::move(usages));
}
CryptoKey public_key(const std::array<uint8_t, 32>& bytes, bool extractable, KeyUsages usages) {
  return CryptoKey(KeyType::Public, extractable, Ed25519PublicMaterial{{bytes}},
                   std::move(usages));
}

std::array<uint8_t, 32> to_array(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 32> out{};
  std::copy_n(bytes.begin(), 32, out.begin());
  return out;
}

}  // namespace

CryptoKey ed25519_import_key(ImportKeyInput input, bool extractable, KeyUsages usages) {
  if (auto* raw = std::get_if<RawInput>(&input)) {
    check_usages(usages, false);
    if (raw->bytes.size() != 32) dom_error("DataError", "Ed25519 public key must be 256 bits");
    return public_key(to_array(raw->bytes), extractable, std::move(usages));
  }
  if (auto* spki = std::get_if<SpkiInput>(&input)) {
    check_usages(usages, false);
    auto info = der::parse_spki(spki->bytes);
    if (!info) dom_error("DataError", "invalid SubjectPublicKeyInfo document");
    if (!is_oid(info->algorithm.oid, kIdEd25519)) {
      dom_error("DataError", "SubjectPublicKeyInfo algorithm is not id-Ed25519");
    }
    if (info->algorithm.parameters) {
      dom_error("DataError", "SubjectPublicKeyInfo parameters must not be present");
    }
    if (info->unused_bits != 0 || info->public_key.size() != 32) {
      dom_error("DataError", "SubjectPublicKeyInfo public key has wrong length");
    }
    return public_key(to_array(info->public_key), extractable, std::move(usages));
  }
  if (auto* pkcs8 = std::get_if<Pkcs8Input>(&input)) {
    check_usages(usages, true);
    auto info = der::parse_pkcs8(pkcs8->bytes);
    std::optional<der::Tlv> seed;
    if (info && is_oid(info->algorithm.oid, kIdEd25519) && !info->algorithm.parameters) {
      der::Reader inner(info->private_key);
      seed = inner.next_if(der::kOctetString);
      if (!inner.done() || (seed && seed->content.size() != 32)) seed.reset();
    }
    Pkey key = seed ? from_seed(seed->content) : nullptr;
    // A version 2 document's public key must be the seed's.
    if (key && info->public_key &&
        !std::ranges::equal(*info->public_key, public_of(key.get()))) {
      key.reset();
    }
    if (!key) {
      ERR_clear_error();
      dom_error("DataError", "Invalid Ed25519 private key");
    }
    return private_key(std::move(key), extractable, std::move(usages));
  }
  const JsonWebKey& jwk = std::get<JsonWebKey>(input);
  const bool is_private = jwk.d.has_value();
  check_usages(usages, is_private);
  jwk.check_kty("OKP");
  if (!jwk.crv || *jwk.crv != "Ed25519") dom_error("DataError", "JWK \"crv\" must be \"Ed25519\"");
  jwk.check_alg_oneof({"Ed25519", "EdDSA"});
  jwk.check_key_ops_and_use(usages, "sig");
  jwk.check_ext(extractable);
  auto x = jwk.x ? encoding::base64url_decode_bytes(*jwk.x) : std::nullopt;
  if (!x || x->size() != 32) dom_error("DataError", "invalid key `x`");
  if (!is_private) return public_key(to_array(*x), extractable, std::move(usages));
  auto d = encoding::base64url_decode_bytes(*jwk.d);
  if (!d || d->size() != 32) dom_error("DataError", "invalid key `d`");
  SecretBytes seed(std::move(*d));
  Pkey key = from_seed(seed.bytes);
  if (!key) internal_error("failed to make an Ed25519 key", true);
  if (public_of(key.get()) != to_array(*x)) dom_error("DataError", "JWT `d` and `x` do not match");
  return private_key(std::move(key), extractable, std::move(usages));
}

CryptoKeyPair ed25519_generate_keypair(bool extractable, KeyUsages usages) {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) internal_error("failed to generate ed25519 keypair", true);
  if (!usages.all_in({KeyUsage::Sign, KeyUsage::Verify})) {
    dom_error("SyntaxError", "invalid key_usages");
  }
  const auto pub = public_of(key.get());
  return CryptoKeyPair{private_key(std::move(key), extractable, usages.only({KeyUsage::Sign})),
                       public_key(pub, true, usages.only({KeyUsage::Verify}))};
}

KeyData ed25519_export_private(const Ed25519PrivateMaterial& key, KeyFormat format) {
  return okp_export_private(kFamily, key.key.pkey.get(), seed_of, public_of, format);
}

KeyData ed25519_export_public(const Ed25519PublicMaterial& key, KeyFormat format) {
  return okp_export_public(kFamily, key.key.bytes, format);
}

ByteString ed25519_sign(const Ed25519PrivateMaterial& key, const ByteString& data) {
  MdCtx ctx(EVP_MD_CTX_new());
  ByteString out(64);
  size_t n = out.size();
  if (!ctx ||
      EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.key.pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), out.data(), &n, data.data(), data.size()) != 1 || n != 64) {
    internal_error("Ed25519 signing failed", true);
  }
  return out;
}

bool ed25519_verify(const Ed25519PublicMaterial& key, const ByteString& data,
                    const ByteString& signature) {
  if (signature.size() != 64) return false;
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.bytes.data(),
                                        key.key.bytes.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  const bool ok = pkey && ctx &&
                  EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(),
                                   data.size()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace quorva::isolate::subtle_crypto
