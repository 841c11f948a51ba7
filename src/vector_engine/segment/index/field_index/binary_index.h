#pragma once
// The boolean index: whether each point's field holds true, false, both or neither.
//
// Records live in the column family "{}_binary", one per point with at least one boolean: the key
// is the point offset as 4 bytes big-endian, the value one byte of flags (bit 0: a true value,
// bit 1: a false value). In memory two bit sets with exact counts answer matches on true and
// false without scanning. One form serves appendable and non-appendable segments.
#include <cstdint>
#include <vector>

#include "vector_engine/segment/index/field_index/field_index.h"

namespace quorva::segment {

class BinaryMemory {
 public:
  // Grows both sets to cover the point and sets its two bits from the flags; counts the point as
  // indexed (callers remove the point first and pass at least one flag).
  void set_or_insert(PointOffsetType p, uint8_t flags);
  // Clears both bits; nothing beyond the sets.
  void remove(PointOffsetType p);
  bool has_true(PointOffsetType p) const { return get(trues_, p); }
  bool has_false(PointOffsetType p) const { return get(falses_, p); }
  size_t trues_count() const { return trues_count_; }
  size_t falses_count() const { return falses_count_; }
  size_t indexed_count() const { return indexed_count_; }
  size_t len() const { return len_; }
  // The set offsets in ascending order.
  std::vector<PointOffsetType> iter_has_true() const { return ones(trues_); }
  std::vector<PointOffsetType> iter_has_false() const { return ones(falses_); }
  // The same, pulled one by one (the sequence borrows the memory).
  PointIter lazy_ones(bool value) const;

 private:
  static bool get(const std::vector<uint64_t>& bits, PointOffsetType p) {
    return p / 64 < bits.size() && ((bits[p / 64] >> (p % 64)) & 1);
  }
  // Sets the bit to `on`; tells whether it changed.
  bool put(std::vector<uint64_t>& bits, PointOffsetType p, bool on);
  std::vector<PointOffsetType> ones(const std::vector<uint64_t>& bits) const;

  std::vector<uint64_t> trues_, falses_;
  size_t len_ = 0;
  size_t trues_count_ = 0;
  size_t falses_count_ = 0;
  size_t indexed_count_ = 0;
};

class BinaryIndex final : public PayloadFieldIndex {
 public:
  BinaryIndex(DbHandle db, const std::string& field_name)
      : column_(std::move(db), field_name + "_binary") {}

  const BinaryMemory& memory() const { return memory_; }

  size_t count_indexed_points() const override { return memory_.indexed_count(); }
  // A corrupt record fails the load and leaves the index as it was.
  bool load() override;
  void clear() override { column_.remove_column_family(); }
  Flusher flusher() const override { return column_.flusher(); }
  PointIter filter(const FieldCondition& condition) const override;
  CardinalityEstimation estimate_cardinality(const FieldCondition& condition) const override;
  std::vector<PayloadBlockCondition> payload_blocks(size_t threshold,
                                                    const JsonPathV2& key) const override;
  void add_point(PointOffsetType id, std::span<const json::Value* const> payload) override;
  void remove_point(PointOffsetType id) override;
  size_t values_count(PointOffsetType id) const override {
    return size_t{memory_.has_true(id)} + size_t{memory_.has_false(id)};
  }
  bool values_is_empty(PointOffsetType id) const override { return values_count(id) == 0; }
  const DatabaseColumnWrapper& column() const override { return column_; }
  PayloadIndexTelemetry get_telemetry_data() const override;
  std::optional<PointChecker> match_checker(const Match& match) const override;

 private:
  DatabaseColumnWrapper column_;
  BinaryMemory memory_;
};

}  // namespace quorva::segment
