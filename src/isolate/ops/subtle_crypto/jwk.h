#pragma once
// JSON Web Keys (RFC 7517, 7518, 8037) as `crypto.subtle` reads and writes them, the checks every
// importer shares, and the key data of import and export (bytes or a JSON Web Key).
#include <v8.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "isolate/ops/subtle_crypto/names.h"

namespace quorva::isolate::subtle_crypto {

struct RsaOtherPrimesInfo {
  std::optional<std::string> r;
  std::optional<std::string> d;
  std::optional<std::string> t;
};

// Every member optional; the order is the order written to script.
struct JsonWebKey {
  std::optional<std::string> kty;
  std::optional<std::string> use;
  std::optional<std::vector<std::string>> key_ops;
  std::optional<std::string> alg;
  std::optional<bool> ext;
  std::optional<std::string> crv;
  std::optional<std::string> x;
  std::optional<std::string> y;
  std::optional<std::string> d;
  std::optional<std::string> n;
  std::optional<std::string> e;
  std::optional<std::string> p;
  std::optional<std::string> q;
  std::optional<std::string> dp;
  std::optional<std::string> dq;
  std::optional<std::string> qi;
  std::optional<std::vector<RsaOtherPrimesInfo>> oth;
  std::optional<std::string> k;

  // DataError "JWK "alg" must be ..." unless `alg` is absent or one of `allowed`.
  void check_alg_oneof(std::initializer_list<std::string_view> allowed) const;
  // The `use` check, then the `key_ops` check, against the requested usages.
  void check_key_ops_and_use(const KeyUsages& usages, std::string_view expected_use) const;
  // DataError "JWK "kty" must be "{kty}"" unless `kty` is exactly that.
  void check_kty(std::string_view expected) const;
  // DataError "JWK "ext" must be true" when an extractable key is asked for and `ext` is false.
  void check_ext(bool extractable) const;
};

JsonWebKey jwk_from_v8(v8::Local<v8::Context> context, v8::Local<v8::Value> value);
v8::Local<v8::Object> jwk_to_v8(v8::Local<v8::Context> context, const JsonWebKey& jwk);

using KeyData = std::variant<ByteString, JsonWebKey>;
KeyData key_data_from_v8(v8::Local<v8::Context> context, v8::Local<v8::Value> value);
v8::Local<v8::Value> key_data_to_v8(v8::Local<v8::Context> context, KeyData data);

// What importKey hands to an algorithm: raw, PKCS #8 or SubjectPublicKeyInfo bytes, or a JWK.
struct RawInput {
  ByteString bytes;
};
struct Pkcs8Input {
  ByteString bytes;
};
struct SpkiInput {
  ByteString bytes;
};
using ImportKeyInput = std::variant<RawInput, Pkcs8Input, SpkiInput, JsonWebKey>;

}  // namespace quorva::isolate::subtle_crypto
