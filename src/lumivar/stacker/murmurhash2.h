#pragma once
// 32-bit MurmurHash2 over a byte string, four-byte words read little-endian.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quorva::lumivar {

inline constexpr uint32_t kMurmurSeed = 3242157231u;  // 0xC13F64AF

inline uint32_t murmurhash2(const uint8_t* key, size_t len, uint32_t seed = kMurmurSeed) {
  constexpr uint32_t m = 0x5bd1e995;
  uint32_t h = seed ^ static_cast<uint32_t>(len);
  while (len >= 4) {
    uint32_t k;
    std::memcpy(&k, key, 4);
    k *= m;
    k ^= k >> 24;
    k *= m;
    h *= m;
    h ^= k;
    key += 4;
    len -= 4;
  }
  switch (len) {
    case 3:
      h ^= static_cast<uint32_t>(key[2]) << 16;
      [[fallthrough]];
    case 2:
      h ^= static_cast<uint32_t>(key[1]) << 8;
      [[fallthrough]];
    case 1:
      h ^= key[0];
      h *= m;
      break;
    default:
      break;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

}  // namespace quorva::lumivar
