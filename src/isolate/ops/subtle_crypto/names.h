#pragma once
// The vocabulary of `crypto.subtle`: hashes, key usages, formats and types, the enumerations of
// the parameter dictionaries, the dictionaries themselves, and the per-op unions of algorithms,
// each read from a script value.
//
// Algorithm names pick a union member without regard to ASCII case; a dictionary with a `name`
// member of its own then needs the canonical spelling there. Hashes are matched without regard to
// ASCII case everywhere, as a string or an object with a `name`.
#include <v8.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "isolate/ops/subtle_crypto/convert.h"

namespace quorva::isolate::subtle_crypto {

enum class CryptoHash : uint8_t { Sha1, Sha256, Sha384, Sha512 };
enum class KeyUsage : uint8_t {
  Encrypt,
  Decrypt,
  Sign,
  Verify,
  DeriveKey,
  DeriveBits,
  WrapKey,
  UnwrapKey
};
enum class KeyFormat : uint8_t { Raw, Pkcs8, Spki, Jwk };
enum class KeyType : uint8_t { Secret, Private, Public };
enum class NamedCurve : uint8_t { P256, P384, P521 };
enum class EcAlgorithm : uint8_t { Ecdsa, Ecdh };
enum class AesAlgorithm : uint8_t { AesCtr, AesCbc, AesGcm };
enum class RsaAlgorithm : uint8_t { RsassaPkcs1v15, RsaPss, RsaOaep };

inline constexpr std::array<std::string_view, 4> kHashNames = {"SHA-1", "SHA-256", "SHA-384",
                                                               "SHA-512"};
inline constexpr std::array<std::string_view, 8> kUsageNames = {
    "encrypt", "decrypt", "sign", "verify", "deriveKey", "deriveBits", "wrapKey", "unwrapKey"};
inline constexpr std::array<std::string_view, 8> kUsageVariants = {
    "Encrypt", "Decrypt", "Sign", "Verify", "DeriveKey", "DeriveBits", "WrapKey", "UnwrapKey"};
inline constexpr std::array<std::string_view, 4> kFormatNames = {"raw", "pkcs8", "spki", "jwk"};
inline constexpr std::array<std::string_view, 4> kFormatVariants = {"Raw", "Pkcs8", "Spki", "Jwk"};
inline constexpr std::array<std::string_view, 3> kKeyTypeNames = {"secret", "private", "public"};
inline constexpr std::array<std::string_view, 3> kCurveNames = {"P-256", "P-384", "P-521"};
inline constexpr std::array<std::string_view, 2> kEcNames = {"ECDSA", "ECDH"};
inline constexpr std::array<std::string_view, 3> kAesNames = {"AES-CTR", "AES-CBC", "AES-GCM"};
inline constexpr std::array<std::string_view, 3> kRsaNames = {"RSASSA-PKCS1-v1_5", "RSA-PSS",
                                                              "RSA-OAEP"};

template <typename E, size_t N>
std::string_view name_of(E e, const std::array<std::string_view, N>& names) {
  return names[static_cast<size_t>(e)];
}
inline std::string_view name_of(CryptoHash h) { return name_of(h, kHashNames); }
inline std::string_view name_of(KeyUsage u) { return name_of(u, kUsageNames); }
inline std::string_view name_of(NamedCurve c) { return name_of(c, kCurveNames); }
inline std::string_view name_of(EcAlgorithm a) { return name_of(a, kEcNames); }
inline std::string_view name_of(AesAlgorithm a) { return name_of(a, kAesNames); }
inline std::string_view name_of(RsaAlgorithm a) { return name_of(a, kRsaNames); }

// The name of a text exactly equal to a usage's canonical name.
std::optional<KeyUsage> usage_from_str(std::string_view text);

// An ordered set of usages: insertion order, no duplicates.
class KeyUsages {
 public:
  KeyUsages() = default;
  KeyUsages(std::initializer_list<KeyUsage> list) {
    for (KeyUsage u : list) insert(u);
  }
  void insert(KeyUsage u) {
    if (!contains(u)) list_.push_back(u);
  }
  bool contains(KeyUsage u) const {
    for (KeyUsage x : list_) {
      if (x == u) return true;
    }
    return false;
  }
  bool empty() const { return list_.empty(); }
  // True when every usage is one of `allowed`.
  bool all_in(std::initializer_list<KeyUsage> allowed) const;
  // The usages that are among `kept`, in order.
  KeyUsages only(std::initializer_list<KeyUsage> kept) const;
  const std::vector<KeyUsage>& list() const { return list_; }

 private:
  std::vector<KeyUsage> list_;
};

// Readers of script values.
CryptoHash read_hash(v8::Local<v8::Context> context, v8::Local<v8::Value> value);
KeyUsage read_usage(v8::Local<v8::Context> context, v8::Local<v8::Value> value);
KeyFormat read_format(v8::Local<v8::Context> context, v8::Local<v8::Value> value);
// An array of usages, element by element.
KeyUsages read_usages(v8::Local<v8::Context> context, v8::Local<v8::Value> value);
// The normalised (ASCII lower-cased) name of an algorithm argument.
std::string get_name(v8::Local<v8::Context> context, v8::Local<v8::Value> algorithm);

// The parameter dictionaries.
struct EcKeyAlgorithm {
  EcAlgorithm name;
  NamedCurve named_curve;
};
struct EcdsaParams {
  CryptoHash hash;
};
struct AesCtrParams {
  ByteString counter;
  uint8_t length;
};
struct AesCbcParams {
  ByteString iv;
};
struct AesGcmParams {
  ByteString iv;
  std::optional<ByteString> additional_data;
  std::optional<uint8_t> tag_length;
};
struct AesKeyAlgorithm {
  AesAlgorithm name;
  uint16_t length;
};
struct RsaHashedKeyGenParams {
  RsaAlgorithm name;
  uint32_t modulus_length;
  ByteString public_exponent;
  CryptoHash hash;
};
struct RsaHashedImportParams {
  RsaAlgorithm name;
  CryptoHash hash;
};
struct RsaOaepParams {
  std::optional<ByteString> label;
};
struct RsaPssParams {
  uint32_t salt_length;
};
struct HkdfParams {
  CryptoHash hash;
  ByteString salt;
  ByteString info;
};
struct HmacImportParams {
  CryptoHash hash;
  std::optional<uint32_t> length;
};
struct Pbkdf2Params {
  CryptoHash hash;
  uint32_t iterations;
  ByteString salt;
};

EcKeyAlgorithm read_ec_key_algorithm(v8::Local<v8::Context> c, v8::Local<v8::Value> v);
EcdsaParams read_ecdsa_params(v8::Local<v8::Context> c, v8::Local<v8::Value> v);
AesCtrParams read_aes_ctr_params(v8::Local<v8::Context> c, v8::Local<v8::Value> v);
AesCbcParams read_aes_cbc_params(v8::Local<v8::Context> c, v8::Local<v8::Value> v);
AesGcmParams read_aes_gcm_params(v8::Local<v8::Context> c, v8::Local<v8::Value> v);
AesKeyAlgorithm read_aes_key_algorithm(v8::Local<v8::Context> c, v8::Local<v8::Value> v);
RsaHashedKeyGenParams read_rsa_key_gen_params(v8::Local<v8::Context> c, v8::Local<v8::Value> v);
RsaHashedImportParams read_rsa_import_params(v8::Local<v8::Context> c, v8::Local<v8::Value> v);
RsaOaepParams read_rsa_oaep_params(v8::Local<v8::Context> c, v8::Local<v8::Value> v);
RsaPssParams read_rsa_pss_params(v8::Local<v8::Context> c, v8::Local<v8::Value> v);
HkdfParams read_hkdf_params(v8::Local<v8::Context> c, v8::Local<v8::Value> v);
HmacImportParams read_hmac_import_params(v8::Local<v8::Context> c, v8::Local<v8::Value> v);
Pbkdf2Params read_pbkdf2_params(v8::Local<v8::Context> c, v8::Local<v8::Value> v);

// Members of the unions that carry nothing but their name.
struct RsassaPkcs1v15 {};
struct Hmac {};
struct Ed25519 {};
struct X25519 {};
struct AesKw {};
struct Pbkdf2 {};
struct Hkdf {};
struct AesMode {
  AesAlgorithm mode;
};

class CryptoKey;
struct EcdhKeyDeriveParams {
  std::shared_ptr<const CryptoKey> public_key;
};

using SignVerifyAlgorithm = std::variant<RsassaPkcs1v15, RsaPssParams, EcdsaParams, Hmac, Ed25519>;
using EncryptDecryptAlgorithm =
    std::variant<RsaOaepParams, AesCtrParams, AesCbcParams, AesGcmParams>;
using KeyGenParams = std::variant<RsaHashedKeyGenParams, EcKeyAlgorithm, HmacImportParams,
                                  AesKeyAlgorithm, AesKw, Ed25519, X25519>;
using ImportKeyAlgorithm = std::variant<RsaHashedImportParams, EcKeyAlgorithm, HmacImportParams,
                                        AesMode, AesKw, Pbkdf2, Hkdf, Ed25519, X25519>;
using KeyDeriveParams = std::variant<EcdhKeyDeriveParams, HkdfParams, Pbkdf2Params, X25519>;
using DerivedKeyAlgorithm = std::variant<HmacImportParams, AesKeyAlgorithm, AesKw>;

CryptoHash read_digest_algorithm(v8::Local<v8::Context> c, v8::Local<v8::Value> v);
SignVerifyAlgorithm read_sign_verify_algorithm(v8::Local<v8::Context> c, v8::Local<v8::Value> v);
EncryptDecryptAlgorithm read_encrypt_decrypt_algorithm(v8::Local<v8::Context> c,
                                                       v8::Local<v8::Value> v);
KeyGenParams read_key_gen_params(v8::Local<v8::Context> c, v8::Local<v8::Value> v);
ImportKeyAlgorithm read_import_key_algorithm(v8::Local<v8::Context> c, v8::Local<v8::Value> v);
KeyDeriveParams read_key_derive_params(v8::Local<v8::Context> c, v8::Local<v8::Value> v);
DerivedKeyAlgorithm read_derived_key_algorithm(v8::Local<v8::Context> c, v8::Local<v8::Value> v);
// Refuses every value.
[[noreturn]] void read_wrap_key_algorithm(v8::Local<v8::Context> c, v8::Local<v8::Value> v);

// Script forms: a prototype-less object per record.
v8::Local<v8::Object> null_proto_object(v8::Local<v8::Context> c);
void set_property(v8::Local<v8::Context> c, v8::Local<v8::Object> o, std::string_view key,
                  v8::Local<v8::Value> value);
v8::Local<v8::Object> hash_object(v8::Local<v8::Context> c, CryptoHash hash);
v8::Local<v8::Value> usages_to_v8(v8::Local<v8::Context> c, const KeyUsages& usages);

}  // namespace quorva::isolate::subtle_crypto
