#pragma once
// The alive documents of a segment: a bitset in the file form of the bitsets (bit d set =
// document d is not deleted), with its number of alive documents.
#include <cstdint>
#include <vector>

#include "lumivar/common/bitset.h"

namespace quorva::lumivar {

class AliveBitSet {
 public:
  // The bytes of a delete file. A body that is not whole 8-byte words (or does not match the
  // header's size) is refused as corrupted data.
  static AliveBitSet open(OwnedBytes bytes);
  // All of 0 .. max_doc - 1 alive except `deleted`.
  static AliveBitSet for_test_from_deleted_docs(const std::vector<uint32_t>& deleted, uint32_t max_doc);
  static AliveBitSet from_bitset(const BitSet& bitset);

  bool is_alive(uint32_t doc) const { return bitset_.contains(doc); }
  bool is_deleted(uint32_t doc) const { return !is_alive(doc); }
  uint32_t num_alive_docs() const { return num_alive_; }
  // The number of documents covered.
  uint32_t num_bits() const { return bitset_.max_value(); }
  std::vector<uint32_t> iter_alive() const { return bitset_.iter(); }
  const ReadOnlyBitSet& bitset() const { return bitset_; }

 private:
  friend AliveBitSet intersect_alive_bitsets(const AliveBitSet&, const AliveBitSet&);
  AliveBitSet(ReadOnlyBitSet b, uint32_t n) : bitset_(std::move(b)), num_alive_(n) {}
  ReadOnlyBitSet bitset_;
  uint32_t num_alive_ = 0;
};

// The documents alive in both; both must cover the same number of documents.
AliveBitSet intersect_alive_bitsets(const AliveBitSet& a, const AliveBitSet& b);

}  // namespace quorva::lumivar
