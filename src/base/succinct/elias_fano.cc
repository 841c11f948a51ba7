#include "base/succinct/elias_fano.h"

#include <string>
#include <vector>

#include "base/error/error.h"

namespace quorva::succinct {

EliasFano EliasFano::build(std::span<const uint64_t> values, uint64_t universe) {
  const size_t n = values.size();
  for (size_t i = 0; i < n; ++i) {
    if (values[i] >= universe) {
      throw errors::Error("Elias-Fano element " + std::to_string(values[i]) +
                          " is not below the universe " + std::to_string(universe));
    }
    if (i > 0 && values[i] < values[i - 1]) {
      throw errors::Error("Elias-Fano elements must not decrease: " + std::to_string(values[i]) +
                          " after " + std::to_string(values[i - 1]));
    }
  }
  EliasFano ef;
  ef.len_ = n;
  ef.universe_ = universe;
  ef.low_bits_ = n > 0 && universe > n ? bit_width_of(universe / n) - 1 : 0;
  ef.lows_ = PackedInts(n, ef.low_bits_);
  const uint64_t buckets = universe == 0 ? 0 : ((universe - 1) >> ef.low_bits_) + 1;
  const size_t high_len = n + static_cast<size_t>(buckets);
  std::vector<uint64_t> words((high_len + 63) / 64);
  for (size_t i = 0; i < n; ++i) {
    ef.lows_.set(i, values[i]);
    const size_t pos = static_cast<size_t>(values[i] >> ef.low_bits_) + i;
    words[pos >> 6] |= uint64_t{1} << (pos & 63);
  }
  ef.highs_ = RankSelectBits(std::move(words), high_len);
  return ef;
}

std::optional<uint64_t> EliasFano::select(size_t i) const {
  if (i >= len_) return std::nullopt;
  const uint64_t high = highs_.select1(i) - i;
  return (high << low_bits_) | lows_.get(i);
}

size_t EliasFano::rank(uint64_t x) const {
  if (x >= universe_) return len_;
  const uint64_t high = x >> low_bits_;
  const uint64_t low = low_bits_ == 0 ? 0 : x & ((uint64_t{1} << low_bits_) - 1);
  // Zero number b ends bucket b: the elements before it are those whose high part is at most b.
  size_t pos = high == 0 ? 0 : highs_.select0(static_cast<size_t>(high) - 1) + 1;
  size_t count = pos - static_cast<size_t>(high);
  while (pos < highs_.len() && highs_.get(pos) && lows_.get(count) < low) {
    ++pos;
    ++count;
  }
  return count;
}

EliasFano::Iterator EliasFano::iter() const {
  return Iterator(this, 0, len_ == 0 ? 0 : highs_.select1(0));
}

uint64_t EliasFano::Iterator::value() const {
  return ((high_pos_ - index_) << ef_->low_bits_) | ef_->lows_.get(index_);
}

void EliasFano::Iterator::next() {
  ++index_;
  if (done()) return;
  ++high_pos_;
  while (!ef_->highs_.get(high_pos_)) ++high_pos_;
}

}  // namespace quorva::succinct
