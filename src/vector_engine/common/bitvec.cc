#include "vector_engine/common/bitvec.h"

namespace quorva::brenix_common {

size_t BitSlice::count_ones() const {
  size_t n = 0;
  size_t i = 0;
  // Unaligned head, whole words, tail.
  while (i < len_ && (start_ + i) % 64 != 0) n += get(i++);
  const uint64_t* w = words_ + (start_ + i) / 64;
  for (; i + 64 <= len_; i += 64) n += static_cast<size_t>(std::popcount(*w++));
  while (i < len_) n += get(i++);
  return n;
}

void BitVec::resize(size_t len, bool value) {
  if (len > len_) {
    const size_t old_len = len_;
    words_.resize((len + 63) / 64, value ? ~uint64_t{0} : 0);
    // Bits of the old last word beyond the old length.
    for (size_t i = old_len; i < len && i % 64 != 0; ++i) replace(i, value);
  } else {
    words_.resize((len + 63) / 64);
  }
  len_ = len;
  // Bits past the end stay zero, so whole-word counts are right.
  if (len_ % 64 != 0) words_.back() &= (uint64_t{1} << (len_ % 64)) - 1;
}

size_t BitVec::count_ones() const {
  size_t n = 0;
  for (uint64_t w : words_) n += static_cast<size_t>(std::popcount(w));
  return n;
}

}  // namespace quorva::brenix_common
