#pragma once
// A token of a text, as token streams hand it out.
#include <cstdint>
#include <limits>
#include <string>

namespace quorva::lumivar {

struct Token {
  // The text buffer is reserved up front and reused from token to token.
  static constexpr size_t kReservedTextBytes = 200;

  Token() { text.reserve(kReservedTextBytes); }

  // Byte offsets into the UTF-8 text: the token's first byte and one past its last.
  uint64_t offset_from = 0;
  uint64_t offset_to = 0;
  // Starts at the largest value so that the first advance (adding 1 with wrap-around) gives 0.
  uint64_t position = std::numeric_limits<uint64_t>::max();
  // After filtering; filters may make it differ from the bytes at the offsets.
  std::string text;
  uint64_t position_length = 1;

  // "Token { offset_from: 0, offset_to: 5, position: 0, text: \"hello\", position_length: 1 }"
  std::string debug_string() const;

  friend bool operator==(const Token& a, const Token& b) {
    return a.offset_from == b.offset_from && a.offset_to == b.offset_to &&
           a.position == b.position && a.text == b.text && a.position_length == b.position_length;
  }
};

}  // namespace quorva::lumivar
