#include "base/log/escape.h"

#include <fmt/format.h>

#include <cstdint>

namespace quorva::log {

namespace {

bool is_plain_ascii(unsigned char b) { return (b >= 0x20 && b < 0x7F) || b == '\n' || b == '\t'; }

// The length of the valid UTF-8 sequence at the start of `s` and its code point; 0 when the
// sequence is invalid (overlong, a surrogate, beyond U+10FFFF or cut short).
size_t utf8_sequence(std::string_view s, uint32_t& code_point) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t len;
  uint32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  code_point = cp;
  return len;
}

// The controls of bidirectional text (ALM, LRM, RLM, the embeddings and overrides LRE to RLO, the
// isolates LRI to PDI): raw, U+202E and its kin reorder what a terminal shows after them, so a
// line can read differently from what it holds.
bool is_bidi_control(uint32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// Escaped as "\u{...}": the C1 controls and the bidirectional ones.
bool is_escaped_code_point(uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || is_bidi_control(cp);
}

}  // namespace

bool needs_escaping(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (is_plain_ascii(b)) {
      ++i;
      continue;
    }
    if (b < 0x80) return true;
    uint32_t cp = 0;
    const size_t len = utf8_sequence(text.substr(i), cp);
    if (len == 0 || is_escaped_code_point(cp)) return true;
    i += len;
  }
  return false;
}

std::string escape_control_characters(std::string_view text) {
  if (!needs_escaping(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (is_plain_ascii(b)) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    if (b < 0x80) {
      if (b == 0) {
        out += "\\0";
      } else if (b == '\r') {
        out += "\\r";
      } else {
        out += fmt::format("\\u{{{:x}}}", b);
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t len = utf8_sequence(text.substr(i), cp);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", b);
      ++i;
    } else if (is_escaped_code_point(cp)) {
      out += fmt::format("\\u{{{:x}}}", cp);
      i += len;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace quorva::log
