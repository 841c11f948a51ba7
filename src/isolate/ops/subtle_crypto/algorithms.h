#pragma once
// The algorithm families behind the ops: import, generation, export and the primitives, each
// throwing the DOMExceptions (and internal errors) of its family. The ops have read the
// arguments, checked the key's usage and its kind of material before calling these.
#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "isolate/ops/subtle_crypto/crypto_key.h"
#include "isolate/ops/subtle_crypto/jwk.h"

namespace quorva::isolate::subtle_crypto {

// What long or random work asks of the run it belongs to.
struct RunControl {
  // The environment's permission for cryptographic randomness; throws its refusal.
  std::function<void()> require_crypto_rng;
  // True once the run has been terminated (its time limit, a cancellation).
  std::function<bool()> is_terminated;
  // Throws the run's own termination when it has been terminated.
  std::function<void()> end_if_terminated;
};

const EVP_MD* message_digest(CryptoHash hash);
ByteString random_bytes(size_t n);
// A secret key as "raw" bytes or an "oct" JSON Web Key with `alg`; the other formats are refused.
KeyData export_secret_key(const SecretBytes& key, KeyFormat format, std::string alg);
// The export of the curve-25519 families (Ed25519, X25519): `name` is the JWK "crv" (and its
// "alg" when `with_alg`) and names the key in the messages, `oid` the envelopes' algorithm.
struct OkpFamily {
  std::string_view name;
  std::span<const uint8_t> oid;
  bool with_alg;
};
KeyData okp_export_private(const OkpFamily& family, const EVP_PKEY* pkey,
                           SecretBytes (*private_of)(const EVP_PKEY*),
                           std::array<uint8_t, 32> (*public_of)(const EVP_PKEY*), KeyFormat format);
KeyData okp_export_public(const OkpFamily& family, const std::array<uint8_t, 32>& key,
                          KeyFormat format);

// AES (CTR, CBC, GCM).
CryptoKey aes_import_key(ImportKeyInput input, AesAlgorithm mode, bool extractable,
                         KeyUsages usages);
CryptoKey aes_generate_key(uint16_t length, AesAlgorithm mode, bool extractable,
                           KeyUsages usages);
KeyData aes_export_key(const AesMaterial& key, KeyFormat format);
uint32_t aes_get_key_length(const AesKeyAlgorithm& params);
ByteString aes_encrypt_cbc(const AesMaterial& key, const AesCbcParams& p, ByteString data);
ByteString aes_decrypt_cbc(const AesMaterial& key, const AesCbcParams& p, ByteString data);
ByteString aes_encrypt_gcm(const AesMaterial& key, const AesGcmParams& p, ByteString data);
ByteString aes_decrypt_gcm(const AesMaterial& key, const AesGcmParams& p, ByteString data);
ByteString aes_crypt_ctr(const AesMaterial& key, const AesCtrParams& p, ByteString data);

// HMAC, HKDF, PBKDF2.
CryptoKey hmac_import_key(ImportKeyInput input, const HmacImportParams& params, bool extractable,
                          KeyUsages usages);
CryptoKey hmac_generate_key(const HmacImportParams& params, bool extractable, KeyUsages usages);
KeyData hmac_export_key(const HmacMaterial& key, KeyFormat format);
uint32_t hmac_get_key_length(const HmacImportParams& params);
ByteString hmac_sign(const HmacMaterial& key, const ByteString& data);
bool hmac_verify(const HmacMaterial& key, const ByteString& data, const ByteString& signature);
CryptoKey hkdf_import_key(ImportKeyInput input, bool extractable, KeyUsages usages);
CryptoKey pbkdf2_import_key(ImportKeyInput input, bool extractable, KeyUsages usages);
ByteString hkdf_derive_bits(const HkdfParams& params, const CryptoKey& base,
                            std::optional<uint64_t> length);
ByteString pbkdf2_derive_bits(const Pbkdf2Params& params, const CryptoKey& base,
                              std::optional<uint64_t> length, const RunControl& run);

// RSA.
CryptoKey rsa_import_key(ImportKeyInput input, RsaAlgorithm name, CryptoHash hash,
                         bool extractable, KeyUsages usages);
CryptoKeyPair rsa_generate_keypair(const RsaHashedKeyGenParams& params, bool extractable,
                                   KeyUsages usages, const RunControl& run);
KeyData rsa_export_private(const RsaPrivateMaterial& key, KeyFormat format);
KeyData rsa_export_public(const RsaPublicMaterial& key, KeyFormat format);
ByteString rsa_sign(const RsaPrivateMaterial& key, bool pss, uint32_t salt_length,
                    const RunControl& run, const ByteString& data);
bool rsa_verify(const RsaPublicMaterial& key, bool pss, uint32_t salt_length,
                const ByteString& data, const ByteString& signature);
ByteString rsa_encrypt_oaep(const RsaPublicMaterial& key, const RsaOaepParams& p,
                            const ByteString& data);
ByteString rsa_decrypt_oaep(const RsaPrivateMaterial& key, const RsaOaepParams& p,
                            const ByteString& data);

// ECDSA and ECDH on P-256, P-384, P-521.
CryptoKey ec_import_key(ImportKeyInput input, EcAlgorithm name, NamedCurve curve,
                        bool extractable, KeyUsages usages);
CryptoKeyPair ec_generate_keypair(EcAlgorithm name, NamedCurve curve, bool extractable,
                                  KeyUsages usages);
KeyData ec_export_private(const EcPrivateMaterial& key, KeyFormat format);
KeyData ec_export_public(const EcPublicMaterial& key, KeyFormat format);
ByteString ec_sign(const EcPrivateMaterial& key, CryptoHash hash, const ByteString& data);
bool ec_verify(const EcPublicMaterial& key, CryptoHash hash, const ByteString& data,
               const ByteString& signature);
ByteString ec_derive_bits(const CryptoKey& peer, const CryptoKey& base,
                          std::optional<uint64_t> length);

// Ed25519 and X25519.
CryptoKey ed25519_import_key(ImportKeyInput input, bool extractable, KeyUsages usages);
CryptoKeyPair ed25519_generate_keypair(bool extractable, KeyUsages usages);
KeyData ed25519_export_private(const Ed25519PrivateMaterial& key, KeyFormat format);
KeyData ed25519_export_public(const Ed25519PublicMaterial& key, KeyFormat format);
ByteString ed25519_sign(const Ed25519PrivateMaterial& key, const ByteString& data);
bool ed25519_verify(const Ed25519PublicMaterial& key, const ByteString& data,
                    const ByteString& signature);
CryptoKey x25519_import_key(ImportKeyInput input, bool extractable, KeyUsages usages);
CryptoKeyPair x25519_generate_keypair(bool extractable, KeyUsages usages);
KeyData x25519_export_private(const X25519PrivateMaterial& key, KeyFormat format);
KeyData x25519_export_public(const X25519PublicMaterial& key, KeyFormat format);

}  // namespace quorva::isolate::subtle_crypto
