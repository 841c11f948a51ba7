#include "vector_engine/segment/index/field_index/key_encoding.h"

#include <bit>
#include <cmath>

namespace quorva::segment::key_encoding {

namespace {
uint64_t read_be64(std::string_view s, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}
uint32_t read_be32(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}
}  // namespace

std::array<uint8_t, 13> encode_f64_key_ascending(double value, uint32_t offset) {
  std::array<uint8_t, 13> k{};
  uint64_t bits = 0;
  if (std::isnan(value)) {
    k[0] = 0;
  } else if (value == 0.0) {
    k[0] = 2;
  } else if (std::signbit(value)) {
    k[0] = 1;
    bits = ~std::bit_cast<uint64_t>(value);
  } else {
    k[0] = 3;
    bits = std::bit_cast<uint64_t>(value);
  }
  for (int i = 0; i < 8; ++i) k[1 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) k[9 + i] = static_cast<uint8_t>(offset >> (24 - 8 * i));
  return k;
}

std::optional<std::pair<double, uint32_t>> decode_f64_key_ascending(std::string_view key) {
  if (key.size() != kF64KeyLen) return std::nullopt;
  const uint32_t offset = read_be32(key, 9);
  const uint64_t bits = read_be64(key, 1);
  switch (static_cast<uint8_t>(key[0])) {
    case 0:
      return std::pair{std::bit_cast<double>(uint64_t{0x7FF8000000000000}), offset};
    case 1:
      return std::pair{std::bit_cast<double>(~bits), offset};
    case 2:
      return std::pair{0.0, offset};
    case 3:
      return std::pair{std::bit_cast<double>(bits), offset};
    default:
      return std::nullopt;
  }
}

std::optional<std::pair<int64_t, uint32_t>> decode_i64_key_ascending(std::string_view key) {
  if (key.size() != kI64KeyLen) return std::nullopt;
  const uint64_t flipped = read_be64(key, 0) ^ (uint64_t{1} << 63);
  return std::pair{static_cast<int64_t>(flipped), read_be32(key, 8)};
}

}  // namespace quorva::segment::key_encoding
