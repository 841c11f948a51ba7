#pragma once
// The little-endian binary forms of the segment formats (`BinarySerializable`): u8, u32 and u64
// little-endian, byte strings and text strings as a `VInt` length then the bytes, lists of
// `VInt`s as a `VInt` count then the elements.
//
// Readers consume from a byte cursor. A fixed-width read past the end fails with the
// unexpected-end `IoError` "failed to fill whole buffer".
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumivar/common/vint.h"
#include "lumivar/ownedbytes/io_error.h"

namespace quorva::lumivar {

inline uint32_t load_u32_le(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t load_u64_le(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint16_t load_u16_le(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

inline void append_u8(std::vector<uint8_t>& out, uint8_t v) { out.push_back(v); }
inline void append_u16_le(std::vector<uint8_t>& out, uint16_t v) {
  const uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
  out.insert(out.end(), b, b + 2);
}
inline void append_u32_le(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  std::memcpy(b, &v, 4);
  out.insert(out.end(), b, b + 4);
}
inline void append_u64_le(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t b[8];
  std::memcpy(b, &v, 8);
  out.insert(out.end(), b, b + 8);
}
inline void append_bytes(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}
inline void append_bytes(std::vector<uint8_t>& out, std::string_view bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}
// A byte string or a text string: VInt length, then the bytes.
inline void append_len_prefixed(std::vector<uint8_t>& out, std::string_view bytes) {
  vint_serialize_into_vec(bytes.size(), out);
  append_bytes(out, bytes);
}
inline void append_vint_list(std::vector<uint8_t>& out, std::span<const uint64_t> values) {
  vint_serialize_into_vec(values.size(), out);
  for (uint64_t v : values) vint_serialize_into_vec(v, out);
}

inline uint8_t read_u8(std::span<const uint8_t>& cursor) {
  if (cursor.empty()) throw_unexpected_eof();
  const uint8_t v = cursor[0];
  cursor = cursor.subspan(1);
  return v;
}
inline uint16_t read_u16_le(std::span<const uint8_t>& cursor) {
  if (cursor.size() < 2) throw_unexpected_eof();
  const uint16_t v = load_u16_le(cursor.data());
  cursor = cursor.subspan(2);
  return v;
}
inline uint32_t read_u32_le(std::span<const uint8_t>& cursor) {
  if (cursor.size() < 4) throw_unexpected_eof();
  const uint32_t v = load_u32_le(cursor.data());
  cursor = cursor.subspan(4);
  return v;
}
inline uint64_t read_u64_le(std::span<const uint8_t>& cursor) {
  if (cursor.size() < 8) throw_unexpected_eof();
  const uint64_t v = load_u64_le(cursor.data());
  cursor = cursor.subspan(8);
  return v;
}
// Exactly `n` bytes, or the unexpected-end error.
inline std::span<const uint8_t> read_exact(std::span<const uint8_t>& cursor, uint64_t n) {
  if (cursor.size() < n) throw_unexpected_eof();
  auto out = cursor.first(static_cast<size_t>(n));
  cursor = cursor.subspan(static_cast<size_t>(n));
  return out;
}
inline std::string read_len_prefixed(std::span<const uint8_t>& cursor) {
  const uint64_t n = read_vint(cursor);
  auto bytes = read_exact(cursor, n);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}
// A list of VInts; the first failing element's error is returned.
inline std::vector<uint64_t> read_vint_list(std::span<const uint8_t>& cursor) {
  const uint64_t n = read_vint(cursor);
  std::vector<uint64_t> out;
  // Every element takes at least one byte: a count beyond the input cannot be honest.
  out.reserve(static_cast<size_t>(n < cursor.size() ? n : cursor.size()));
  for (uint64_t i = 0; i < n; ++i) out.push_back(read_vint(cursor));
  return out;
}

}  // namespace quorva::lumivar
