#pragma once
// Directly addressable codes with at most two levels: each value keeps its low `b1` bits in the
// first level; the values that need more bits set a flag and keep the rest of their bits in the
// second level, found through the rank of their flag. The widths are chosen to make the whole
// smallest (one level of the full width when a second level does not pay).
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/succinct/bit_vector.h"

namespace quorva::succinct {

class DacVector {
 public:
  DacVector() = default;
  static DacVector build(std::span<const uint64_t> values);

  size_t len() const { return len_; }
  uint64_t get(size_t i) const;
  size_t num_levels() const { return two_levels_ ? 2 : 1; }
  // The bits of each level: (first, second); second is 0 with one level.
  std::pair<unsigned, unsigned> widths() const { return {first_.width(), second_.width()}; }
  size_t size_in_bytes() const {
    return first_.size_in_bytes() +
           (two_levels_ ? flags_.size_in_bytes() + second_.size_in_bytes() : 0);
  }

 private:
  size_t len_ = 0;
  bool two_levels_ = false;
  PackedInts first_;
  RankSelectBits flags_;  // set for the values continued in the second level
  PackedInts second_;
};

}  // namespace quorva::succinct
