#include "lumivar/stacker/arena_hashmap.h"

#include <bit>

#include "base/error/panic.h"
#include "lumivar/ownedbytes/io_error.h"

namespace quorva::lumivar {

ArenaHashMap::ArenaHashMap(size_t table_size) {
  QUORVA_CHECK(table_size > 0, "table size must be positive");
  const size_t n = std::bit_floor(table_size);
  table_.resize(n);
  mask_ = static_cast<uint32_t>(n - 1);
  occupied_.reserve(n / 2);
}

void ArenaHashMap::refuse_key(size_t len) {
  throw_io(IoErrorKind::kInvalidInput, "a term of " + std::to_string(len) +
                                           " bytes exceeds the limit of " + std::to_string(kMaxKeyLen) +
                                           " bytes");
}

void ArenaHashMap::resize() {
  const size_t n = table_.size() * 2;
  std::vector<Bucket> table(n);
  const uint32_t mask = static_cast<uint32_t>(n - 1);
  for (uint32_t& idx : occupied_) {
    const Bucket b = table_[idx];
    uint32_t probe = b.hash;
    while (true) {
      probe = (probe + 1) & mask;
      if (table[probe].kv_addr == kNullAddr) break;
    }
    table[probe] = b;
    idx = probe;
  }
  table_ = std::move(table);
  mask_ = mask;
}

}  // namespace quorva::lumivar
