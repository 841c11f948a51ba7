#include "lumivar/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <cstdint>

namespace quorva::lumivar::unicode {

namespace {
constexpr char32_t kReplacement = 0xFFFD;

bool is_continuation(uint8_t b) noexcept { return (b & 0xC0) == 0x80; }
}  // namespace

Char decode_at(std::string_view text, size_t pos) noexcept {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  const uint8_t b0 = s[pos];
  if (b0 < 0x80) return Char{b0, 1, true};
  const Char invalid{kReplacement, 1, false};
  size_t len;
  char32_t code;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, code = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, code = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, code = b0 & 0x07, min = 0x10000;
  } else {
    return invalid;
  }
  if (pos + len > n) return invalid;
  for (size_t i = 1; i < len; ++i) {
    if (!is_continuation(s[pos + i])) return invalid;
    code = (code << 6) | (s[pos + i] & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return invalid;
  return Char{code, len, true};
}

bool is_alphanumeric(char32_t c) noexcept {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(cp)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

void append_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void append_lowercase(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    return;
  }
  // The character alone, in the root locale: a lone character has no context, so the
  // context-dependent rules (final sigma and the like) never apply.
  UChar src[2];
  int32_t src_len = 0;
  UBool error = false;
  U16_APPEND(src, src_len, 2, static_cast<UChar32>(c), error);
  UChar dest[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t dest_len = u_strToLower(dest, 8, src, src_len, "", &status);
  if (error || U_FAILURE(status) || dest_len > 8) {
    append_utf8(c, out);
    return;
  }
  for (int32_t i = 0; i < dest_len;) {
    UChar32 m;
    U16_NEXT(dest, i, dest_len, m);
    append_utf8(static_cast<char32_t>(m), out);
  }
}

}  // namespace quorva::lumivar::unicode
