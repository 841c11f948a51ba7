#include "base/jwt/jwt.h"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "base/encoding/base64url.h"
#include "base/error/error.h"

namespace quorva::jwt {
namespace {

// RSA keys below this size are refused: they are no longer safe for signatures.
constexpr int kMinRsaBits = 2048;

[[noreturn]] void fail(std::string message) { throw errors::Error(std::move(message)); }

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

std::shared_ptr<EVP_PKEY> wrap(EVP_PKEY* key) {
  return std::shared_ptr<EVP_PKEY>(key, [](EVP_PKEY* k) { EVP_PKEY_free(k); });
}

const std::string& string_member(const json::Value& jwk, std::string_view name) {
  const json::Value* v = jwk.find(name);
  if (v == nullptr || !v->is_string()) fail(fmt::format("JWK member \"{}\" missing", name));
  return v->as_string();
}

std::string b64_member(const json::Value& jwk, std::string_view name) {
  std::optional<std::string> bytes = encoding::base64url_decode(string_member(jwk, name));
  if (!bytes || bytes->empty()) fail(fmt::format("JWK member \"{}\" is not base64url", name));
  return std::move(*bytes);
}

Bn bignum(const std::string& bytes) {
  return Bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                      static_cast<int>(bytes.size()), nullptr));
}

// Builds a public key from OpenSSL parameters; null on failure.
EVP_PKEY* from_params(const char* type, OSSL_PARAM_BLD* bld) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* key = nullptr;
  if (params == nullptr || ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 ||
      EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    key = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  return key;
}

std::shared_ptr<EVP_PKEY> rsa_key(const json::Value& jwk) {
  Bn n = bignum(b64_member(jwk, "n"));
  Bn e = bignum(b64_member(jwk, "e"));
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  EVP_PKEY* key = nullptr;
  if (bld != nullptr && n && e &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get()) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get()) == 1) {
    key = from_params("RSA", bld);
  }
  OSSL_PARAM_BLD_free(bld);
  if (key == nullptr) fail("invalid RSA key");
  auto out = wrap(key);
  if (EVP_PKEY_get_bits(key) < kMinRsaBits) fail("RSA key too small");
  return out;
}

std::shared_ptr<EVP_PKEY> p256_key(const json::Value& jwk) {
  const std::string x = b64_member(jwk, "x");
  const std::string y = b64_member(jwk, "y");
  if (x.size() != 32 || y.size() != 32) fail("invalid P-256 key");
  std::string point = "\x04" + x + y;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  EVP_PKEY* key = nullptr;
  if (bld != nullptr &&
      OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) ==
          1) {
    key = from_params("EC", bld);
  }
  OSSL_PARAM_BLD_free(bld);
  if (key == nullptr) fail("invalid P-256 key");
  auto out = wrap(key);
  // The point must lie on the curve.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  const bool ok = ctx != nullptr && EVP_PKEY_public_check(ctx) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) fail("invalid P-256 key");
  return out;
}

std::shared_ptr<EVP_PKEY> ed25519_key(const json::Value& jwk) {
  const std::string x = b64_member(jwk, "x");
  if (x.size() != 32) fail("invalid Ed25519 key");
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(x.data()), x.size());
  if (key == nullptr) fail("invalid Ed25519 key");
  return wrap(key);
}

std::optional<Jwk> parse_key(const json::Value& v) {
  if (!v.is_object()) fail("JWK is not an object");
  Jwk jwk;
  jwk.kty = string_member(v, "kty");
  if (const json::Value* kid = v.find("kid"); kid != nullptr && kid->is_string()) {
    jwk.kid = kid->as_string();
  }
  if (const json::Value* alg = v.find("alg"); alg != nullptr && alg->is_string()) {
    jwk.alg = alg->as_string();
  }
  // Keys meant only for encryption are not signature keys.
  if (const json::Value* use = v.find("use");
      use != nullptr && use->is_string() && use->as_string() != "sig") {
    return std::nullopt;
  }
  if (jwk.kty == "RSA") {
    jwk.key = rsa_key(v);
  } else if (jwk.kty == "EC") {
    const json::Value* crv = v.find("crv");
    if (crv == nullptr || !crv->is_string() || crv->as_string() != "P-256") return std::nullopt;
    jwk.key = p256_key(v);
  } else if (jwk.kty == "OKP") {
    const json::Value* crv = v.find("crv");
    if (crv == nullptr || !crv->is_string() || crv->as_string() != "Ed25519") return std::nullopt;
    jwk.key = ed25519_key(v);
  } else {
    return std::nullopt;  // "oct" and anything else
  }
  return jwk;
}

std::optional<json::Value> json_object(std::string_view part) {
  std::optional<std::string> bytes = encoding::base64url_decode(part);
  if (!bytes) return std::nullopt;
  try {
    json::Value v = json::parse(*bytes);
    if (!v.is_object()) return std::nullopt;
    return v;
  } catch (const errors::Error&) {
    return std::nullopt;
  }
}

// DER form of a JOSE ECDSA signature (r || s, 32 bytes each).
std::string ecdsa_der(const std::string& jose) {
  if (jose.size() != 64) fail("invalid ES256 signature length");
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(jose.data()), 32, nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(jose.data()) + 32, 32, nullptr);
  if (sig == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    fail("invalid ES256 signature");
  }
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (len <= 0) fail("invalid ES256 signature");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

}  // namespace

std::string_view to_string(Algorithm alg) {
  switch (alg) {
    case Algorithm::RS256:
      return "RS256";
    case Algorithm::ES256:
      return "ES256";
    case Algorithm::EdDSA:
      return "EdDSA";
  }
  return "RS256";
}

std::optional<Algorithm> algorithm_from_str(std::string_view name) {
  if (name == "RS256") return Algorithm::RS256;
  if (name == "ES256") return Algorithm::ES256;
  if (name == "EdDSA") return Algorithm::EdDSA;
  return std::nullopt;
}

bool Jwk::fits(Algorithm a) const {
  if (alg && *alg != to_string(a)) return false;
  switch (a) {
    case Algorithm::RS256:
      return kty == "RSA";
    case Algorithm::ES256:
      return kty == "EC";
    case Algorithm::EdDSA:
      return kty == "OKP";
  }
  return false;
}

KeySet KeySet::parse(std::string_view json_text) {
  json::Value v;
  try {
    v = json::parse(json_text);
  } catch (errors::Error& e) {
    throw std::move(e).context("key set is not JSON");
  }
  const json::Value* keys = v.find("keys");
  if (keys == nullptr || !keys->is_array()) fail("key set has no \"keys\" array");
  KeySet set;
  for (const json::Value& k : keys->as_array()) {
    if (std::optional<Jwk> jwk = parse_key(k)) set.keys_.push_back(std::move(*jwk));
  }
  return set;
}

namespace {

// Providers publish a handful of key sets; the memory is bounded anyway.
constexpr size_t kMaxCachedSets = 64;
constexpr size_t kMaxCachedKeyBytes = 256 * 1024;

struct SetCache {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const KeySet>> sets;
};

SetCache& set_cache() {
  static SetCache cache;
  return cache;
}

}  // namespace

std::shared_ptr<const KeySet> KeySet::find_cached(std::string_view key) {
  if (key.size() > kMaxCachedKeyBytes) return nullptr;
  SetCache& c = set_cache();
  std::lock_guard lock(c.mu);
  auto it = c.sets.find(std::string(key));
  return it == c.sets.end() ? nullptr : it->second;
}

void KeySet::store_cached(std::string_view key, std::shared_ptr<const KeySet> set) {
  if (key.size() > kMaxCachedKeyBytes) return;
  SetCache& c = set_cache();
  std::lock_guard lock(c.mu);
  if (c.sets.size() >= kMaxCachedSets) c.sets.clear();
  c.sets.insert_or_assign(std::string(key), std::move(set));
}

std::shared_ptr<const KeySet> KeySet::parse_cached(std::string_view json_text) {
  if (auto hit = find_cached(json_text)) return hit;
  auto parsed = std::make_shared<const KeySet>(parse(json_text));
  store_cached(json_text, parsed);
  return parsed;
}

const Jwk* KeySet::find(std::string_view kid) const {
  for (const Jwk& k : keys_) {
    if (k.kid == kid) return &k;
  }
  return nullptr;
}

std::optional<std::string> Compact::kid() const {
  const json::Value* v = header.find("kid");
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

std::optional<std::string> Compact::alg() const {
  const json::Value* v = header.find("alg");
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

Compact decode(std::string_view token) {
  const size_t a = token.find('.');
  const size_t b = a == std::string_view::npos ? a : token.find('.', a + 1);
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos) {
    fail("token is not three dot-separated parts");
  }
  std::optional<json::Value> header = json_object(token.substr(0, a));
  if (!header) fail("token header is not a base64url JSON object");
  std::optional<json::Value> payload = json_object(token.substr(a + 1, b - a - 1));
  if (!payload) fail("token payload is not a base64url JSON object");
  std::optional<std::string> signature = encoding::base64url_decode(token.substr(b + 1));
  if (!signature) fail("token signature is not base64url");
  return Compact{std::move(*header), std::move(*payload), std::move(*signature),
                 std::string(token.substr(0, b))};
}

std::optional<json::Value> decode_payload(std::string_view token) {
  const size_t a = token.find('.');
  if (a == std::string_view::npos) return std::nullopt;
  const size_t b = token.find('.', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  return json_object(token.substr(a + 1, b - a - 1));
}

std::optional<json::Value> decode_header(std::string_view token) {
  return json_object(token.substr(0, token.find('.')));
}

void verify_signature(const Compact& token, const Jwk& key, std::span<const Algorithm> allowed) {
  const std::optional<std::string> name = token.alg();
  if (!name) fail("token header has no algorithm");
  const std::optional<Algorithm> alg = algorithm_from_str(*name);
  if (!alg) fail(fmt::format("algorithm {} is not accepted", *name));
  if (std::find(allowed.begin(), allowed.end(), *alg) == allowed.end()) {
    fail(fmt::format("algorithm {} is not allowed", *name));
  }
  if (!key.fits(*alg)) fail(fmt::format("algorithm {} does not fit the key", *name));
  std::string der;
  std::string_view sig = token.signature;
  if (*alg == Algorithm::ES256) {
    der = ecdsa_der(token.signature);
    sig = der;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* md = *alg == Algorithm::EdDSA ? nullptr : EVP_sha256();
  const bool ok =
      ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key.key.get()) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(token.signing_input.data()),
                       token.signing_input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) fail("invalid signature");
}

Compact verify(std::string_view text, const KeySet& keys, std::span<const Algorithm> allowed) {
  Compact token = decode(text);
  if (std::optional<std::string> kid = token.kid()) {
    const Jwk* key = keys.find(*kid);
    if (key == nullptr) fail(fmt::format("no key with id {} in the key set", *kid));
    verify_signature(token, *key, allowed);
    return token;
  }
  const std::optional<std::string> name = token.alg();
  const std::optional<Algorithm> alg = name ? algorithm_from_str(*name) : std::nullopt;
  for (const Jwk& key : keys.keys()) {
    if (!alg || !key.fits(*alg)) continue;
    try {
      verify_signature(token, key, allowed);
      return token;
    } catch (const errors::Error&) {
    }
  }
  fail("no key of the key set verifies the token");
}

}  // namespace quorva::jwt
