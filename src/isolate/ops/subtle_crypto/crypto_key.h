#pragma once
// Web Crypto keys: the host record (`CryptoKey`), its key material, the script objects of class
// `CryptoKey` that name a record by id, and the per-isolate store that joins the two.
//
// A record becomes a script object only through `crypto_key_to_v8`, which moves it into the
// isolate's store under a new id (the most recently freed one, else the next past the end); the
// object's finalizer frees the entry once the object is collected. Ops find the record again from
// the object by its id and its identity, and share it by reference count.
#include <openssl/evp.h>
#include <v8.h>

#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "isolate/ops/subtle_crypto/names.h"

namespace quorva::isolate::subtle_crypto {

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter>;

// Secret bytes, wiped when released.
struct SecretBytes {
  ByteString bytes;
  SecretBytes() = default;
  explicit SecretBytes(ByteString b) : bytes(std::move(b)) {}
  SecretBytes(SecretBytes&&) noexcept = default;
  SecretBytes& operator=(SecretBytes&&) noexcept = default;
  ~SecretBytes();
};

struct HmacKeyAlgorithm {
  CryptoHash hash;
  uint32_t length;
};

// The key bytes and the HMAC state keyed with them once (copied for each MAC).
struct HmacKey {
  SecretBytes key;
  MacCtx prepared;
};
struct AesKey {
  SecretBytes key;
};
struct RsaPrivateKey {
  Pkey pkey;
};
struct RsaPublicKey {
  Pkey pkey;
};
struct EcPrivateKey {
  Pkey pkey;
};
struct EcPublicKey {
  Pkey pkey;
};
struct Ed25519PrivateKey {
  Pkey pkey;
};
struct Ed25519PublicKey {
  std::array<uint8_t, 32> bytes;
};
struct X25519PrivateKey {
  Pkey pkey;
};
struct X25519PublicKey {
  std::array<uint8_t, 32> bytes;
};

// The twelve kinds, each with its algorithm record.
struct Pbkdf2Material {
  SecretBytes secret;
};
struct HkdfMaterial {
  SecretBytes secret;
};
struct HmacMaterial {
  HmacKey key;
  HmacKeyAlgorithm algorithm;
};
struct AesMaterial {
  AesKey key;
  AesKeyAlgorithm algorithm;
};
struct RsaPrivateMaterial {
  RsaPrivateKey key;
  RsaHashedKeyGenParams algorithm;
};
struct RsaPublicMaterial {
  RsaPublicKey key;
  RsaHashedKeyGenParams algorithm;
};
struct EcPrivateMaterial {
  EcPrivateKey key;
  EcKeyAlgorithm algorithm;
};
struct EcPublicMaterial {
  EcPublicKey key;
  EcKeyAlgorithm algorithm;
};
struct Ed25519PrivateMaterial {
  Ed25519PrivateKey key;
};
struct Ed25519PublicMaterial {
  Ed25519PublicKey key;
};
struct X25519PrivateMaterial {
  X25519PrivateKey key;
};
struct X25519PublicMaterial {
  X25519PublicKey key;
};

using KeyMaterial =
    std::variant<Pbkdf2Material, HkdfMaterial, HmacMaterial, AesMaterial, RsaPrivateMaterial,
                 RsaPublicMaterial, EcPrivateMaterial, EcPublicMaterial, Ed25519PrivateMaterial,
                 Ed25519PublicMaterial, X25519PrivateMaterial, X25519PublicMaterial>;

class CryptoKey {
 public:
  CryptoKey(KeyType type, bool extractable, KeyMaterial material, KeyUsages usages)
      : type(type), extractable(extractable), material(std::move(material)),
        usages(std::move(usages)) {}
  CryptoKey(CryptoKey&&) noexcept = default;

  // InvalidAccessError "CryptoKey does not have "{usage}" usage".
  void check_usage(KeyUsage usage) const;
  // SyntaxError "invalid key usages" for a secret or private key without usages.
  void check_useless() const;

  template <typename M>
  const M* as() const {
    return std::get_if<M>(&material);
  }

  KeyType type;
  bool extractable;
  KeyMaterial material;
  KeyUsages usages;
};

struct CryptoKeyPair {
  CryptoKey private_key;
  CryptoKey public_key;
};
using CryptoKeyOrPair = std::variant<CryptoKey, CryptoKeyPair>;

// The store of one isolate (kept in its slot table).
class CryptoKeyStore {
 public:
  struct Entry {
    v8::Global<v8::Object> object;
    std::shared_ptr<const CryptoKey> key;
  };
  // Takes the id of a new entry (the most recently freed one, else the next past the end) at
  // once: the engine may collect other keys, and run their finalizers, before the entry is
  // filled in.
  uint64_t reserve();
  void fill(uint64_t id, Entry entry);
  // Gives back a reserved id that was never filled in.
  void release(uint64_t id);
  void remove(uint64_t id);
  const Entry* find(uint64_t id) const;
  size_t size() const { return entries_.size() - free_.size(); }

 private:
  std::vector<std::optional<Entry>> entries_;
  std::vector<uint64_t> free_;
};

v8::Local<v8::FunctionTemplate> get_crypto_key_template(v8::Isolate* isolate);
v8::Local<v8::Object> crypto_key_to_v8(v8::Local<v8::Context> context, CryptoKey key);
v8::Local<v8::Value> crypto_key_or_pair_to_v8(v8::Local<v8::Context> context, CryptoKeyOrPair k);
std::shared_ptr<const CryptoKey> crypto_key_from_v8(v8::Local<v8::Context> context,
                                                    v8::Local<v8::Value> value);

// The script object of a key's algorithm record.
v8::Local<v8::Object> algorithm_to_v8(v8::Local<v8::Context> context, const KeyMaterial& m);

}  // namespace quorva::isolate::subtle_crypto
