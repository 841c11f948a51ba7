#pragma once
// Bit vectors with constant-time rank and near-constant-time select, and fixed-width packed
// integer arrays: the building blocks of the succinct sequences in this folder.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorva::succinct {

// An immutable bit vector with rank and select indexes. Ranks are kept per 512-bit block; every
// 512th one and every 512th zero is sampled for select, which then scans at most a few blocks.
class RankSelectBits {
 public:
  RankSelectBits() = default;
  // Takes the bits of `words` (bit i is bit i % 64 of word i / 64), `len` of them.
  RankSelectBits(std::vector<uint64_t> words, size_t len);

  size_t len() const { return len_; }
  bool get(size_t i) const { return (words_[i >> 6] >> (i & 63)) & 1; }
  size_t count_ones() const { return ones_; }
  // The number of ones before position i (i <= len).
  size_t rank1(size_t i) const;
  size_t rank0(size_t i) const { return i - rank1(i); }
  // The position of the k-th one (from 0); k must be below count_ones().
  size_t select1(size_t k) const;
  // The position of the k-th zero (from 0); k must be below the number of zeros.
  size_t select0(size_t k) const;
  size_t size_in_bytes() const;
  // What size_in_bytes() gives for `len` bits of which `ones` are set.
  static size_t size_for(size_t len, size_t ones);

 private:
  template <bool kOnes>
  size_t select(size_t k) const;

  std::vector<uint64_t> words_;
  size_t len_ = 0;
  size_t ones_ = 0;
  std::vector<uint64_t> block_ranks_;    // ones before each block of 8 words
  std::vector<uint32_t> select1_hints_;  // block of every 512th one
  std::vector<uint32_t> select0_hints_;  // block of every 512th zero
};

// Unsigned integers of `width` bits (0 to 64) each, packed into words.
class PackedInts {
 public:
  PackedInts() = default;
  PackedInts(size_t len, unsigned width);
  void set(size_t i, uint64_t value);
  uint64_t get(size_t i) const;
  size_t len() const { return len_; }
  unsigned width() const { return width_; }
  size_t size_in_bytes() const { return words_.size() * sizeof(uint64_t); }
  static size_t size_for(size_t len, unsigned width) {
    return (len * width + 63) / 64 * sizeof(uint64_t);
  }

 private:
  std::vector<uint64_t> words_;
  size_t len_ = 0;
  unsigned width_ = 0;
};

// The number of bits needed to write v (0 for 0).
inline unsigned bit_width_of(uint64_t v) {
  unsigned w = 0;
  while (v != 0) {
    ++w;
    v >>= 1;
  }
  return w;
}

}  // namespace quorva::succinct
