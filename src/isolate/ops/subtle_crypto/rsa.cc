// RSA keys: RSASSA-PKCS1-v1_5 and RSA-PSS signatures, RSA-OAEP encryption (RFC 8017), key import
// from "spki", "pkcs8" and "jwk", generation and export.
//
// Private-key operations refuse a modulus above the bound the library sets on public operations
// (16384 bits) before any work: signing needs no randomness and so runs in queries, where a
// single signature with a much larger imported key would hold the isolate for seconds to minutes.
#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "isolate/ops/subtle_crypto/algorithms.h"
#include "base/encoding/base64url.h"
#include "isolate/ops/subtle_crypto/der.h"
#include "isolate/ops/subtle_crypto/ossl.h"

namespace quorva::isolate::subtle_crypto {

namespace {

constexpr uint8_t kRsaEncryption[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
constexpr int kMaxModulusBits = 16384;

bool is_oid(std::span<const uint8_t> oid) {
  return std::equal(oid.begin(), oid.end(), std::begin(kRsaEncryption), std::end(kRsaEncryption));
}

bool signature_scheme(RsaAlgorithm name) { return name != RsaAlgorithm::RsaOaep; }

void check_usages(const KeyUsages& usages, RsaAlgorithm name, bool private_key) {
  const bool ok = signature_scheme(name)
                      ? usages.all_in({private_key ? KeyUsage::Sign : KeyUsage::Verify})
                  : private_key ? usages.all_in({KeyUsage::Decrypt, KeyUsage::UnwrapKey})
                                : usages.all_in({KeyUsage::Encrypt, KeyUsage::WrapKey});
  if (!ok) dom_error("SyntaxError", "invalid key_usages");
}

std::string_view jwk_alg(RsaAlgorithm name, CryptoHash hash) {
  static constexpr std::string_view table[3][4] = {
      {"RS1", "RS256", "RS384", "RS512"},
      {"PS1", "PS256", "PS384", "PS512"},
      {"RSA-OAEP", "RSA-OAEP-256", "RSA-OAEP-384", "RSA-OAEP-512"}};
  return table[static_cast<size_t>(name)][static_cast<size_t>(hash)];
}

Bn bn_param(const EVP_PKEY* pkey, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return Bn(bn);
}

ByteString bn_bytes(const BIGNUM* bn) {
  ByteString out(static_cast<size_t>(BN_num_bytes(bn)));
  if (!out.empty()) BN_bn2bin(bn, out.data());
  return out;
}

int modulus_bits(const EVP_PKEY* pkey) { return EVP_PKEY_get_bits(pkey); }

RsaHashedKeyGenParams key_info(RsaAlgorithm name, CryptoHash hash, const EVP_PKEY* pkey) {
  Bn e = bn_param(pkey, OSSL_PKEY_PARAM_RSA_E);
  if (!e) internal_error("RSA key without its exponent", true);
  return RsaHashedKeyGenParams{name, static_cast<uint32_t>(modulus_bits(pkey)), bn_bytes(e.get()),
                               hash};
}

CryptoKey make_key(bool private_key, Pkey pkey, RsaAlgorithm name, CryptoHash hash,
                   bool extractable, KeyUsages usages) {
  RsaHashedKeyGenParams info = key_info(name, hash, pkey.get());
  if (private_key) {
    return CryptoKey(KeyType::Private, extractable,
                     RsaPrivateMaterial{RsaPrivateKey{std::move(pkey)}, std::move(info)},
                     std::move(usages));
  }
  return CryptoKey(KeyType::Public, extractable,
                   RsaPublicMaterial{RsaPublicKey{std::move(pkey)}, std::move(info)},
                   std::move(usages));
}

Bn decode_number(const std::optional<std::string>& member) {
  if (!member) dom_error("DataError", "invalid RSA parameters");
  std::optional<ByteString> bytes = encoding::base64url_decode_bytes(*member);
  if (!bytes) dom_error("DataError", "invalid RSA parameters");
  Bn bn(BN_bin2bn(bytes->data(), static_cast<int>(bytes->size()), nullptr));
  if (!bn) internal_error("BN_bin2bn failed", true);
  return bn;
}

Pkey from_jwk(const JsonWebKey& jwk, bool private_key) {
  Bn n = decode_number(jwk.n);
  Bn e = decode_number(jwk.e);
  if (BN_is_zero(n.get()) || BN_is_zero(e.get())) dom_error("DataError", "invalid RSA parameters");
  std::unique_ptr<OSSL_PARAM_BLD, BldDeleter> bld(OSSL_PARAM_BLD_new());
  Bn d, p, q, dp, dq, qi;
  bool ok = bld && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) == 1;
  if (private_key) {
    d = decode_number(jwk.d);
    ok = ok && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) == 1;
    // Factors and CRT values count only as whole groups, and not at all beside "oth".
    if (!jwk.oth) {
      if (jwk.p && jwk.q) {
        p = decode_number(jwk.p);
        q = decode_number(jwk.q);
        ok = ok && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) == 1 &&
             OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) == 1;
        if (jwk.dp && jwk.dq && jwk.qi) {
          dp = decode_number(jwk.dp);
          dq = decode_number(jwk.dq);
          qi = decode_number(jwk.qi);
          ok = ok &&
               OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) == 1 &&
               OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) == 1 &&
               OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qi.get()) == 1;
        }
      }
    }
  }
  if (!ok) internal_error("failed to build RSA parameters", true);
  std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* out = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &out,
                        private_key ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    ERR_clear_error();
    dom_error("DataError", "invalid RSA parameters");
  }
  return Pkey(out);
}

const char* digest_name(CryptoHash hash) { return EVP_MD_get0_name(message_digest(hash)); }

int keygen_callback(EVP_PKEY_CTX* ctx) {
  const auto* run = static_cast<const RunControl*>(EVP_PKEY_CTX_get_app_data(ctx));
  return run != nullptr && run->is_terminated && run->is_terminated() ? 0 : 1;
}

// The padding and digest of one signature (or verification) context.
void set_signature_padding(EVP_PKEY_CTX* pctx, bool pss, uint32_t salt_length, CryptoHash hash) {
  bool ok;
  if (pss) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, message_digest(hash)) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, static_cast<int>(salt_length)) == 1;
  } else {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
  }
  if (!ok) internal_error("failed to set the RSA padding", true);
}

// The scheme check of signing and verification: the key's name must be the requested scheme.
void check_scheme(const RsaHashedKeyGenParams& info, bool pss) {
  const bool matches = (info.name == RsaAlgorithm::RsassaPkcs1v15 && !pss) ||
                       (info.name == RsaAlgorithm::RsaPss && pss);
  if (!matches) dom_error("InvalidAccessError", "invalid algorithm for key");
}

void check_salt(bool pss, uint32_t salt_length) {
  if (pss && salt_length >= (uint32_t{1} << 31)) dom_error("OperationError", "invalid saltLength");
}

void set_oaep(EVP_PKEY_CTX* ctx, const RsaOaepParams& p, CryptoHash hash) {
  const EVP_MD* md = message_digest(hash);
  if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx, md) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) != 1) {
    internal_error("failed to set the OAEP parameters", true);
  }
  if (p.label && !p.label->empty()) {
    auto* copy = static_cast<unsigned char*>(OPENSSL_memdup(p.label->data(), p.label->size()));
    if (copy == nullptr ||
        EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, copy, static_cast<int>(p.label->size())) != 1) {
      OPENSSL_free(copy);
      internal_error("failed to set the OAEP label", true);
    }
  }
}

// One OAEP encryption or decryption: `init` and `run` are the library's pair for the direction,
// `failure` the message of its OperationError.
ByteString oaep(EVP_PKEY* pkey, const RsaHashedKeyGenParams& algorithm, const RsaOaepParams& p,
                const ByteString& data, int (*init)(EVP_PKEY_CTX*),
                int (*run)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t),
                const char* failure) {
  if (algorithm.name != RsaAlgorithm::RsaOaep) {
    dom_error("InvalidAccessError", "invalid algorithm for key");
  }
  if (modulus_bits(pkey) > kMaxModulusBits) dom_error("OperationError", failure);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!ctx || init(ctx.get()) != 1) internal_error("failed to create an OAEP context", true);
  set_oaep(ctx.get(), p, algorithm.hash);
  size_t length = 0;
  ByteString out;
  if (run(ctx.get(), nullptr, &length, data.data(), data.size()) == 1) {
    out.assign(length, 0);
    if (run(ctx.get(), out.data(), &length, data.data(), data.size()) == 1) {
      out.resize(length);
      return out;
    }
  }
  ERR_clear_error();
  dom_error("OperationError", failure);
}

}  // namespace

CryptoKey rsa_import_key(ImportKeyInput input, RsaAlgorithm name, CryptoHash hash,
                         bool extractable, KeyUsages usages) {
  if (std::holds_alternative<RawInput>(input)) {
    dom_error("NotSupportedError", "unsupported import format");
  }
  if (auto* pkcs8 = std::get_if<Pkcs8Input>(&input)) {
    check_usages(usages, name, true);
    auto info = der::parse_pkcs8(pkcs8->bytes);
    if (!info) dom_error("DataError", "invalid RSA PrivateKeyInfo");
    if (!is_oid(info->algorithm.oid)) {
      dom_error("DataError", "PrivateKeyInfo algorithm is not rsaEncryption");
    }
    const unsigned char* p = info->private_key.data();
    EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p,
                                   static_cast<long>(info->private_key.size()));
    if (key == nullptr) {
      ERR_clear_error();
      dom_error("DataError", "invalid RSA PrivateKey");
    }
    return make_key(true, Pkey(key), name, hash, extractable, std::move(usages));
  }
  if (auto* spki = std::get_if<SpkiInput>(&input)) {
    check_usages(usages, name, false);
    auto info = der::parse_spki(spki->bytes);
    if (!info) dom_error("DataError", "invalid RSA SubjectPublicKeyInfo");
    if (!is_oid(info->algorithm.oid)) {
      dom_error("DataError", "SubjectPublicKeyInfo algorithm is not rsaEncryption");
    }
    const unsigned char* p = info->public_key.data();
    EVP_PKEY* key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p,
                                  static_cast<long>(info->public_key.size()));
    if (key == nullptr) {
      ERR_clear_error();
      dom_error("DataError", "invalid RSA SubjectPublicKey");
    }
    return make_key(false, Pkey(key), name, hash, extractable, std::move(usages));
  }
  const JsonWebKey& jwk = std::get<JsonWebKey>(input);
  const bool private_key = jwk.d.has_value();
  check_usages(usages, name, private_key);
  jwk.check_kty("RSA");
  jwk.check_key_ops_and_use(usages, signature_scheme(name) ? "sig" : "enc");
  jwk.check_ext(extractable);
  jwk.check_alg_oneof({jwk_alg(name, hash)});
  Pkey key = from_jwk(jwk, private_key);
  return make_key(private_key, std::move(key), name, hash, extractable, std::move(usages));
}

CryptoKeyPair rsa_generate_keypair(const RsaHashedKeyGenParams& params, bool extractable,
                                   KeyUsages usages, const RunControl& run) {
  const bool oaep = params.name == RsaAlgorithm::RsaOaep;
  const bool ok = oaep ? usages.all_in({KeyUsage::Encrypt, KeyUsage::Decrypt, KeyUsage::WrapKey,
                                        KeyUsage::UnwrapKey})
                       : usages.all_in({KeyUsage::Sign, KeyUsage::Verify});
  if (!ok) dom_error("SyntaxError", "invalid key_usages");
  KeyUsages private_usages = oaep ? usages.only({KeyUsage::Decrypt, KeyUsage::UnwrapKey})
                                  : usages.only({KeyUsage::Sign});
  KeyUsages public_usages = oaep ? usages.only({KeyUsage::Encrypt, KeyUsage::WrapKey})
                                 : usages.only({KeyUsage::Verify});
  if (params.modulus_length < 512 || params.modulus_length > 8192) {
    dom_error("OperationError", "unsupported RSA modulus length");
  }
  Bn e(BN_bin2bn(params.public_exponent.data(), static_cast<int>(params.public_exponent.size()),
                 nullptr));
  if (!e) dom_error("OperationError", "invalid RSA public exponent");
  // An even exponent never has an inverse: the generator would search for primes forever.
  if (!BN_is_odd(e.get())) dom_error("OperationError", "failed to generate RSA key");

  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* generated = nullptr;
  bool done = ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(params.modulus_length)) ==
                  1 &&
              EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) == 1;
  if (done) {
    EVP_PKEY_CTX_set_app_data(ctx.get(), const_cast<RunControl*>(&run));
    EVP_PKEY_CTX_set_cb(ctx.get(), keygen_callback);
    done = EVP_PKEY_generate(ctx.get(), &generated) == 1;
  }
  if (!done) {
    ERR_clear_error();
    if (run.is_terminated && run.is_terminated() && run.end_if_terminated) run.end_if_terminated();
    dom_error("OperationError", "failed to generate RSA key");
  }
  Pkey private_key(generated);
  // The public half alone: n and e copied into a key of its own.
  Bn n = bn_param(private_key.get(), OSSL_PKEY_PARAM_RSA_N);
  Bn pub_e = bn_param(private_key.get(), OSSL_PKEY_PARAM_RSA_E);
  JsonWebKey pub;
  pub.n = encoding::base64url_encode(bn_bytes(n.get()));
  pub.e = encoding::base64url_encode(bn_bytes(pub_e.get()));
  Pkey public_key = from_jwk(pub, false);
  CryptoKey priv(KeyType::Private, extractable,
                 RsaPrivateMaterial{RsaPrivateKey{std::move(private_key)}, params},
                 std::move(private_usages));
  CryptoKey publ(KeyType::Public, true,
                 RsaPublicMaterial{RsaPublicKey{std::move(public_key)}, params},
                 std::move(public_usages));
  return CryptoKeyPair{std::move(priv), std::move(publ)};
}

KeyData rsa_export_private(const RsaPrivateMaterial& key, KeyFormat format) {
  EVP_PKEY* pkey = key.key.pkey.get();
  switch (format) {
    case KeyFormat::Raw:
      dom_error("NotSupportedError", "invalid export format for RSA");
    case KeyFormat::Spki:
      dom_error("InvalidAccessError", "invalid export format for RSA private key");
    case KeyFormat::Pkcs8:
      return write_pkcs8(pkey, "RSA");
    case KeyFormat::Jwk:
      break;
  }
  JsonWebKey jwk;
  jwk.kty = "RSA";
  jwk.alg = std::string(jwk_alg(key.algorithm.name, key.algorithm.hash));
  auto put = [&](std::optional<std::string>& member, const char* name) {
    if (Bn bn = bn_param(pkey, name)) member = encoding::base64url_encode(bn_bytes(bn.get()));
  };
  put(jwk.n, OSSL_PKEY_PARAM_RSA_N);
  put(jwk.e, OSSL_PKEY_PARAM_RSA_E);
  put(jwk.d, OSSL_PKEY_PARAM_RSA_D);
  put(jwk.p, OSSL_PKEY_PARAM_RSA_FACTOR1);
  put(jwk.q, OSSL_PKEY_PARAM_RSA_FACTOR2);
  put(jwk.dp, OSSL_PKEY_PARAM_RSA_EXPONENT1);
  put(jwk.dq, OSSL_PKEY_PARAM_RSA_EXPONENT2);
  put(jwk.qi, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  return jwk;
}

KeyData rsa_export_public(const RsaPublicMaterial& key, KeyFormat format) {
  EVP_PKEY* pkey = key.key.pkey.get();
  switch (format) {
    case KeyFormat::Raw:
      dom_error("NotSupportedError", "invalid export format for RSA");
    case KeyFormat::Pkcs8:
      dom_error("InvalidAccessError", "invalid export format for RSA public key");
    case KeyFormat::Spki: {
      unsigned char* der = nullptr;
      const int n = i2d_PUBKEY(pkey, &der);
      if (n < 0) internal_error("failed to write the RSA SubjectPublicKeyInfo", true);
      ByteString out(der, der + n);
      OPENSSL_free(der);
      return out;
    }
    case KeyFormat::Jwk:
      break;
  }
  JsonWebKey jwk;
  jwk.kty = "RSA";
  jwk.alg = std::string(jwk_alg(key.algorithm.name, key.algorithm.hash));
  Bn n = bn_param(pkey, OSSL_PKEY_PARAM_RSA_N);
  Bn e = bn_param(pkey, OSSL_PKEY_PARAM_RSA_E);
  if (!n || !e) internal_error("RSA key without its modulus", true);
  jwk.n = encoding::base64url_encode(bn_bytes(n.get()));
  jwk.e = encoding::base64url_encode(bn_bytes(e.get()));
  return jwk;
}

ByteString rsa_sign(const RsaPrivateMaterial& key, bool pss, uint32_t salt_length,
                    const RunControl& run, const ByteString& data) {
  check_scheme(key.algorithm, pss);
  if (pss) {
    run.require_crypto_rng();
    check_salt(pss, salt_length);
  }
  if (modulus_bits(key.key.pkey.get()) > kMaxModulusBits) {
    dom_error("OperationError", "RSA signing failed");
  }
  MdCtx ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), &pctx, digest_name(key.algorithm.hash), nullptr,
                                    nullptr, key.key.pkey.get(), nullptr) != 1) {
    internal_error("failed to create an RSA signing context", true);
  }
  set_signature_padding(pctx, pss, salt_length, key.algorithm.hash);
  size_t length = 0;
  ByteString out;
  if (EVP_DigestSign(ctx.get(), nullptr, &length, data.data(), data.size()) == 1) {
    out.assign(length, 0);
    if (EVP_DigestSign(ctx.get(), out.data(), &length, data.data(), data.size()) == 1) {
      out.resize(length);
      return out;
    }
  }
  ERR_clear_error();
  dom_error("OperationError", "RSA signing failed");
}

bool rsa_verify(const RsaPublicMaterial& key, bool pss, uint32_t salt_length,
                const ByteString& data, const ByteString& signature) {
  check_scheme(key.algorithm, pss);
  check_salt(pss, salt_length);
  if (modulus_bits(key.key.pkey.get()) > kMaxModulusBits) {
    dom_error("OperationError", "RSA verification failed");
  }
  MdCtx ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), &pctx, digest_name(key.algorithm.hash), nullptr,
                                      nullptr, key.key.pkey.get(), nullptr) != 1) {
    internal_error("failed to create an RSA verification context", true);
  }
  set_signature_padding(pctx, pss, salt_length, key.algorithm.hash);
  const int r = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(),
                                 data.size());
  ERR_clear_error();
  if (r == 1) return true;
  if (r == 0) return false;
  dom_error("OperationError", "RSA verification failed");
}

ByteString rsa_encrypt_oaep(const RsaPublicMaterial& key, const RsaOaepParams& p,
                            const ByteString& data) {
  return oaep(key.key.pkey.get(), key.algorithm, p, data, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt,
              "OAEP encryption failed");
}

ByteString rsa_decrypt_oaep(const RsaPrivateMaterial& key, const RsaOaepParams& p,
                            const ByteString& data) {
  return oaep(key.key.pkey.get(), key.algorithm, p, data, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt,
              "OAEP decryption failed");
}

}  // namespace quorva::isolate::subtle_crypto
