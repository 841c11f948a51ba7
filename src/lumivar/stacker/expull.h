#pragma once
// `ExpUnrolledLinkedList`: a growable byte list whose head (28 bytes) lives in place, inside the
// record that owns it, and whose body lives in a `MemoryArena`. The first 16 bytes are inline;
// then come arena blocks of 16, 16, 32, 64, ..., 16384, 32768, 32768, ... bytes, each followed by
// 4 bytes that receive the address of the next block once it exists. A rare term's list costs
// only its inline bytes; block counts stay logarithmic, then grow by 32 KiB steps.
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "lumivar/stacker/memory_arena.h"

namespace quorva::lumivar {

struct ExpUnrolledLinkedList {
  uint32_t len = 0;
  Addr tail = kNullAddr;
  uint8_t inline_bytes[20] = {};  // 16 data bytes, then the address of the first block

  Addr head() const {
    Addr a;
    std::memcpy(&a, inline_bytes + 16, 4);
    return a;
  }

  // Appends the list's bytes to `out`.
  void read_to_end(const MemoryArena& arena, std::vector<uint8_t>& out) const;
};
static_assert(sizeof(ExpUnrolledLinkedList) == 28);

// The data size of the block that begins when the list holds `len` (>= 16) bytes.
inline uint32_t expull_block_size(uint32_t len) {
  if (len <= 16) return 16;
  if (len <= 32768) return len;
  return 32768;
}

// Room left in the current block for a list of length `len`, 0 when a new block is due.
inline uint32_t expull_room_for(uint32_t len) {
  if (len < 16) return 16 - len;
  if (len == 16) return 0;
  if (len <= 32768) return std::bit_ceil(len) - len;
  const uint32_t r = len % 32768;
  return r == 0 ? 0 : 32768 - r;
}

// A short-lived pairing of a list and the arena of its blocks.
class ExpUnrolledLinkedListWriter {
 public:
  ExpUnrolledLinkedListWriter(ExpUnrolledLinkedList& list, MemoryArena& arena)
      : list_(list), arena_(arena) {}

  void extend_from_slice(const uint8_t* data, size_t n);
  void extend_from_slice(std::span<const uint8_t> s) { extend_from_slice(s.data(), s.size()); }
  // The 1 to 5 bytes of the VInt of `v`.
  void write_u32_vint(uint32_t v) {
    uint8_t buf[5];
    size_t n = 0;
    while (v >= 0x80) {
      buf[n++] = static_cast<uint8_t>(v & 0x7F);
      v >>= 7;
    }
    buf[n++] = static_cast<uint8_t>(v | 0x80);
    // The common case: the bytes fit where the list stands.
    const uint32_t len = list_.len;
    if (len + n <= 16) {
      for (size_t i = 0; i < n; ++i) list_.inline_bytes[len + i] = buf[i];
      list_.len += static_cast<uint32_t>(n);
      return;
    }
    if (len > 16 && n <= expull_room_for(len)) {
      uint8_t* p = arena_.ptr(list_.tail);
      for (size_t i = 0; i < n; ++i) p[i] = buf[i];
      list_.len += static_cast<uint32_t>(n);
      list_.tail += static_cast<uint32_t>(n);
      return;
    }
    extend_from_slice(buf, n);
  }

 private:
  ExpUnrolledLinkedList& list_;
  MemoryArena& arena_;
};

}  // namespace quorva::lumivar
