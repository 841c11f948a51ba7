#pragma once
// Numeric index keys whose unsigned byte order is the order of (value, point offset).
//
// Integers (12 bytes): the value with its sign bit flipped, big-endian, then the offset
// big-endian. Floats (13 bytes): a class byte (0 NaN, 1 negative, 2 zero of either sign,
// 3 positive), eight bytes (zeros for NaN and zero, the complemented IEEE bits for negatives, the
// bits for positives, big-endian), then the offset big-endian. Decoding gives +0.0 for both zeros
// and one NaN for every NaN.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vector_engine/segment/types/filter.h"

namespace quorva::segment::key_encoding {

std::array<uint8_t, 13> encode_f64_key_ascending(double value, uint32_t offset);
// None for a key of another length or an unknown class byte.
std::optional<std::pair<double, uint32_t>> decode_f64_key_ascending(std::string_view key);
std::optional<std::pair<int64_t, uint32_t>> decode_i64_key_ascending(std::string_view key);

template <typename T>
std::string encode_key(T value, uint32_t offset) {
  if constexpr (std::is_same_v<T, double>) {
    const auto k = encode_f64_key_ascending(value, offset);
    return std::string(reinterpret_cast<const char*>(k.data()), k.size());
  } else {
    const auto k = numeric_key(value, offset);
    return std::string(reinterpret_cast<const char*>(k.data()), k.size());
  }
}

template <typename T>
std::optional<std::pair<T, uint32_t>> decode_key(std::string_view key) {
  if constexpr (std::is_same_v<T, double>) {
    return decode_f64_key_ascending(key);
  } else {
    return decode_i64_key_ascending(key);
  }
}

// A point offset as 4 bytes big-endian (numeric record values, boolean record keys).
inline std::string be32(uint32_t p) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(p >> (24 - 8 * i));
  return s;
}

inline constexpr size_t kF64KeyLen = 13;
inline constexpr size_t kI64KeyLen = 12;

}  // namespace quorva::segment::key_encoding
