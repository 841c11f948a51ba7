#include "value/base64.h"

#include <array>

#include "base/error/error.h"
#include "base/text/quote.h"

namespace quorva::value::base64 {

namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> make_table(std::string_view alphabet) {
  std::array<uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  }
  return table;
}
constexpr std::array<uint8_t, 256> kStandardTable = make_table(kStandard);
constexpr std::array<uint8_t, 256> kUrlSafeTable = make_table(kUrlSafe);

std::string encode(std::span<const uint8_t> bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t w = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out += alphabet[w >> 18];
    out += alphabet[(w >> 12) & 0x3F];
    out += alphabet[(w >> 6) & 0x3F];
    out += alphabet[w & 0x3F];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t w = uint32_t{bytes[i]} << 16;
    out += alphabet[w >> 18];
    out += alphabet[(w >> 12) & 0x3F];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t w = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8;
    out += alphabet[w >> 18];
    out += alphabet[(w >> 12) & 0x3F];
    out += alphabet[(w >> 6) & 0x3F];
    if (pad) out += '=';
  }
  return out;
}

std::string quote_symbol(char c) {
  std::string quoted = text::debug_quote(std::string_view(&c, 1));
  quoted.front() = '\'';
  quoted.back() = '\'';
  return quoted;
}

std::vector<uint8_t> decode(std::string_view text, const std::array<uint8_t, 256>& table) {
  size_t data_len = text.size();
  while (data_len > 0 && text[data_len - 1] == '=') --data_len;
  size_t padding = text.size() - data_len;
  size_t rem = data_len % 4;
  if (rem == 1) {
    throw errors::Error("Invalid base64 length " + std::to_string(data_len));
  }
  if (padding != 0 && padding != (4 - rem) % 4) {
    throw errors::Error("Invalid padding");
  }
  std::vector<uint8_t> out;
  out.reserve(data_len / 4 * 3 + 2);
  uint32_t acc = 0;
  for (size_t i = 0; i < data_len; ++i) {
    uint8_t v = table[static_cast<uint8_t>(text[i])];
    if (v == kInvalid) {
      throw errors::Error("Invalid symbol " + quote_symbol(text[i]) + ", offset " +
                          std::to_string(i) + ".");
    }
    acc = acc << 6 | v;
    if (i % 4 == 3) {
      out.push_back(static_cast<uint8_t>(acc >> 16));
      out.push_back(static_cast<uint8_t>(acc >> 8));
      out.push_back(static_cast<uint8_t>(acc));
      acc = 0;
    }
  }
  if (rem != 0) {
    // 2 characters carry 1 byte and 4 spare bits, 3 carry 2 bytes and 2 spare bits.
    uint32_t spare_mask = rem == 2 ? 0xF : 0x3;
    if ((acc & spare_mask) != 0) {
      throw errors::Error("Invalid last symbol " + quote_symbol(text[data_len - 1]) + ", offset " +
                          std::to_string(data_len - 1) + ".");
    }
    if (rem == 2) {
      out.push_back(static_cast<uint8_t>(acc >> 4));
    } else {
      out.push_back(static_cast<uint8_t>(acc >> 10));
      out.push_back(static_cast<uint8_t>(acc >> 2));
    }
  }
  return out;
}

}  // namespace

std::string encode_urlsafe(std::span<const uint8_t> bytes) {
  return encode(bytes, kUrlSafe, false);
}

std::vector<uint8_t> decode_urlsafe(std::string_view text) { return decode(text, kUrlSafeTable); }

std::string encode_standard(std::span<const uint8_t> bytes) {
  return encode(bytes, kStandard, true);
}

std::vector<uint8_t> decode_standard(std::string_view text) { return decode(text, kStandardTable); }

}  // namespace quorva::value::base64
