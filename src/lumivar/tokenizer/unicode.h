#pragma once
// The few Unicode services the tokenizers need: UTF-8 decoding, the token-character test and
// full lower-case mapping (shared with the vector engine's tokenizers in base/text).
#include <cstddef>
#include <string>
#include <string_view>

#include "base/text/unicode.h"
#include "base/text/utf8.h"

namespace quorva::lumivar::unicode {

// One decoded character of a UTF-8 text; ill-formed bytes decode one at a time as U+FFFD.
using Char = text::DecodedChar;

// The character starting at byte `pos` (< text.size()).
inline Char decode_at(std::string_view text, size_t pos) noexcept {
  return text::decode_utf8(text.substr(pos));
}

using text::append_lowercase;
using text::is_alphanumeric;

}  // namespace quorva::lumivar::unicode
