#include "base/succinct/dac.h"

#include <algorithm>
#include <array>
#include <vector>

namespace quorva::succinct {

DacVector DacVector::build(std::span<const uint64_t> values) {
  const size_t n = values.size();
  // How many values need more than b bits, for every b.
  std::array<size_t, 65> wider_than{};
  unsigned full = 0;
  for (uint64_t v : values) {
    const unsigned w = bit_width_of(v);
    full = std::max(full, w);
    for (unsigned b = 0; b < w; ++b) ++wider_than[b];
  }
  // The encoded size of each layout, as size_in_bytes() will report it.
  size_t best_bytes = PackedInts::size_for(n, full);
  unsigned best_first = full;
  for (unsigned b = 0; b < full; ++b) {
    const size_t bytes = PackedInts::size_for(n, b) + RankSelectBits::size_for(n, wider_than[b]) +
                         PackedInts::size_for(wider_than[b], full - b);
    if (bytes < best_bytes) {
      best_bytes = bytes;
      best_first = b;
    }
  }
  DacVector dac;
  dac.len_ = n;
  dac.first_ = PackedInts(n, best_first);
  dac.two_levels_ = best_first < full;
  if (!dac.two_levels_) {
    for (size_t i = 0; i < n; ++i) dac.first_.set(i, values[i]);
    return dac;
  }
  std::vector<uint64_t> flag_words((n + 63) / 64);
  dac.second_ = PackedInts(wider_than[best_first], full - best_first);
  size_t j = 0;
  for (size_t i = 0; i < n; ++i) {
    dac.first_.set(i, values[i]);
    if (bit_width_of(values[i]) > best_first) {
      flag_words[i >> 6] |= uint64_t{1} << (i & 63);
      dac.second_.set(j++, values[i] >> best_first);
    }
  }
  dac.flags_ = RankSelectBits(std::move(flag_words), n);
  return dac;
}

uint64_t DacVector::get(size_t i) const {
  const uint64_t low = first_.get(i);
  if (!two_levels_ || !flags_.get(i)) return low;
  return low | (second_.get(flags_.rank1(i)) << first_.width());
}

}  // namespace quorva::succinct
