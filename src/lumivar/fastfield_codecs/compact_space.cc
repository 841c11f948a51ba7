#include "lumivar/fastfield_codecs/compact_space.h"

#include <algorithm>
#include <queue>

#include "base/error/panic.h"
#include "lumivar/common/binary.h"
#include "lumivar/fastfield_codecs/monotonic_mapping.h"
#include "lumivar/ownedbytes/io_error.h"

namespace quorva::lumivar {

namespace {

constexpr u128 kU128Max = ~u128{0};
constexpr uint32_t kBlankCost = 36;

[[noreturn]] void corrupt(std::string m) { throw_io(IoErrorKind::kInvalidData, std::move(m)); }

unsigned bits_u128(u128 v) {
  const uint64_t hi = static_cast<uint64_t>(v >> 64);
  if (hi) return 128 - static_cast<unsigned>(std::countl_zero(hi));
  return 64 - static_cast<unsigned>(std::countl_zero(static_cast<uint64_t>(v)));
}

struct BlankCandidate {
  u128 start, end;
  u128 size() const { return end - start + 1; }
  // Larger first; equal sizes leave in order of start (any order is valid).
  bool operator<(const BlankCandidate& o) const {
    if (size() != o.size()) return size() < o.size();
    return start > o.start;
  }
};

}  // namespace

std::variant<uint64_t, CompactSpace::Blank> CompactSpace::u128_to_compact(u128 v) const {
  // The first range whose end is at or above v.
  auto it = std::lower_bound(ranges_.begin(), ranges_.end(), v,
                             [](const RangeMapping& r, u128 x) { return r.end < x; });
  if (it != ranges_.end() && it->start <= v) {
    return it->compact_start + static_cast<uint64_t>(v - it->start);
  }
  return Blank{static_cast<size_t>(it - ranges_.begin())};
}

u128 CompactSpace::compact_to_u128(uint64_t c) const {
  // The last range whose compact start is at most c (the first one for a corrupt 0).
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), c,
                             [](uint64_t x, const RangeMapping& r) { return x < r.compact_start; });
  if (it != ranges_.begin()) --it;
  if (it == ranges_.end()) return 0;
  return it->start + (c - it->compact_start);
}

uint64_t CompactSpace::amplitude_compact_space() const {
  return ranges_.empty() ? 1 : ranges_.back().compact_end();
}

CompactSpace CompactSpaceBuilder::finish() {
  std::sort(blanks_.begin(), blanks_.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
  std::vector<Range> covered;
  if (!blanks_.empty()) {
    if (blanks_.front().start != 0) covered.push_back({0, blanks_.front().start - 1});
    for (size_t i = 1; i < blanks_.size(); ++i) {
      const Range& l = blanks_[i - 1];
      const Range& r = blanks_[i];
      QUORVA_CHECK(l.end < r.start && r.start - l.end >= 2, "overlapping or adjacent ranges detected");
      covered.push_back({l.end + 1, r.start - 1});
    }
    if (blanks_.back().end != kU128Max) covered.push_back({blanks_.back().end + 1, kU128Max});
  }
  if (covered.empty()) covered.push_back({0, 0});
  std::vector<RangeMapping> ranges;
  uint64_t compact = 1;
  for (const Range& r : covered) {
    ranges.push_back({r.start, r.end, compact});
    compact += ranges.back().length();
  }
  return CompactSpace(std::move(ranges));
}

CompactSpace get_compact_space(std::span<const u128> values, uint32_t total, uint32_t cost_per_blank) {
  CompactSpaceBuilder builder;
  if (values.empty()) return builder.finish();
  std::priority_queue<BlankCandidate> heap;
  for (size_t i = 1; i < values.size(); ++i) {
    const u128 a = values[i - 1], b = values[i];
    if (b - a >= 4) heap.push({a + 1, b - 1});
  }
  const u128 min = values.front(), max = values.back();
  u128 amplitude = max - min == kU128Max ? kU128Max : max - min + 1;
  if (min > 0) builder.add_blank(0, min - 1);
  if (max < kU128Max) builder.add_blank(max + 1, kU128Max);
  unsigned bits = bits_u128(amplitude);
  std::vector<BlankCandidate> staged;
  u128 staged_sum = 0;
  while (!heap.empty()) {
    staged.push_back(heap.top());
    heap.pop();
    staged_sum += staged.back().size();
    const u128 new_amplitude = amplitude - staged_sum;
    const unsigned new_bits = bits_u128(new_amplitude);
    if (new_bits == bits) continue;
    const uint64_t saved = uint64_t{bits - new_bits} * total;
    const uint64_t cost = uint64_t{staged.size()} * cost_per_blank;
    if (cost >= saved) continue;
    for (const auto& b : staged) builder.add_blank(b.start, b.end);
    staged.clear();
    staged_sum = 0;
    amplitude = new_amplitude;
    bits = new_bits;
  }
  if (builder.empty() && !staged.empty()) builder.add_blank(staged.front().start, staged.front().end);
  return builder.finish();
}

void serialize_u128_new(ValueIndexInfo value_index, const U128Generator& values, uint32_t num_vals, Write& out) {
  std::vector<uint8_t> head;
  vint_serialize_into_vec(num_vals, head);
  head.push_back(1);
  out.write_all(head);

  std::vector<u128> distinct;
  values([&](u128 v) { distinct.push_back(v); });
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  const CompactSpace space = get_compact_space(distinct, num_vals, kBlankCost);
  for (const auto& r : space.ranges()) {
    if (r.end - r.start >= u128{~uint64_t{0}}) {
      throw_io(IoErrorKind::kInvalidInput, "a covered range of a 128-bit column spans 2^64 values or more");
    }
  }
  const uint64_t amplitude = space.amplitude_compact_space();
  const u128 min = distinct.empty() ? 0 : distinct.front();
  const u128 max = distinct.empty() ? 0 : distinct.back();
  if (!distinct.empty()) {
    auto c = space.u128_to_compact(max);
    QUORVA_CHECK(std::holds_alternative<uint64_t>(c) && std::get<uint64_t>(c) == amplitude,
                 "could not convert max value to compact space");
  }
  const uint8_t num_bits = bit_width(amplitude);
  BitPacker packer;
  bool bad = false;
  values([&](u128 v) {
    if (bad) return;
    auto c = space.u128_to_compact(v);
    if (!std::holds_alternative<uint64_t>(c)) {
      bad = true;
      return;
    }
    packer.write(std::get<uint64_t>(c), num_bits, out);
  });
  if (bad) throw_io(IoErrorKind::kInvalidData, "Could not convert value to compact_space. This is a bug.");
  packer.close(out);

  std::vector<uint8_t> footer;
  append_u64_le(footer, 0);
  serialize_vint_u128(min, footer);
  serialize_vint_u128(max, footer);
  serialize_vint_u128(num_vals, footer);
  footer.push_back(num_bits);
  vint_serialize_into_vec(space.ranges().size(), footer);
  u128 prev_end = 0;
  for (const auto& r : space.ranges()) {
    serialize_vint_u128(r.start - prev_end, footer);
    serialize_vint_u128(r.end - r.start, footer);
    prev_end = r.end;
  }
  append_u32_le(footer, static_cast<uint32_t>(footer.size()));
  append_null_index_footer(footer, value_index);
  append_format_version(footer);
  out.write_all(footer);
}

CompactSpaceDecompressor CompactSpaceDecompressor::open(OwnedBytes data) {
  if (data.len() < 4) corrupt("128-bit column too short for its footer length");
  const uint32_t flen = load_u32_le(data.data() + data.len() - 4);
  if (flen > data.len() - 4) corrupt("128-bit column footer length beyond the column");
  const size_t fstart = data.len() - 4 - flen;
  std::span<const uint8_t> c = data.as_slice().subspan(fstart, flen);
  read_exact(c, 8);  // flags
  const u128 min = read_vint_u128(c);
  const u128 max = read_vint_u128(c);
  const uint32_t num_vals = static_cast<uint32_t>(read_vint_u128(c));
  const uint8_t num_bits = read_u8(c);
  if (!BitUnpacker::is_valid_width(num_bits)) corrupt("invalid bit width " + std::to_string(num_bits) + " in 128-bit column");
  const uint64_t count = read_vint(c);
  if (count > c.size() / 2) corrupt("128-bit column footer holds too few ranges");
  std::vector<RangeMapping> ranges;
  ranges.reserve(static_cast<size_t>(count));
  u128 prev_end = 0;
  uint64_t compact = 1;
  for (uint64_t i = 0; i < count; ++i) {
    const u128 start = prev_end + read_vint_u128(c);
    const u128 end = start + read_vint_u128(c);
    if (end < start || (i > 0 && start <= prev_end)) corrupt("128-bit column ranges out of order");
    ranges.push_back({start, end, compact});
    compact += ranges.back().length();
    prev_end = end;
  }
  return CompactSpaceDecompressor(CompactSpace(std::move(ranges)), data.slice_to(fstart), BitUnpacker(num_bits), min,
                                  max, num_vals);
}

void CompactSpaceDecompressor::get_docids_for_value_range(u128 from, u128 to, uint32_t pos_start, uint32_t pos_end,
                                                          std::vector<uint32_t>& out) const {
  if (to < from) return;
  const uint32_t end = std::min(pos_end, num_vals_);
  if (pos_start >= end) return;
  const auto cf = space_.u128_to_compact(from);
  const auto ct = space_.u128_to_compact(to);
  const auto& ranges = space_.ranges();
  if (std::holds_alternative<CompactSpace::Blank>(cf) && std::holds_alternative<CompactSpace::Blank>(ct) &&
      std::get<CompactSpace::Blank>(cf).next_range == std::get<CompactSpace::Blank>(ct).next_range) {
    return;
  }
  uint64_t lo, hi;
  if (std::holds_alternative<uint64_t>(cf)) {
    lo = std::get<uint64_t>(cf);
  } else {
    const size_t k = std::get<CompactSpace::Blank>(cf).next_range;
    if (k >= ranges.size()) return;
    lo = ranges[k].compact_start;
  }
  if (std::holds_alternative<uint64_t>(ct)) {
    hi = std::get<uint64_t>(ct);
  } else {
    const size_t k = std::get<CompactSpace::Blank>(ct).next_range;
    if (k == 0) return;
    hi = ranges[k - 1].compact_end();
  }
  const std::span<const uint8_t> d = data_.as_slice();
  uint32_t i = pos_start;
  for (; i + 4 <= end; i += 4) {
    const uint64_t c0 = unpacker_.get(i, d), c1 = unpacker_.get(i + 1, d), c2 = unpacker_.get(i + 2, d),
                   c3 = unpacker_.get(i + 3, d);
    if (c0 >= lo && c0 <= hi) out.push_back(i);
    if (c1 >= lo && c1 <= hi) out.push_back(i + 1);
    if (c2 >= lo && c2 <= hi) out.push_back(i + 2);
    if (c3 >= lo && c3 <= hi) out.push_back(i + 3);
  }
  for (; i < end; ++i) {
    const uint64_t c = unpacker_.get(i, d);
    if (c >= lo && c <= hi) out.push_back(i);
  }
}

namespace {

class U128Column final : public Column<u128> {
 public:
  explicit U128Column(CompactSpaceDecompressor d) : d_(std::move(d)) {}
  u128 get_val(uint32_t idx) const override { return d_.get_val(idx); }
  void get_docids_for_value_range(u128 lo, u128 hi, uint32_t s, uint32_t e, std::vector<uint32_t>& out) const override {
    if (lo > max_value() || hi < min_value()) return;
    d_.get_docids_for_value_range(lo, hi, s, e, out);
  }
  u128 min_value() const override { return d_.min_value(); }
  u128 max_value() const override { return d_.max_value(); }
  uint32_t num_vals() const override { return d_.num_vals(); }

 private:
  CompactSpaceDecompressor d_;
};

}  // namespace

std::shared_ptr<const Column<u128>> open_u128(OwnedBytes bytes) {
  auto [without_version, version] = read_format_version(std::move(bytes));
  (void)version;
  auto [body, card] = read_null_index_footer(std::move(without_version));
  (void)card;
  std::span<const uint8_t> c = body.as_slice();
  read_vint(c);  // the count; the footer's counts
  const uint8_t codec = read_u8(c);
  if (codec != 1) corrupt("Unknown code `" + std::to_string(codec) + ".`");
  return std::make_shared<U128Column>(CompactSpaceDecompressor::open(body.slice_from(body.len() - c.size())));
}

}  // namespace quorva::lumivar
