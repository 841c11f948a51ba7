#pragma once
// UTF-8 characters one at a time: decoding with a replacement for ill-formed bytes, and encoding.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorva::text {

// One UTF-8 character at the start of a text. An ill-formed or truncated sequence, an overlong
// form, a surrogate or a value past U+10FFFF gives U+FFFD with `valid` false and a length of 1, so
// a walk never stalls and never cuts a well-formed character apart.
struct DecodedChar {
  char32_t code_point;
  size_t length;
  bool valid;
};

// The character at the start of `text`, which must not be empty.
DecodedChar decode_utf8(std::string_view text) noexcept;

// Appends the UTF-8 encoding of `c`.
void append_utf8(std::string& out, char32_t c);

}  // namespace quorva::text
