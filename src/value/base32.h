#pragma once
// The base32 text of public document ids: RFC 4648 bit order (most significant bit first) over
// the alphabet "0123456789abcdefghjkmnpqrstvwxyz" (digits and lower-case letters without i, l, o,
// u), with no padding. Only these 32 characters decode; upper case is refused.
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "value/decode_result.h"

namespace quorva::value::base32 {

inline constexpr std::string_view kAlphabet = "0123456789abcdefghjkmnpqrstvwxyz";

// A character outside the alphabet. Also usable as a layer of an `errors::Error`.
struct InvalidBase32Error final : errors::ErrorObjectBase<InvalidBase32Error> {
  InvalidBase32Error(char32_t character, size_t position, std::string string)
      : character(character), position(position), string(std::move(string)) {}

  // The whole character found at `position` (U+FFFD where the input is not valid UTF-8).
  char32_t character;
  size_t position;     // byte offset in the input
  std::string string;  // the whole input

  // "Invalid character {} at position {} in {}".
  std::string display() const override;
  // InvalidBase32Error { character: '…', position: n, string: "…" }.
  std::string debug_string() const;
  friend std::ostream& operator<<(std::ostream& os, const InvalidBase32Error& e) {
    return os << e.debug_string();
  }
  friend bool operator==(const InvalidBase32Error& a, const InvalidBase32Error& b) {
    return a.character == b.character && a.position == b.position && a.string == b.string;
  }
};

// Characters needed for `n` bytes: 8 per whole group of 5 bytes, then 0, 2, 4, 5 or 7.
constexpr size_t encoded_len(size_t n) {
  constexpr size_t kTail[5] = {0, 2, 4, 5, 7};
  return n / 5 * 8 + kTail[n % 5];
}

// Writes the text of `bytes` to `out` (room for `encoded_len(bytes.size())` characters) and
// returns the number written. The spare low bits of the last character are zero.
size_t encode_into(std::span<const uint8_t> bytes, char* out);
std::string encode(std::span<const uint8_t> bytes);

// The bytes of `text`: floor(5 * length / 8) of them; bits beyond the last whole byte are dropped
// unexamined. Any length is accepted. The first character outside the alphabet is the error.
DecodeResult<std::vector<uint8_t>, InvalidBase32Error> decode(std::string_view text);

}  // namespace quorva::value::base32
