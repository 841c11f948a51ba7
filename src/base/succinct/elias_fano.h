#pragma once
// Elias-Fano sequences: a non-decreasing sequence of n integers below a universe u in about
// n * (2 + log2(u / n)) bits, with access by index (select) and rank (how many elements are below
// a value). Each element is split into its low l bits, stored packed, and its high part, stored
// in unary as a one at position high + index of a bit vector with rank and select.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/succinct/bit_vector.h"

namespace quorva::succinct {

class EliasFano {
 public:
  EliasFano() = default;
  // The sequence of `values`, which must be non-decreasing and below `universe`; an `Error`
  // otherwise (nothing is built).
  static EliasFano build(std::span<const uint64_t> values, uint64_t universe);

  size_t len() const { return len_; }
  uint64_t universe() const { return universe_; }
  // The element at index i; none for i >= len().
  std::optional<uint64_t> select(size_t i) const;
  // The number of elements below x.
  size_t rank(uint64_t x) const;
  size_t size_in_bytes() const { return lows_.size_in_bytes() + highs_.size_in_bytes(); }

  // Iterates the elements in order.
  class Iterator {
   public:
    bool done() const { return index_ >= ef_->len_; }
    uint64_t value() const;
    void next();

   private:
    friend class EliasFano;
    Iterator(const EliasFano* ef, size_t index, size_t high_pos)
        : ef_(ef), index_(index), high_pos_(high_pos) {}
    const EliasFano* ef_;
    size_t index_;
    size_t high_pos_;  // the position of element index_'s one in the high bits
  };
  Iterator iter() const;

 private:
  size_t len_ = 0;
  uint64_t universe_ = 0;
  unsigned low_bits_ = 0;
  PackedInts lows_;
  RankSelectBits highs_;
};

}  // namespace quorva::succinct
