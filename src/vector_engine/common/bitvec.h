#pragma once
// Bit sets over 64-bit words: bit i lives in bit (i mod 64), least significant first, of word
// i / 64, which is also bit (i mod 8) of byte i / 8 on a little-endian machine.
//
// `BitSlice` is a read-only view that may start at any bit of its first word; `BitVec` a growable
// owned set that hands out such views.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorva::brenix_common {

class BitSlice {
 public:
  BitSlice() = default;
  // `len` bits starting at bit `start` (0 to 63) of `words[0]`.
  BitSlice(const uint64_t* words, size_t len, size_t start = 0)
      : words_(words), start_(start), len_(len) {}

  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  // Bit i; i must be below size().
  bool get(size_t i) const {
    const size_t b = start_ + i;
    return (words_[b / 64] >> (b % 64)) & 1u;
  }
  // Bit i, or `beyond` when i is at or past the end.
  bool get_or(size_t i, bool beyond) const { return i < len_ ? get(i) : beyond; }
  size_t count_ones() const;

 private:
  const uint64_t* words_ = nullptr;
  size_t start_ = 0;
  size_t len_ = 0;
};

class BitVec {
 public:
  BitVec() = default;
  BitVec(size_t len, bool value) { resize(len, value); }

  size_t size() const { return len_; }
  bool get(size_t i) const { return (words_[i / 64] >> (i % 64)) & 1u; }
  bool get_or(size_t i, bool beyond) const { return i < len_ ? get(i) : beyond; }
  // Sets bit i (below size()) and returns its previous value.
  bool replace(size_t i, bool value) {
    uint64_t& w = words_[i / 64];
    const uint64_t mask = uint64_t{1} << (i % 64);
    const bool old = (w & mask) != 0;
    if (value) {
      w |= mask;
    } else {
      w &= ~mask;
    }
    return old;
  }
  void set(size_t i, bool value) { replace(i, value); }
  // Grows (new bits = value) or shrinks to `len` bits.
  void resize(size_t len, bool value);
  size_t count_ones() const;
  BitSlice as_slice() const { return BitSlice(words_.data(), len_); }
  const std::vector<uint64_t>& words() const { return words_; }

 private:
  std::vector<uint64_t> words_;
  size_t len_ = 0;
};

}  // namespace quorva::brenix_common
