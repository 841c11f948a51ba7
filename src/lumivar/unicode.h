#pragma once
// The few Unicode services the tokenizers need: UTF-8 decoding, the token-character test and
// full lower-case mapping. Properties and mappings come from ICU.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorva::lumivar::unicode {

// One decoded character of a UTF-8 text.
struct Char {
  char32_t code = 0;
  // Bytes it takes in the text (1 to 4).
  size_t len = 1;
  // False for a byte that does not start a well-formed sequence; `code` is then U+FFFD and `len`
  // 1, so a walk never stalls and never cuts a well-formed character apart.
  bool valid = true;
};

// The character starting at byte `pos` (< text.size()).
Char decode_at(std::string_view text, size_t pos) noexcept;

// ASCII letters and digits, and non-ASCII characters that have the Alphabetic property or belong
// to a numeric general category (Nd, Nl, No).
bool is_alphanumeric(char32_t c) noexcept;

// Appends the full lower-case mapping of `c` (one to three characters), mapped on its own:
// no context-dependent or language-specific rules.
void append_lowercase(char32_t c, std::string& out);

// Appends `c` encoded as UTF-8.
void append_utf8(char32_t c, std::string& out);

}  // namespace quorva::lumivar::unicode
