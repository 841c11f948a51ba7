#include "lumivar/postings/alive_bitset.h"

#include "base/error/panic.h"
#include "lumivar/query/docset.h"

namespace quorva::lumivar {

AliveBitSet AliveBitSet::open(OwnedBytes bytes) {
  ReadOnlyBitSet b = ReadOnlyBitSet::open(std::move(bytes));
  // Only documents of the segment count, whatever a damaged last word holds past them.
  const uint32_t n = static_cast<uint32_t>(b.iter().size());
  return AliveBitSet(std::move(b), n);
}

AliveBitSet AliveBitSet::from_bitset(const BitSet& bitset) {
  std::vector<uint8_t> bytes;
  bitset.serialize(bytes);
  return open(OwnedBytes(std::move(bytes)));
}

AliveBitSet AliveBitSet::for_test_from_deleted_docs(const std::vector<uint32_t>& deleted, uint32_t max_doc) {
  BitSet b = BitSet::with_max_value_and_full(max_doc);
  for (uint32_t d : deleted) b.remove(d);
  return from_bitset(b);
}

AliveBitSet intersect_alive_bitsets(const AliveBitSet& a, const AliveBitSet& b) {
  QUORVA_CHECK(a.num_bits() == b.num_bits(), "intersect_alive_bitsets of bitsets of different lengths");
  ReadOnlyBitSet both = intersect_bitsets(a.bitset(), b.bitset());
  const uint32_t n = static_cast<uint32_t>(both.iter().size());
  return AliveBitSet(std::move(both), n);
}

uint32_t DocSet::count(const AliveBitSet& alive) {
  uint32_t n = 0;
  for (uint32_t d = doc(); d != kDocEnd; d = advance()) n += alive.is_alive(d);
  return n;
}

}  // namespace quorva::lumivar
