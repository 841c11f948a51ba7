#pragma once
// The compact space of a 128-bit column (u128 values, IPv6 addresses): large stretches of the
// value range that no value takes (blanks) are cut out, the remaining covered ranges numbered
// consecutively from 1, and each value stored as its compact number, bit-packed at the width of
// the largest. A blank is cut only when the bits it saves over all values exceed a fixed cost per
// blank (36 bits), so few values with many gaps do not produce a footer larger than the data.
//
// Column file, in order: U128Header (VInt num_vals, u8 codec 1), the packed compact numbers, the
// compact-space footer (u64 flags 0, VIntU128 min, max and num_vals, u8 num_bits, VInt range
// count, then per range VIntU128 start - previous end and VIntU128 end - start), its u32 length,
// then the null-index and format footers of the 64-bit columns.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "lumivar/bitpacker/bitpacker.h"
#include "lumivar/common/vint.h"
#include "lumivar/common/writer.h"
#include "lumivar/fastfield_codecs/codecs.h"
#include "lumivar/fastfield_codecs/column.h"
#include "lumivar/ownedbytes/owned_bytes.h"

namespace quorva::lumivar {

struct RangeMapping {
  u128 start;
  u128 end;  // inclusive
  uint64_t compact_start;
  uint64_t length() const { return static_cast<uint64_t>(end - start) + 1; }
  uint64_t compact_end() const { return compact_start + length() - 1; }
};

class CompactSpace {
 public:
  explicit CompactSpace(std::vector<RangeMapping> ranges) : ranges_(std::move(ranges)) {}
  // The compact number of `v`, or (for a value in a blank) the index of the first covered range
  // that starts above it (the number of ranges when above all of them).
  struct Blank {
    size_t next_range;
  };
  std::variant<uint64_t, Blank> u128_to_compact(u128 v) const;
  u128 compact_to_u128(uint64_t c) const;
  // The compact end of the last range (1 when there is none).
  uint64_t amplitude_compact_space() const;
  const std::vector<RangeMapping>& ranges() const { return ranges_; }

 private:
  std::vector<RangeMapping> ranges_;
};

// Blanks (inclusive ranges no value takes) to covered ranges.
class CompactSpaceBuilder {
 public:
  void add_blank(u128 start, u128 end) { blanks_.push_back({start, end}); }
  bool empty() const { return blanks_.empty(); }
  CompactSpace finish();

 private:
  struct Range {
    u128 start, end;
  };
  std::vector<Range> blanks_;
};

CompactSpace get_compact_space(std::span<const u128> distinct_sorted, uint32_t total, uint32_t cost_per_blank);

// Runs `f` over every value in position order; called twice, it must yield the same values.
using U128Generator = std::function<void(const std::function<void(u128)>&)>;

void serialize_u128_new(ValueIndexInfo value_index, const U128Generator& values, uint32_t num_vals, Write& out);

std::shared_ptr<const Column<u128>> open_u128(OwnedBytes bytes);

class CompactSpaceDecompressor final : public Column<u128> {
 public:
  // The codec data (after the U128Header, footers removed).
  static CompactSpaceDecompressor open(OwnedBytes data);

  u128 get_val(uint32_t i) const override { return space_.compact_to_u128(unpacker_.get(i, data_.as_slice())); }
  void get_docids_for_value_range(u128 lo, u128 hi, uint32_t pos_start, uint32_t pos_end,
                                  std::vector<uint32_t>& out) const override;
  u128 min_value() const override { return min_; }
  u128 max_value() const override { return max_; }
  uint32_t num_vals() const override { return num_vals_; }
  const CompactSpace& space() const { return space_; }
  uint8_t num_bits() const { return unpacker_.num_bits(); }

 private:
  CompactSpaceDecompressor(CompactSpace space, OwnedBytes data, BitUnpacker u, u128 min, u128 max, uint32_t n)
      : space_(std::move(space)), data_(std::move(data)), unpacker_(u), min_(min), max_(max), num_vals_(n) {}
  CompactSpace space_;
  OwnedBytes data_;
  BitUnpacker unpacker_;
  u128 min_, max_;
  uint32_t num_vals_;
};

}  // namespace quorva::lumivar
