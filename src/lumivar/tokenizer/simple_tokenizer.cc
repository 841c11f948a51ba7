#include "lumivar/tokenizer/simple_tokenizer.h"

#include <array>

#include "lumivar/tokenizer/unicode.h"

namespace quorva::lumivar {

BoxTokenStream SimpleTokenizer::token_stream(std::string_view text) const {
  return std::make_unique<SimpleTokenStream>(text);
}

namespace {

// ASCII letters and digits.
constexpr bool kAsciiAlnum[128] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0,
    0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0,
    0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};

// ASCII lower-casing (the bytes below 0x80).
constexpr auto kAsciiLower = [] {
  std::array<unsigned char, 128> t{};
  for (int c = 0; c < 128; ++c) t[static_cast<size_t>(c)] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  return t;
}();

// Whether the character at `pos` is a token character, and its byte length. ASCII (most text)
// is answered from the table without decoding.
inline bool token_char_at(std::string_view text, size_t pos, size_t& len) {
  const auto b = static_cast<unsigned char>(text[pos]);
  if (b < 0x80) {
    len = 1;
    return kAsciiAlnum[b];
  }
  const unicode::Char c = unicode::decode_at(text, pos);
  len = c.length;
  return unicode::is_alphanumeric(c.code_point);
}

}  // namespace

bool SimpleTokenStream::advance() {
  token_.text.clear();
  token_.position += 1;  // wraps from the initial maximum to 0

  size_t len = 0;
  while (offset_ < text_.size()) {
    if (token_char_at(text_, offset_, len)) break;
    offset_ += len;
  }
  if (offset_ >= text_.size()) return false;

  const size_t start = offset_;
  size_t end = text_.size();
  while (offset_ < text_.size()) {
    const size_t at = offset_;
    const bool token_char = token_char_at(text_, offset_, len);
    offset_ += len;  // a separator is consumed here and never starts a token
    if (!token_char) {
      end = at;
      break;
    }
  }
  token_.offset_from = start;
  token_.offset_to = end;
  token_.text.append(text_.substr(start, end - start));
  return true;
}

bool SimpleLimitLowerStream::advance() {
  const char* s = text_.data();
  const size_t n = text_.size();
  while (true) {
    token_.position += 1;
    size_t i = offset_;
    size_t len = 0;
    // Separators, ASCII ones a byte at a time.
    while (i < n) {
      const auto b = static_cast<unsigned char>(s[i]);
      if (b < 0x80) {
        if (kAsciiAlnum[b]) break;
        ++i;
        continue;
      }
      if (token_char_at(text_, i, len)) break;
      i += len;
    }
    if (i >= n) {
      offset_ = n;
      token_.text.clear();
      return false;
    }
    const size_t start = i;
    bool ascii = true;
    while (i < n) {
      const auto b = static_cast<unsigned char>(s[i]);
      if (b < 0x80) {
        if (!kAsciiAlnum[b]) break;
        ++i;
        continue;
      }
      if (!token_char_at(text_, i, len)) break;
      ascii = false;
      i += len;
    }
    const size_t end = i;
    offset_ = end;  // the separator, if any, is skipped by the next call
    if (end - start >= limit_) continue;  // too long: dropped, its position stays used
    token_.offset_from = start;
    token_.offset_to = end;
    if (ascii) {
      token_.text.assign(s + start, end - start);
      for (char& c : token_.text) c = static_cast<char>(kAsciiLower[static_cast<unsigned char>(c)]);
      return true;
    }
    token_.text.clear();
    for (size_t pos = start; pos < end;) {
      const unicode::Char c = unicode::decode_at(text_, pos);
      if (c.valid) {
        unicode::append_lowercase(c.code_point, token_.text);
      } else {
        token_.text += text_[pos];
      }
      pos += c.length;
    }
    return true;
  }
}

}  // namespace quorva::lumivar
