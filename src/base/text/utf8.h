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

// The length of the well-formed UTF-8 sequence at `p` (whose first byte is >= 0x80), or 0: no
// overlong forms, no surrogates, nothing beyond U+10FFFF, nothing past `end` (inline: the JSON
// readers call it per non-ASCII character).
inline size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - p) < n || p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
  }
  return n;
}

// Whether the whole text is well-formed UTF-8 (by the rules of utf8_sequence_length).
inline bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const size_t n = utf8_sequence_length(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

// Whether byte `at` of `text` begins a character (is not a continuation byte), or is its end.
inline bool is_utf8_boundary(std::string_view text, size_t at) {
  return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// The longest prefix of at most `max_bytes` bytes that does not cut a character of a well-formed
// text in two. The cut moves back at most three bytes (a character has at most four), so a run
// of stray continuation bytes is cut through rather than dropped whole.
inline std::string_view utf8_prefix(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t cut = max_bytes;
  for (int back = 0; back < 3 && cut > 0 && !is_utf8_boundary(text, cut); ++back) --cut;
  return text.substr(0, cut);
}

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
    const char b[4] = {
        static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
        static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

// Ill-formed UTF-8 as the Encoding Standard's UTF-8 decoder reads it: each maximal ill-formed
// subpart (a lead byte with the continuation bytes that were still possible) is one U+FFFD, and
// an unfinished sequence at the end of the last chunk is one U+FFFD. Feed chunks in order.
class Utf8Decoder {
 public:
  // Appends the characters of `bytes` to `out`. With `last`, an unfinished sequence is flushed as
  // U+FFFD. With `fatal`, the first ill-formed sequence stops the call: false is returned and
  // `out` then holds what came before it.
  bool decode(std::string_view bytes, bool last, std::string& out, bool fatal = false);
  // Whether bytes of an unfinished sequence are held from an earlier chunk.
  bool pending() const { return needed_ != 0; }

 private:
  uint32_t code_ = 0;
  int needed_ = 0, seen_ = 0;
  unsigned char lower_ = 0x80, upper_ = 0xBF;
};

// `text` with every ill-formed subpart replaced by U+FFFD (Utf8Decoder in one chunk).
std::string replace_invalid_utf8(std::string_view text);

}  // namespace quorva::text
