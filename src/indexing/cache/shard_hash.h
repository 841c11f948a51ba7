#pragma once
// Picking the shard of a sharded container from a key's hash.
#include <cstddef>
#include <cstdint>

namespace quorva::indexing {

// The hash with its bits mixed (the finaliser of MurmurHash3), so that the keys of one shard keep
// varied low bits for the shard's own hash table.
inline size_t spread_hash(size_t h) noexcept {
  uint64_t x = h;
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return static_cast<size_t>(x);
}

}  // namespace quorva::indexing
