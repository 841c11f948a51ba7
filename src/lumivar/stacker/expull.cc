#include "lumivar/stacker/expull.h"

#include <algorithm>
#include <bit>

namespace quorva::lumivar {

void ExpUnrolledLinkedListWriter::extend_from_slice(const uint8_t* data, size_t n) {
  while (n > 0) {
    const uint32_t len = list_.len;
    if (len < 16) {
      const uint32_t k = static_cast<uint32_t>(std::min<size_t>(16 - len, n));
      std::memcpy(list_.inline_bytes + len, data, k);
      list_.len += k;
      data += k;
      n -= k;
      continue;
    }
    uint32_t room = expull_room_for(len);
    if (room == 0) {
      const uint32_t size = expull_block_size(len);
      const Addr block = arena_.allocate_space(size + 4);
      if (len == 16) {
        std::memcpy(list_.inline_bytes + 16, &block, 4);
      } else {
        arena_.write<Addr>(list_.tail, block);
      }
      list_.tail = block;
      room = size;
    }
    const uint32_t k = static_cast<uint32_t>(std::min<size_t>(room, n));
    std::memcpy(arena_.ptr(list_.tail), data, k);
    list_.len += k;
    list_.tail += k;
    data += k;
    n -= k;
  }
}

void ExpUnrolledLinkedList::read_to_end(const MemoryArena& arena, std::vector<uint8_t>& out) const {
  if (len <= 16) {
    out.insert(out.end(), inline_bytes, inline_bytes + len);
    return;
  }
  out.insert(out.end(), inline_bytes, inline_bytes + 16);
  uint32_t pos = 16;
  Addr block = head();
  while (true) {
    const uint32_t s = expull_block_size(pos);
    const uint8_t* p = arena.ptr(block);
    if (pos + s >= len) {
      out.insert(out.end(), p, p + (len - pos));
      return;
    }
    out.insert(out.end(), p, p + s);
    pos += s;
    block = arena.read<Addr>(block + s);
  }
}

}  // namespace quorva::lumivar
