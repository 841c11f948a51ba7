#pragma once
// The instance secret every key of the server is derived from, and the hexadecimal text that
// sealed messages are written in.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorva::keybroker {

// Lower-case hexadecimal without prefix.
std::string hex_encode(std::string_view bytes);
// An optional "0x"/"0X" prefix, digits in either case, an even count; else throws "Odd number of
// digits" or "Invalid character {c:?} at position {i}".
std::string hex_decode(std::string_view text);

class Secret {
 public:
  static constexpr size_t kLen = 32;

  // 64 hexadecimal digits: "Couldn't hexdecode key" over the decoding error, or "Hex-decoded key
  // was {} bytes, not 32".
  static Secret try_from(std::string_view text);
  explicit Secret(const std::array<uint8_t, kLen>& bytes) : bytes_(bytes) {}

  const std::array<uint8_t, kLen>& bytes() const { return bytes_; }

 private:
  std::array<uint8_t, kLen> bytes_;
};

}  // namespace quorva::keybroker
