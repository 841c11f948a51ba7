#pragma once
// UTF-8 characters one at a time: decoding with a replacement for ill-formed bytes, and encoding.
#include <cstddef>
#include <cstdint>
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

// Appends the UTF-8 encoding of `c` (inline: JSON readers call it per escaped character).
inline void append_utf8(std::string& out, char32_t c) {
  const auto cp = static_cast<uint32_t>(c);
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    const char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    const char b[3] = {static_cast<char>(0xE0 | (cp >> 12)),
                       static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[4] = {static_cast<char>(0xF0 | (cp >> 18)),
                       static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                       static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

}  // namespace quorva::text
