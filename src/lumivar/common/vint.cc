#include "lumivar/common/vint.h"

#include "lumivar/ownedbytes/io_error.h"

namespace quorva::lumivar {

namespace {
[[noreturn]] void end_of_buffer() {
  throw_io(IoErrorKind::kInvalidData, "Reach end of buffer while reading VInt");
}
}  // namespace

size_t vint_serialize_into(uint64_t v, uint8_t buf[10]) {
  size_t n = 0;
  while (n < 9 && v >= 0x80) {
    buf[n++] = static_cast<uint8_t>(v & 0x7F);
    v >>= 7;
  }
  if (n == 9) {
    // Only bit 63 is left for the tenth byte.
    buf[n++] = static_cast<uint8_t>(0x80 | (v & 1));
    return n;
  }
  buf[n++] = static_cast<uint8_t>(v | 0x80);
  return n;
}

void vint_serialize_into_vec(uint64_t v, std::vector<uint8_t>& out) {
  uint8_t buf[10];
  const size_t n = vint_serialize_into(v, buf);
  out.insert(out.end(), buf, buf + n);
}

size_t vint_len(uint64_t v) {
  size_t n = 1;
  while (n < 10 && v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

uint64_t read_vint(std::span<const uint8_t>& cursor) {
  uint64_t result = 0;
  for (size_t i = 0; i < 10; ++i) {
    if (i >= cursor.size()) {
      cursor = cursor.subspan(cursor.size());
      end_of_buffer();
    }
    const uint8_t b = cursor[i];
    if (i == 9) {
      result |= static_cast<uint64_t>(b & 1) << 63;
    } else {
      result |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    }
    if (b & 0x80) {
      cursor = cursor.subspan(i + 1);
      return result;
    }
  }
  cursor = cursor.subspan(10);
  throw_io(IoErrorKind::kInvalidData, "Corrupted data. Invalid VInt 64");
}

uint64_t read_vint(OwnedBytes& cursor) {
  std::span<const uint8_t> s = cursor.as_slice();
  const size_t before = s.size();
  try {
    const uint64_t v = read_vint(s);
    cursor.advance(before - s.size());
    return v;
  } catch (...) {
    cursor.advance(before - s.size());
    throw;
  }
}

size_t serialize_vint_u32(uint32_t v, uint8_t buf[5]) {
  size_t n = 0;
  while (v >= 0x80) {
    buf[n++] = static_cast<uint8_t>(v & 0x7F);
    v >>= 7;
  }
  buf[n++] = static_cast<uint8_t>(v | 0x80);
  return n;
}

std::pair<uint32_t, size_t> read_u32_vint_no_advance(std::span<const uint8_t> bytes) {
  uint32_t result = 0;
  const size_t limit = bytes.size() < 5 ? bytes.size() : 5;
  for (size_t i = 0; i < limit; ++i) {
    const uint8_t b = bytes[i];
    // Computed in 32 bits: of a fifth byte only the low 4 bits survive the shift.
    result |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
    if (b & 0x80) return {result, i + 1};
  }
  throw_io(IoErrorKind::kInvalidData, "Corrupted data. Invalid VInt 32");
}

uint32_t read_u32_vint(std::span<const uint8_t>& cursor) {
  auto [v, n] = read_u32_vint_no_advance(cursor);
  cursor = cursor.subspan(n);
  return v;
}

void serialize_vint_u128(u128 v, std::vector<uint8_t>& out) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v & 0x7F));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v | 0x80));
}

u128 read_vint_u128(std::span<const uint8_t>& cursor) {
  u128 result = 0;
  for (size_t i = 0; i < 19; ++i) {
    if (i >= cursor.size()) {
      cursor = cursor.subspan(cursor.size());
      end_of_buffer();
    }
    const uint8_t b = cursor[i];
    const unsigned shift = static_cast<unsigned>(7 * i);
    // The nineteenth byte holds bits 126 and 127; higher bits do not fit and are dropped.
    result |= static_cast<u128>(b & 0x7F) << shift;
    if (b & 0x80) {
      cursor = cursor.subspan(i + 1);
      return result;
    }
  }
  cursor = cursor.subspan(19);
  throw_io(IoErrorKind::kInvalidData, "Corrupted data. Invalid VInt 128");
}

}  // namespace quorva::lumivar
