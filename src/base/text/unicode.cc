#include "base/text/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <cstdint>

#include "base/text/utf8.h"

namespace quorva::text {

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

bool is_whitespace(char32_t c) noexcept {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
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
    append_utf8(out, c);
    return;
  }
  for (int32_t i = 0; i < dest_len;) {
    UChar32 m;
    U16_NEXT(dest, i, dest_len, m);
    append_utf8(out, static_cast<char32_t>(m));
  }
}

std::string to_lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const DecodedChar c = decode_utf8(text.substr(pos));
    append_lowercase(c.code_point, out);
    pos += c.length;
  }
  return out;
}

}  // namespace quorva::text
