#pragma once
// The few Unicode services the tokenizers need: UTF-8 decoding, the token-character test and
// full lower-case mapping. Properties and mappings come from ICU.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/text/utf8.h"

namespace quorva::lumivar::unicode {

// One decoded character of a UTF-8 text; ill-formed bytes decode one at a time as U+FFFD.
using Char = text::DecodedChar;

// The character starting at byte `pos` (< text.size()).
inline Char decode_at(std::string_view text, size_t pos) noexcept {
  return text::decode_utf8(text.substr(pos));
}

// ASCII letters and digits, and non-ASCII characters that have the Alphabetic property or belong
// to a numeric general category (Nd, Nl, No).
bool is_alphanumeric(char32_t c) noexcept;

// Appends the full lower-case mapping of `c` (one to three characters), mapped on its own:
// no context-dependent or language-specific rules.
void append_lowercase(char32_t c, std::string& out);

}  // namespace quorva::lumivar::unicode
