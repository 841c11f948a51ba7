#include "vector_engine/segment/types/point_id.h"

#include <fcntl.h>
#include <unistd.h>

#include <random>

namespace quorva::segment {

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[bytes[i] >> 4]);
    s.push_back(kHex[bytes[i] & 15]);
  }
  return s;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid u;
  size_t b = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[b++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return u;
}

Uuid Uuid::new_v4() {
  Uuid u;
  thread_local std::mt19937_64 gen{[] {
    std::random_device rd;
    return (uint64_t{rd()} << 32) ^ rd();
  }()};
  for (size_t i = 0; i < 16; i += 8) {
    const uint64_t r = gen();
    for (size_t j = 0; j < 8; ++j) u.bytes[i + j] = static_cast<uint8_t>(r >> (8 * j));
  }
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0f) | 0x40);
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u;
}

std::string ExtendedPointId::to_string() const {
  if (is_num()) return std::to_string(num());
  return uuid().to_string();
}

std::string ExtendedPointId::debug() const {
  if (is_num()) return "NumId(" + std::to_string(num()) + ")";
  return "Uuid(" + uuid().to_string() + ")";
}

size_t ExtendedPointIdHash::operator()(const ExtendedPointId& id) const {
  if (id.is_num()) return std::hash<uint64_t>{}(id.num());
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : id.uuid().bytes) h = (h ^ b) * 1099511628211ull;
  return static_cast<size_t>(h);
}

}  // namespace quorva::segment
