#include "keybroker/secret.h"

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "base/error/error.h"

namespace quorva::keybroker {

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  char* p = out.data();
  for (unsigned char b : bytes) {
    *p++ = kDigits[b >> 4];
    *p++ = kDigits[b & 15];
  }
  return out;
}

namespace {

// Digit values, 0x80 for every other byte: one table read per character on the hot path of
// every token and cursor opened.
constexpr std::array<uint8_t, 256> kDigitValues = [] {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = 0x80;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<uint8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<uint8_t>(c - 'A' + 10);
  return t;
}();

uint8_t digit_value(char c) { return kDigitValues[static_cast<unsigned char>(c)]; }

[[noreturn]] void invalid_character(char c, size_t position) {
  throw errors::Error(fmt::format("Invalid character {:?} at position {}", c, position));
}

}  // namespace

std::string hex_decode(std::string_view text) {
  const size_t offset = text.starts_with("0x") || text.starts_with("0X") ? 2 : 0;
  std::string_view digits = text.substr(offset);
  std::string out(digits.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    const uint8_t hi = digit_value(digits[2 * i]);
    const uint8_t lo = digit_value(digits[2 * i + 1]);
    if (((hi | lo) & 0x80) != 0) {
      // The first stray character in text order is named.
      const size_t at = (hi & 0x80) != 0 ? 2 * i : 2 * i + 1;
      invalid_character(digits[at], at + offset);
    }
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  // A stray last character is named before the odd count.
  if (digits.size() % 2 != 0) {
    if ((digit_value(digits.back()) & 0x80) != 0) {
      invalid_character(digits.back(), digits.size() - 1 + offset);
    }
    throw errors::Error("Odd number of digits");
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
