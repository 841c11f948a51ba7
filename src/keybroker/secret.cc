#include "keybroker/secret.h"

#include <fmt/format.h>

#include <cstring>

#include "base/error/error.h"

namespace quorva::keybroker {

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

namespace {
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string hex_decode(std::string_view text) {
  const size_t offset = text.starts_with("0x") || text.starts_with("0X") ? 2 : 0;
  std::string_view digits = text.substr(offset);
  // Characters are checked before the count, so a stray character is named even in odd text.
  for (size_t i = 0; i < digits.size(); ++i) {
    if (digit_value(digits[i]) < 0) {
      throw errors::Error(
          fmt::format("Invalid character {:?} at position {}", digits[i], i + offset));
    }
  }
  if (digits.size() % 2 != 0) throw errors::Error("Odd number of digits");
  std::string out(digits.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(digit_value(digits[2 * i]) * 16 + digit_value(digits[2 * i + 1]));
  }
  return out;
}

Secret Secret::try_from(std::string_view text) {
  std::string bytes;
  try {
    bytes = hex_decode(text);
  } catch (errors::Error& e) {
    throw std::move(e.context("Couldn't hexdecode key"));
  }
  if (bytes.size() != kLen) {
    throw errors::Error(fmt::format("Hex-decoded key was {} bytes, not 32", bytes.size()));
  }
  std::array<uint8_t, kLen> out{};
  std::memcpy(out.data(), bytes.data(), kLen);
  return Secret(out);
}

}  // namespace quorva::keybroker
