#pragma once
// A high-dynamic-range histogram: counts of integer values between a lowest discernible value and
// a highest trackable value, with the relative error fixed by a number of significant decimal
// digits, in the layout of the published HdrHistogram algorithm.
//
// Values fall into buckets that double in width (powers of two); each bucket is split into
// sub-buckets whose number follows from the significant digits (2 * 10^digits rounded up to a
// power of two, the lower half of each bucket after the first shared with the one below). With a
// lowest value of 1, a highest of 900000 and 2 digits this gives 13 buckets of 128 counted
// sub-buckets above the first: 1792 counts. The histogram never resizes.
//
// `Count` is the width of one counter (`uint32_t` for the histograms a metric records, `uint64_t`
// for the ones merged from many of them). Counters never wrap: a full counter stays at its maximum,
// and the total is kept in 64 bits.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "base/error/error.h"

namespace quorva::hdr_histogram {

template <typename Count>
class HdrHistogram {
  static_assert(std::is_same_v<Count, uint32_t> || std::is_same_v<Count, uint64_t>);

 public:
  // Throws when the bounds or digits cannot make a histogram: a lowest value below 1, a highest
  // value below twice the lowest, more than 5 digits, or a range too wide for 64-bit values.
  static HdrHistogram make(uint64_t lowest_discernible, uint64_t highest_trackable,
                           uint8_t significant_figures) {
    if (lowest_discernible < 1) throw errors::Error("lowest discernible value must be >= 1");
    if (significant_figures > 5) throw errors::Error("significant figures must be <= 5");
    if (highest_trackable < 2 || lowest_discernible > highest_trackable / 2) {
      throw errors::Error("highest trackable value must be >= 2 * lowest discernible value");
    }
    HdrHistogram h;
    h.lowest_ = lowest_discernible;
    h.highest_ = highest_trackable;
    h.figures_ = significant_figures;
    uint64_t single_unit = 2;
    for (uint8_t i = 0; i < significant_figures; ++i) single_unit *= 10;
    // ceil(log2(single_unit))
    const auto sub_bucket_count_magnitude = static_cast<uint32_t>(std::bit_width(single_unit - 1));
    h.sub_bucket_half_count_magnitude_ =
        sub_bucket_count_magnitude > 1 ? sub_bucket_count_magnitude - 1 : 0;
    h.unit_magnitude_ = static_cast<uint32_t>(std::bit_width(lowest_discernible) - 1);
    if (h.unit_magnitude_ + h.sub_bucket_half_count_magnitude_ + 1 > 63) {
      throw errors::Error("cannot represent the significant figures beyond the lowest value");
    }
    h.sub_bucket_count_ = uint64_t{1} << (h.sub_bucket_half_count_magnitude_ + 1);
    h.sub_bucket_half_count_ = h.sub_bucket_count_ / 2;
    h.sub_bucket_mask_ = (h.sub_bucket_count_ - 1) << h.unit_magnitude_;
    h.leading_zero_count_base_ = 64 - h.unit_magnitude_ - h.sub_bucket_half_count_magnitude_ - 1;

    uint64_t smallest_untrackable = h.sub_bucket_count_ << h.unit_magnitude_;
    uint32_t buckets = 1;
    while (smallest_untrackable <= highest_trackable) {
      if (smallest_untrackable > std::numeric_limits<uint64_t>::max() / 2) {
        ++buckets;
        break;
      }
      smallest_untrackable <<= 1;
      ++buckets;
    }
    h.bucket_count_ = buckets;
    h.counts_.assign((static_cast<size_t>(buckets) + 1) * h.sub_bucket_half_count_, Count{0});
    return h;
  }

  // An empty histogram with the same bounds and digits.
  template <typename Other>
  static HdrHistogram like(const HdrHistogram<Other>& other) {
    return make(other.lowest_discernible(), other.highest_trackable(), other.significant_figures());
  }

  // Counts `value` `n` times. Throws for a value beyond the layout's last bucket.
  void record_n(uint64_t value, uint64_t n) {
    const size_t index = index_of(value);
    if (index >= counts_.size()) {
      throw errors::Error(fmt::format("value {} is out of the histogram's range", value));
    }
    counts_[index] = add_count(counts_[index], n);
    total_ = add_total(total_, n);
  }
  void record(uint64_t value) { record_n(value, 1); }

  // Adds every count of `other`. Throws (changing nothing) when `other` holds values beyond this
  // histogram's range.
  template <typename Other>
  void add(const HdrHistogram<Other>& other) {
    if (same_layout(other)) {
      for (size_t i = 0; i < counts_.size(); ++i) {
        counts_[i] = add_count(counts_[i], other.count_at_index(i));
      }
      total_ = add_total(total_, other.len());
      return;
    }
    for (size_t i = 0; i < other.distinct_values(); ++i) {
      if (other.count_at_index(i) == 0) continue;
      const uint64_t v = other.value_for(i);
      if (index_of(v) >= counts_.size()) {
        throw errors::Error(fmt::format("value {} is out of the histogram's range", v));
      }
    }
    for (size_t i = 0; i < other.distinct_values(); ++i) {
      if (const uint64_t c = other.count_at_index(i)) record_n(other.value_for(i), c);
    }
  }

  // The value below which the fraction `quantile` of the samples lies: the highest value
  // equivalent to the first count that reaches ceil(quantile * total) (at least 1); the lowest
  // equivalent value for quantile 0. 0 for an empty histogram.
  uint64_t value_at_quantile(double quantile) const {
    // Quantiles outside [0, 1] (and NaN) are taken as the nearest end.
    const double q = quantile >= 0.0 ? std::min(quantile, 1.0) : 0.0;
    auto count_at_quantile = static_cast<uint64_t>(std::ceil(q * static_cast<double>(total_)));
    count_at_quantile = std::max<uint64_t>(count_at_quantile, 1);
    uint64_t running = 0;
    for (size_t i = 0; i < counts_.size(); ++i) {
      running = add_total(running, counts_[i]);
      if (running >= count_at_quantile) {
        const uint64_t v = value_for(i);
        return q == 0.0 ? lowest_equivalent(v) : highest_equivalent(v);
      }
    }
    return 0;
  }

  // The total number of samples.
  uint64_t len() const { return total_; }
  bool is_empty() const { return total_ == 0; }
  uint64_t lowest_discernible() const { return lowest_; }
  uint64_t highest_trackable() const { return highest_; }
  uint8_t significant_figures() const { return figures_; }
  // The number of counters.
  size_t distinct_values() const { return counts_.size(); }
  Count count_at_index(size_t i) const { return counts_[i]; }
  // The lowest value that counter `i` stands for.
  uint64_t value_for(size_t index) const {
    int64_t bucket = static_cast<int64_t>(index >> sub_bucket_half_count_magnitude_) - 1;
    uint64_t sub_bucket = (index & (sub_bucket_half_count_ - 1)) + sub_bucket_half_count_;
    if (bucket < 0) {
      sub_bucket -= sub_bucket_half_count_;
      bucket = 0;
    }
    return sub_bucket << (static_cast<uint32_t>(bucket) + unit_magnitude_);
  }
  uint64_t lowest_equivalent(uint64_t value) const {
    const uint32_t bucket = bucket_index(value);
    return sub_bucket_index(value, bucket) << (bucket + unit_magnitude_);
  }
  uint64_t highest_equivalent(uint64_t value) const {
    const uint64_t low = lowest_equivalent(value);
    const uint64_t width = equivalent_range(value);
    return low > std::numeric_limits<uint64_t>::max() - width ? std::numeric_limits<uint64_t>::max()
                                                              : low + width - 1;
  }
  // The number of values that share `value`'s counter.
  uint64_t equivalent_range(uint64_t value) const {
    const uint32_t bucket = bucket_index(value);
    const uint64_t sub_bucket = sub_bucket_index(value, bucket);
    const uint32_t adjusted = sub_bucket >= sub_bucket_count_ ? bucket + 1 : bucket;
    return uint64_t{1} << (unit_magnitude_ + adjusted);
  }

 private:
  template <typename>
  friend class HdrHistogram;

  HdrHistogram() = default;

  static Count add_count(Count a, uint64_t n) {
    const uint64_t room = std::numeric_limits<Count>::max() - a;
    return n >= room ? std::numeric_limits<Count>::max() : static_cast<Count>(a + n);
  }
  static uint64_t add_total(uint64_t a, uint64_t n) {
    return a > std::numeric_limits<uint64_t>::max() - n ? std::numeric_limits<uint64_t>::max()
                                                        : a + n;
  }

  uint32_t bucket_index(uint64_t value) const {
    return leading_zero_count_base_ -
           static_cast<uint32_t>(std::countl_zero(value | sub_bucket_mask_));
  }
  uint64_t sub_bucket_index(uint64_t value, uint32_t bucket) const {
    return value >> (bucket + unit_magnitude_);
  }
  size_t index_of(uint64_t value) const {
    const uint32_t bucket = bucket_index(value);
    const uint64_t sub_bucket = sub_bucket_index(value, bucket);
    return static_cast<size_t>(
        ((static_cast<uint64_t>(bucket) + 1) << sub_bucket_half_count_magnitude_) +
        (sub_bucket - sub_bucket_half_count_));
  }
  template <typename Other>
  bool same_layout(const HdrHistogram<Other>& o) const {
    return lowest_ == o.lowest_ && figures_ == o.figures_ && counts_.size() == o.counts_.size();
  }

  uint64_t lowest_ = 1;
  uint64_t highest_ = 2;
  uint8_t figures_ = 0;
  uint32_t unit_magnitude_ = 0;
  uint32_t sub_bucket_half_count_magnitude_ = 0;
  uint64_t sub_bucket_count_ = 0;
  uint64_t sub_bucket_half_count_ = 0;
  uint64_t sub_bucket_mask_ = 0;
  uint32_t leading_zero_count_base_ = 0;
  uint32_t bucket_count_ = 0;
  uint64_t total_ = 0;
  std::vector<Count> counts_;
};

}  // namespace quorva::hdr_histogram
