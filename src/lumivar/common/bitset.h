#pragma once
// Bitsets of document ids. Element i lives in bucket i / 64 at bit i % 64 (bit 0 least
// significant).
//
// File form (little-endian): max_value u32, then ceil(max_value / 64) buckets of u64. Bits of the
// last bucket at and above max_value are 0 in files written here. Because the buckets are
// little-endian, element i is also bit i % 8 of byte 4 + i / 8.
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lumivar/common/writer.h"
#include "lumivar/ownedbytes/owned_bytes.h"

namespace quorva::lumivar {

// One 64-bit bucket.
struct TinySet {
  uint64_t bits = 0;

  bool is_empty() const { return bits == 0; }
  uint32_t len() const { return static_cast<uint32_t>(std::popcount(bits)); }
  // Removes and returns the lowest set bit (the set must not be empty).
  uint32_t pop_lowest() {
    const uint32_t b = static_cast<uint32_t>(std::countr_zero(bits));
    bits &= bits - 1;
    return b;
  }
};

inline uint64_t bitset_num_buckets(uint64_t max_value) { return (max_value + 63) / 64; }

class BitSet {
 public:
  // Capacity `max_value`, no element present.
  explicit BitSet(uint32_t max_value = 0);
  // Every element 0 .. max_value - 1 present.
  static BitSet with_max_value_and_full(uint32_t max_value);
  // Reads the file form. A cursor that ends before the header or before the last bucket fails
  // with the unexpected-end error "failed to fill whole buffer": a short file never reads as a
  // bitset with missing buckets.
  static BitSet deserialize(std::span<const uint8_t>& cursor);

  void serialize(Write& out) const;
  void serialize(std::vector<uint8_t>& out) const;

  bool contains(uint32_t el) const {
    return el < max_value_ && ((buckets_[el >> 6] >> (el & 63)) & 1);
  }
  void insert(uint32_t el);
  void remove(uint32_t el);

  uint32_t max_value() const { return max_value_; }
  uint64_t len() const { return len_; }
  const std::vector<uint64_t>& buckets() const { return buckets_; }

 private:
  std::vector<uint64_t> buckets_;
  uint64_t len_ = 0;
  uint32_t max_value_ = 0;
};

// A bitset read in place from file bytes.
class ReadOnlyBitSet {
 public:
  ReadOnlyBitSet() = default;
  // The bytes of a bitset file. Refuses (corrupted data, an `IoError` of kind invalid data) a
  // file shorter than its header, a body that is not whole 8-byte buckets, or a bucket count
  // other than ceil(max_value / 64).
  static ReadOnlyBitSet open(OwnedBytes file);

  uint32_t max_value() const { return max_value_; }
  uint32_t num_buckets() const { return static_cast<uint32_t>(data_.len() / 8); }
  uint64_t bucket(uint32_t i) const;
  bool contains(uint32_t el) const {
    return el < max_value_ && ((data_[el >> 3] >> (el & 7)) & 1);
  }
  // The number of set bits.
  uint64_t len() const;
  // The first bucket at or after `b` whose word is not 0, or none (b <= num_buckets).
  std::optional<uint32_t> first_non_empty_bucket(uint32_t b) const;
  // The set elements in increasing order.
  std::vector<uint32_t> iter() const;

  const OwnedBytes& data() const { return data_; }

 private:
  ReadOnlyBitSet(OwnedBytes data, uint32_t max_value) : data_(std::move(data)), max_value_(max_value) {}
  friend ReadOnlyBitSet intersect_bitsets(const ReadOnlyBitSet&, const ReadOnlyBitSet&);
  OwnedBytes data_;  // the buckets, header stripped
  uint32_t max_value_ = 0;
};

// Bucket-wise AND. Both must have the same max_value (a caller error otherwise, which ends the
// process).
ReadOnlyBitSet intersect_bitsets(const ReadOnlyBitSet& a, const ReadOnlyBitSet& b);

}  // namespace quorva::lumivar
