#pragma once
// SHA-256 (FIPS 180-4) and its 32-byte digest, used to fingerprint modules, files and packages
// and to derive internal ids from the older id form.
#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorva::value {

class QuorvaValue;

class Sha256Digest {
 public:
  static constexpr size_t kLen = 32;

  Sha256Digest() = default;  // 32 zero bytes
  explicit Sha256Digest(const std::array<uint8_t, kLen>& bytes) : bytes_(bytes) {}

  // Standard base64, padding optional, spare bits of the last character zero. Throws a plain error
  // with the decoder's message, or "sha256 not 32 bytes".
  static Sha256Digest from_base64(std::string_view text);
  // Throws "Sha256 wasn't 32 bytes." (caused by "could not convert slice to array") unless
  // `bytes` has exactly 32 bytes.
  static Sha256Digest try_from(std::span<const uint8_t> bytes);
  // A Bytes value of 32 bytes. Any other kind: "Unexpected non-bytes value in sha256digest";
  // another length fails as for a byte list.
  static Sha256Digest try_from(const QuorvaValue& value);
  // The Bytes value of the 32 bytes.
  QuorvaValue to_value() const;

  const std::array<uint8_t, kLen>& bytes() const { return bytes_; }
  std::span<const uint8_t> span() const { return bytes_; }
  std::vector<uint8_t> to_vec() const { return {bytes_.begin(), bytes_.end()}; }

  // 64 lower-case hex digits, high nibble first.
  std::string as_hex() const;
  // Standard base64 with "=" padding: 44 characters.
  std::string as_base64() const;
  // Sha256Digest(<hex>).
  std::string debug_string() const { return "Sha256Digest(" + as_hex() + ")"; }
  friend std::ostream& operator<<(std::ostream& os, const Sha256Digest& d) {
    return os << d.debug_string();
  }

  friend auto operator<=>(const Sha256Digest&, const Sha256Digest&) = default;
  friend bool operator==(const Sha256Digest&, const Sha256Digest&) = default;

 private:
  std::array<uint8_t, kLen> bytes_{};
};

// A running SHA-256 computation. The state lives inline: hashing allocates nothing.
class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256&) = default;
  Sha256& operator=(const Sha256&) = default;

  void write(std::span<const uint8_t> bytes);
  void write(std::string_view bytes);
  // The digest of everything written so far. The computation is finished afterwards; start a new
  // `Sha256` for another digest.
  Sha256Digest finalize();

  // The digest of one byte string in one call.
  static Sha256Digest hash(std::span<const uint8_t> bytes);
  static Sha256Digest hash(std::string_view bytes);

 private:
  // Room for OpenSSL's SHA256_CTX (checked where it is used).
  alignas(8) unsigned char state_[112];
};

}  // namespace quorva::value
