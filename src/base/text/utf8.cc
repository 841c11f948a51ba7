#include "base/text/utf8.h"

#include <cstdint>
#include <cstring>

namespace quorva::text {

DecodedChar decode_utf8(std::string_view text) noexcept {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const uint8_t b0 = s[0];
  if (b0 < 0x80) return {b0, 1, true};
  constexpr DecodedChar kInvalid{0xFFFD, 1, false};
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
    return kInvalid;
  }
  if (len > text.size()) return kInvalid;
  for (size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return kInvalid;
    code = (code << 6) | (s[i] & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return kInvalid;
  return {code, len, true};
}

bool Utf8Decoder::decode(std::string_view bytes, bool last, std::string& out, bool fatal) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    const unsigned char b = *p;
    if (needed_ == 0) {
      if (b < 0x80) {
        // Runs of ASCII are the common case: eight bytes at a time.
        const auto* q = p + 1;
        while (end - q >= 8) {
          uint64_t word;
          std::memcpy(&word, q, 8);
          if ((word & 0x8080808080808080ull) != 0) break;
          q += 8;
        }
        while (q < end && *q < 0x80) ++q;
        out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(q - p));
        p = q;
        continue;
      }
      // A whole valid sequence is copied as it stands; anything else goes through the byte by
      // byte states below, which place the replacements.
      if (const DecodedChar c = decode_utf8(
              std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(end - p)));
          c.valid) {
        out.append(reinterpret_cast<const char*>(p), c.length);
        p += c.length;
        continue;
      }
      ++p;
      if (b >= 0xC2 && b <= 0xDF) {
        needed_ = 1;
        code_ = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lower_ = 0xA0;
        if (b == 0xED) upper_ = 0x9F;
        needed_ = 2;
        code_ = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower_ = 0x90;
        if (b == 0xF4) upper_ = 0x8F;
        needed_ = 3;
        code_ = b & 0x07;
      } else {
        if (fatal) return false;
        append_utf8(out, 0xFFFD);
      }
      continue;
    }
    if (b < lower_ || b > upper_) {
      // The byte is not consumed: it starts whatever follows.
      code_ = 0;
      needed_ = seen_ = 0;
      lower_ = 0x80;
      upper_ = 0xBF;
      if (fatal) return false;
      append_utf8(out, 0xFFFD);
      continue;
    }
    ++p;
    lower_ = 0x80;
    upper_ = 0xBF;
    code_ = (code_ << 6) | (b & 0x3F);
    if (++seen_ == needed_) {
      append_utf8(out, static_cast<char32_t>(code_));
      code_ = 0;
      needed_ = seen_ = 0;
    }
  }
  if (last && needed_ != 0) {
    code_ = 0;
    needed_ = seen_ = 0;
    lower_ = 0x80;
    upper_ = 0xBF;
    if (fatal) return false;
    append_utf8(out, 0xFFFD);
  }
  return true;
}

std::string replace_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  Utf8Decoder decoder;
  decoder.decode(text, true, out);
  return out;
}

}  // namespace quorva::text
