// The streaming SHA256_* calls are deprecated in OpenSSL 3 in favour of EVP, but EVP contexts live
// on the heap; the plain context keeps the state inline and copyable.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "value/sha256.h"

#include <openssl/sha.h>

#include <cstring>

#include "base/error/error.h"
#include "value/base64.h"
#include "value/value.h"

namespace quorva::value {

namespace {

static_assert(sizeof(SHA256_CTX) <= 112 && alignof(SHA256_CTX) <= 8);

SHA256_CTX* ctx(unsigned char* state) { return reinterpret_cast<SHA256_CTX*>(state); }

}  // namespace

Sha256::Sha256() { SHA256_Init(ctx(state_)); }

void Sha256::write(std::span<const uint8_t> bytes) {
  if (!bytes.empty()) SHA256_Update(ctx(state_), bytes.data(), bytes.size());
}

void Sha256::write(std::string_view bytes) {
  if (!bytes.empty()) SHA256_Update(ctx(state_), bytes.data(), bytes.size());
}

Sha256Digest Sha256::finalize() {
  std::array<uint8_t, Sha256Digest::kLen> out;
  SHA256_Final(out.data(), ctx(state_));
  return Sha256Digest(out);
}

Sha256Digest Sha256::hash(std::span<const uint8_t> bytes) {
  Sha256 h;
  h.write(bytes);
  return h.finalize();
}

Sha256Digest Sha256::hash(std::string_view bytes) {
  Sha256 h;
  h.write(bytes);
  return h.finalize();
}

std::string Sha256Digest::as_hex() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * kLen);
  for (uint8_t b : bytes_) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::string Sha256Digest::as_base64() const { return base64::encode_standard(bytes_); }

Sha256Digest Sha256Digest::from_base64(std::string_view text) {
  std::vector<uint8_t> bytes = base64::decode_standard(text);
  if (bytes.size() != kLen) throw errors::Error("sha256 not 32 bytes");
  std::array<uint8_t, kLen> out;
  std::memcpy(out.data(), bytes.data(), kLen);
  return Sha256Digest(out);
}

Sha256Digest Sha256Digest::try_from(std::span<const uint8_t> bytes) {
  if (bytes.size() != kLen) {
    throw errors::Error("could not convert slice to array").context("Sha256 wasn't 32 bytes.");
  }
  std::array<uint8_t, kLen> out;
  std::memcpy(out.data(), bytes.data(), kLen);
  return Sha256Digest(out);
}

Sha256Digest Sha256Digest::try_from(const QuorvaValue& value) {
  const QuorvaBytes* bytes = value.as_bytes();
  if (bytes == nullptr) throw errors::Error("Unexpected non-bytes value in sha256digest");
  return try_from(bytes->as_span());
}

QuorvaValue Sha256Digest::to_value() const { return QuorvaValue::bytes(to_vec()); }

}  // namespace quorva::value
