#pragma once
// Keys made for a test and tokens signed with them through OpenSSL, with the public halves as
// JSON Web Keys: the validator is checked against signatures it did not make.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "base/encoding/base64url.h"
#include "base/json/json.h"
#include "base/jwt/jwt.h"

namespace quorva::authentication::testing {

class SigningKey {
 public:
  // "RS256" (RSA 2048), "ES256" (P-256) or "EdDSA" (Ed25519).
  explicit SigningKey(std::string alg, std::string kid)
      : alg_(std::move(alg)), kid_(std::move(kid)) {
    EVP_PKEY* key = nullptr;
    if (alg_ == "RS256") {
      key = EVP_RSA_gen(2048);
    } else if (alg_ == "ES256") {
      key = EVP_EC_gen("P-256");
    } else {
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    }
    if (key == nullptr) throw std::runtime_error("keygen failed");
    key_.reset(key, [](EVP_PKEY* k) { EVP_PKEY_free(k); });
  }

  json::Value jwk() const {
    json::Object o;
    if (alg_ == "RS256") {
      o.push_back("kty", json::Value("RSA"));
      o.push_back("n", json::Value(bn_param(OSSL_PKEY_PARAM_RSA_N, 0)));
      o.push_back("e", json::Value(bn_param(OSSL_PKEY_PARAM_RSA_E, 0)));
    } else if (alg_ == "ES256") {
      o.push_back("kty", json::Value("EC"));
      o.push_back("crv", json::Value("P-256"));
      o.push_back("x", json::Value(bn_param(OSSL_PKEY_PARAM_EC_PUB_X, 32)));
      o.push_back("y", json::Value(bn_param(OSSL_PKEY_PARAM_EC_PUB_Y, 32)));
    } else {
      unsigned char raw[32];
      size_t len = sizeof raw;
      EVP_PKEY_get_raw_public_key(key_.get(), raw, &len);
      o.push_back("kty", json::Value("OKP"));
      o.push_back("crv", json::Value("Ed25519"));
      o.push_back(
          "x", json::Value(encoding::base64url_encode(std::string(reinterpret_cast<char*>(raw), len))));
    }
    o.push_back("kid", json::Value(kid_));
    o.push_back("use", json::Value("sig"));
    return json::Value(std::move(o));
  }

  // A compact JWS of `payload`, its header naming `alg_` (or `header_alg`) and the kid (unless
  // `with_kid` is false).
  std::string sign(const json::Value& payload, bool with_kid = true,
                   std::optional<std::string> header_alg = std::nullopt) const {
    json::Object header;
    header.push_back("alg", json::Value(header_alg.value_or(alg_)));
    header.push_back("typ", json::Value("JWT"));
    if (with_kid) header.push_back("kid", json::Value(kid_));
    const std::string input =
        encoding::base64url_encode(json::to_string(json::Value(std::move(header)))) + "." +
        encoding::base64url_encode(json::to_string(payload));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const EVP_MD* md = alg_ == "EdDSA" ? nullptr : EVP_sha256();
    size_t len = 0;
    EVP_DigestSignInit(ctx, nullptr, md, nullptr, key_.get());
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                   input.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MD_CTX_free(ctx);
    sig.resize(len);
    if (alg_ == "ES256") sig = der_to_jose(sig);
    return input + "." + encoding::base64url_encode(sig);
  }

  const std::string& kid() const { return kid_; }

 private:
  std::string bn_param(const char* name, int pad) const {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key_.get(), name, &bn);
    const int n = pad > 0 ? pad : BN_num_bytes(bn);
    std::string out(static_cast<size_t>(n), '\0');
    BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), n);
    BN_free(bn);
    return encoding::base64url_encode(out);
  }

  static std::string der_to_jose(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    std::string out(64, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(out.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(out.data()) + 32, 32);
    ECDSA_SIG_free(sig);
    return out;
  }

  std::string alg_;
  std::string kid_;
  std::shared_ptr<EVP_PKEY> key_;
};

// {"keys": [...]}.
inline std::string key_set(std::initializer_list<const SigningKey*> keys) {
  json::Array a;
  for (const SigningKey* k : keys) a.push_back(k->jwk());
  json::Object o;
  o.push_back("keys", json::Value(std::move(a)));
  return json::to_string(json::Value(std::move(o)));
}

}  // namespace quorva::authentication::testing
