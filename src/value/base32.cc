#include "value/base32.h"

#include <array>

#include "common/components/text_forms.h"

namespace quorva::value::base32 {

namespace {

constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> make_decode_table() {
  std::array<uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  }
  return table;
}
constexpr std::array<uint8_t, 256> kDecode = make_decode_table();

}  // namespace

using common::components::append_utf8;
using common::components::char_literal;
using common::components::decode_utf8;
using common::components::quote_text;

std::string InvalidBase32Error::display() const {
  std::string c;
  append_utf8(c, character);
  return "Invalid character " + c + " at position " + std::to_string(position) + " in " + string;
}

std::string InvalidBase32Error::debug_string() const {
  return "InvalidBase32Error { character: " + char_literal(character) +
         ", position: " + std::to_string(position) + ", string: " + quote_text(string) + " }";
}

size_t encode_into(std::span<const uint8_t> bytes, char* out) {
  size_t n = bytes.size();
  size_t written = 0;
  for (size_t i = 0; i < n; i += 5) {
    // Pack up to five bytes into the top 40 bits of a word, zeros past the end.
    uint64_t group = 0;
    size_t take = n - i < 5 ? n - i : 5;
    for (size_t j = 0; j < 5; ++j) {
      group = (group << 8) | (j < take ? bytes[i + j] : 0);
    }
    constexpr size_t kChars[6] = {0, 2, 4, 5, 7, 8};
    for (size_t k = 0; k < kChars[take]; ++k) {
      out[written++] = kAlphabet[(group >> (35 - 5 * k)) & 0x1F];
    }
  }
  return written;
}

std::string encode(std::span<const uint8_t> bytes) {
  std::string out(encoded_len(bytes.size()), '\0');
  encode_into(bytes, out.data());
  return out;
}

DecodeResult<std::vector<uint8_t>, InvalidBase32Error> decode(std::string_view text) {
  size_t out_len = text.size() * 5 / 8;
  std::vector<uint8_t> out;
  out.reserve(out_len + 5);
  for (size_t i = 0; i < text.size(); i += 8) {
    uint8_t c[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (size_t k = 0; k < 8 && i + k < text.size(); ++k) {
      uint8_t v = kDecode[static_cast<uint8_t>(text[i + k])];
      if (v == kInvalid) {
        return InvalidBase32Error(decode_utf8(text.substr(i + k)).code_point, i + k,
                                  std::string(text));
      }
      c[k] = v;
    }
    out.push_back(static_cast<uint8_t>(c[0] << 3 | c[1] >> 2));
    out.push_back(static_cast<uint8_t>(c[1] << 6 | c[2] << 1 | c[3] >> 4));
    out.push_back(static_cast<uint8_t>(c[3] << 4 | c[4] >> 1));
    out.push_back(static_cast<uint8_t>(c[4] << 7 | c[5] << 2 | c[6] >> 3));
    out.push_back(static_cast<uint8_t>(c[6] << 5 | c[7]));
  }
  out.resize(out_len);
  return out;
}

}  // namespace quorva::value::base32
