#pragma once
// The binary fuse filter with 16-bit fingerprints: a static set of 64-bit keys that answers
// "maybe present" or "certainly absent", with a false-positive rate near 2^-16 and about 18 bits
// per key. Each key hashes to three slots in consecutive segments of a fingerprint array; the
// array is filled so that the three slots of every key XOR to the key's fingerprint. Filling it
// peels keys off slots that only one key maps to; a hash seed for which peeling stalls is
// replaced by the next one.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorva::succinct {

class BinaryFuse16 {
 public:
  BinaryFuse16() = default;
  // The filter of `keys` (duplicates allowed). An `Error` when no seed peels them, which takes
  // duplicate-free hashes to collide far beyond any real chance.
  static BinaryFuse16 build(std::span<const uint64_t> keys);

  bool contains(uint64_t key) const;
  size_t num_fingerprints() const { return fingerprints_.size(); }
  size_t size_in_bytes() const { return fingerprints_.size() * sizeof(uint16_t); }
  // The number of seeds tried before one worked (1 for the first).
  uint32_t attempts() const { return attempts_; }

 private:
  struct Slots {
    uint32_t h[3];
  };
  uint64_t hash(uint64_t key) const;
  Slots slots(uint64_t hash) const;

  uint64_t seed_ = 0;
  uint32_t segment_length_ = 0;
  uint32_t segment_length_mask_ = 0;
  uint32_t segment_count_length_ = 0;
  uint32_t attempts_ = 0;
  std::vector<uint16_t> fingerprints_;
};

}  // namespace quorva::succinct
