#pragma once
// A small DER reader and writer for the key envelopes: SubjectPublicKeyInfo (RFC 5280) and
// PrivateKeyInfo / OneAsymmetricKey (RFC 5208, RFC 5958). Definite, minimal lengths only.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorva::isolate::subtle_crypto::der {

using Bytes = std::vector<uint8_t>;

struct Tlv {
  uint8_t tag;
  std::span<const uint8_t> content;
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}
  // The next element, whatever its tag; none at the end or for a malformed header.
  std::optional<Tlv> next();
  // The next element when it has `tag`; nothing is consumed otherwise.
  std::optional<Tlv> next_if(uint8_t tag);
  bool done() const { return pos_ == data_.size(); }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kBitString = 0x03;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kNull = 0x05;
inline constexpr uint8_t kOid = 0x06;
inline constexpr uint8_t kSequence = 0x30;

struct AlgorithmIdentifier {
  std::span<const uint8_t> oid;
  std::optional<Tlv> parameters;
};

struct SubjectPublicKeyInfo {
  AlgorithmIdentifier algorithm;
  uint8_t unused_bits;
  std::span<const uint8_t> public_key;
};
// None when the bytes are not exactly one well-formed structure.
std::optional<SubjectPublicKeyInfo> parse_spki(std::span<const uint8_t> der);

struct PrivateKeyInfo {
  uint64_t version;
  AlgorithmIdentifier algorithm;
  std::span<const uint8_t> private_key;
  // The publicKey of a version 2 document (the bit string's bytes after the unused-bits count).
  std::optional<std::span<const uint8_t>> public_key;
};
std::optional<PrivateKeyInfo> parse_pkcs8(std::span<const uint8_t> der);

Bytes tlv(uint8_t tag, std::span<const uint8_t> content);
// SubjectPublicKeyInfo with `oid` (content bytes), no parameters and `key` as the bit string.
Bytes spki(std::span<const uint8_t> oid, std::span<const uint8_t> key);
// PrivateKeyInfo version 1 with `oid`, no parameters and `private_key` as the octets.
Bytes pkcs8(std::span<const uint8_t> oid, std::span<const uint8_t> private_key);

}  // namespace quorva::isolate::subtle_crypto::der
