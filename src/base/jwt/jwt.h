#pragma once
// JSON Web Tokens in the JWS compact serialisation (RFC 7515: three Base64url parts joined by
// "."), JSON Web Key Sets (RFC 7517) and signature checks.
//
// Only asymmetric signatures are accepted: RS256 (RSA PKCS#1 v1.5, SHA-256), ES256 (P-256,
// SHA-256; the JOSE signature is r || s) and EdDSA (Ed25519). "none", the HMAC algorithms and an
// algorithm that does not fit the key's type are refused, whatever the caller allows, so that a
// public key can never be used as an HMAC secret.
//
// Errors are plain `errors::Error`s with short descriptions; callers wrap them in their own
// user-facing messages.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace quorva::jwt {

enum class Algorithm { RS256, ES256, EdDSA };
// "RS256", "ES256", "EdDSA".
std::string_view to_string(Algorithm alg);
std::optional<Algorithm> algorithm_from_str(std::string_view name);

// One public key of a key set.
struct Jwk {
  std::optional<std::string> kid;
  // The "alg" member, when the key names one.
  std::optional<std::string> alg;
  // "RSA", "EC" (P-256) or "OKP" (Ed25519).
  std::string kty;
  std::shared_ptr<EVP_PKEY> key;

  // Whether a signature of this algorithm can be made with this key.
  bool fits(Algorithm alg) const;
};

class KeySet {
 public:
  // An object with a "keys" array. Keys of types or curves this system does not use (and
  // symmetric keys) are skipped; a key of a known type with bad members is an error.
  static KeySet parse(std::string_view json_text);
  // The same, reusing the parsed set of byte-identical texts (importing an RSA key is costly).
  static std::shared_ptr<const KeySet> parse_cached(std::string_view json_text);
  // The set cached under `source` (a text the key set is made from, such as a data URL), else
  // `parse_cached` of what `load` returns; only sets that parse are kept.
  template <typename Load>
  static std::shared_ptr<const KeySet> cached_from(std::string_view source, Load&& load) {
    if (auto hit = find_cached(source)) return hit;
    auto parsed = parse_cached(std::forward<Load>(load)());
    store_cached(source, parsed);
    return parsed;
  }

  const std::vector<Jwk>& keys() const { return keys_; }
  const Jwk* find(std::string_view kid) const;

 private:
  static std::shared_ptr<const KeySet> find_cached(std::string_view key);
  static void store_cached(std::string_view key, std::shared_ptr<const KeySet> set);

  std::vector<Jwk> keys_;
};

// The three parts of a compact JWS, decoded but not verified.
struct Compact {
  json::Value header;   // an object
  json::Value payload;  // an object
  std::string signature;
  // "{header part}.{payload part}": what the signature covers.
  std::string signing_input;
  std::optional<std::string> kid() const;
  std::optional<std::string> alg() const;
};
// Throws for anything but three Base64url parts whose first two are JSON objects.
Compact decode(std::string_view token);
// The payload part alone as a JSON object; none when it is not one.
std::optional<json::Value> decode_payload(std::string_view token);
// The header part alone; none when it is not a JSON object.
std::optional<json::Value> decode_header(std::string_view token);

// Checks the signature of `token` with `key` under `alg` (which must be among `allowed`, be named
// by the token's header and fit the key); throws on any mismatch.
void verify_signature(const Compact& token, const Jwk& key, std::span<const Algorithm> allowed);

// Verifies with the key named by the token's "kid"; without a kid, with the first key of the set
// that fits the token's algorithm and verifies. Returns the verified token.
Compact verify(std::string_view token, const KeySet& keys, std::span<const Algorithm> allowed);

}  // namespace quorva::jwt
