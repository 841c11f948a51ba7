#include "base/encoding/base64_text.h"

#include <cstdint>
#include <vector>

#include "base/text/utf8.h"
#include "value/base64.h"

namespace quorva::encoding {

namespace {

int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_ascii_whitespace(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

}  // namespace

std::variant<std::string, Base64Error> atob(std::string_view text) {
  std::string data;
  data.reserve(text.size());
  for (char c : text) {
    if (!is_ascii_whitespace(c)) data.push_back(c);
  }
  size_t length = data.size();
  if (length % 4 == 0) {
    for (int i = 0; i < 2 && length > 0 && data[length - 1] == '='; ++i) --length;
  }
  for (size_t i = 0; i < length; ++i) {
    if (sextet(static_cast<unsigned char>(data[i])) < 0) {
      return Base64Error{"Invalid byte " + std::to_string(static_cast<unsigned char>(data[i])) +
                         ", offset " + std::to_string(i) + "."};
    }
  }
  if (length % 4 == 1) return Base64Error{"Encoded text cannot have a 6-bit remainder."};
  std::string out;
  out.reserve(length / 4 * 6 + 6);
  uint32_t bits = 0;
  int count = 0;
  for (size_t i = 0; i < length; ++i) {
    bits = (bits << 6) | static_cast<uint32_t>(sextet(static_cast<unsigned char>(data[i])));
    count += 6;
    if (count >= 8) {
      count -= 8;
      text::append_utf8(out, static_cast<char32_t>((bits >> count) & 0xFF));
    }
  }
  return out;
}

std::variant<std::string, Base64Error> btoa(std::string_view text) {
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size());
  while (!text.empty()) {
    auto c = text::decode_utf8(text);
    if (c.code_point > 0xFF) {
      return Base64Error{
          "The string to be encoded contains characters outside of the Latin1 range."};
    }
    bytes.push_back(static_cast<uint8_t>(c.code_point));
    text.remove_prefix(c.length);
  }
  return value::base64::encode_standard(bytes);
}

EncodeIntoCount encode_into_count(std::string_view text, uint64_t capacity) {
  EncodeIntoCount count;
  while (!text.empty()) {
    auto c = text::decode_utf8(text);
    // Ill-formed bytes stand for U+FFFD, three bytes of output.
    const size_t n = c.valid ? c.length : 3;
    if (count.written + n > capacity) break;
    count.written += n;
    count.read += c.code_point > 0xFFFF ? 2 : 1;
    text.remove_prefix(c.length);
  }
  return count;
}

}  // namespace quorva::encoding
