#pragma once
// The numeric index: range conditions on float, integer and date-time fields (date-times as
// microseconds since the epoch, UTC).
//
// Records live in the column family "{}_numeric", one per distinct (value, point): the key is the
// value's order-preserving encoding followed by the point offset (key_encoding.h), the value the
// point offset as 4 bytes big-endian. Both forms keep a histogram of the stored pairs, from which
// estimates and payload blocks are computed.
//
// The mutable form keeps the keys in an ordered map and per-point value lists. The immutable form
// is loaded whole from the same records into one sorted key array; removal only flags keys.
//
// Float bounds on the integer kinds keep exactly the integers that the bound keeps (gt and lte
// round down, gte and lt round up); a NaN bound keeps nothing, in every kind. Where a side has
// both a strict and an inclusive bound, filters and estimates take the tighter one.
#include <absl/container/btree_map.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vector_engine/segment/index/field_index/field_index.h"
#include "vector_engine/segment/index/field_index/histogram.h"
#include "vector_engine/segment/index/field_index/immutable_point_to_values.h"

namespace quorva::segment {

inline constexpr size_t kNumericHistogramMaxBucketSize = 10000;
inline constexpr double kNumericHistogramPrecision = 0.01;

// A range over the index's value type; `empty` when it can keep no value.
template <typename T>
struct NumericRange {
  Range<T> range;
  bool empty = false;
};

enum class NumericKind : uint8_t { kInteger, kDatetime, kFloat };

// The range in the index's value type: float bounds as they are for floats and mapped to the
// integers they keep otherwise, date-time bounds as microseconds; at most one bound per side.
template <typename T>
NumericRange<T> numeric_range(const RangeCondition& condition);

template <typename T>
class MutableNumericIndex {
 public:
  MutableNumericIndex(DbHandle db, const std::string& field_name)
      : column_(std::move(db), field_name + "_numeric") {}
  explicit MutableNumericIndex(DatabaseColumnWrapper column) : column_(std::move(column)) {}

  // False when the column family does not exist. A corrupt record fails the load and leaves the
  // index as it was.
  bool load();
  // Sets the point's values (callers remove the point first).
  void add_many_to_list(PointOffsetType p, std::vector<T> values);
  void remove_point(PointOffsetType p);

  std::optional<HistogramPoint<T>> left_neighbor(const HistogramPoint<T>& p) const;
  std::optional<HistogramPoint<T>> right_neighbor(const HistogramPoint<T>& p) const;

  const absl::btree_map<std::string, PointOffsetType>& key_map() const { return key_map_; }
  const std::vector<std::vector<T>>& point_to_values() const { return point_to_values_; }
  std::vector<std::vector<T>>& point_to_values() { return point_to_values_; }
  const Histogram<T>& histogram() const { return histogram_; }
  Histogram<T>& histogram() { return histogram_; }
  size_t points_count() const { return points_count_; }
  size_t max_values_per_point() const { return max_values_per_point_; }
  size_t total_values() const { return key_map_.size(); }
  const DatabaseColumnWrapper& column() const { return column_; }

 private:
  DatabaseColumnWrapper column_;
  std::vector<std::vector<T>> point_to_values_;
  absl::btree_map<std::string, PointOffsetType> key_map_;
  Histogram<T> histogram_{kNumericHistogramMaxBucketSize, kNumericHistogramPrecision};
  size_t points_count_ = 0;
  size_t max_values_per_point_ = 0;
};

template <typename T>
struct NumericIndexKey {
  T value;
  PointOffsetType idx;
  bool deleted = false;
};

template <typename T>
class ImmutableNumericIndex {
 public:
  using KeyBound = Bound<std::pair<T, PointOffsetType>>;

  ImmutableNumericIndex(DbHandle db, const std::string& field_name)
      : column_(std::move(db), field_name + "_numeric") {}

  // Loads through a mutable index over the same column; false when the column family does not
  // exist. A failed load keeps nothing.
  bool load();
  void remove_point(PointOffsetType p);

  // Array positions of a bound (binary search over all keys, deleted ones too).
  size_t find_start_index(const KeyBound& bound) const;
  size_t find_end_index(const KeyBound& bound) const;

  std::optional<HistogramPoint<T>> left_neighbor(const HistogramPoint<T>& p) const;
  std::optional<HistogramPoint<T>> right_neighbor(const HistogramPoint<T>& p) const;

  const std::vector<NumericIndexKey<T>>& keys() const { return keys_; }
  const ImmutablePointToValues<T>& point_to_values() const { return point_to_values_; }
  const Histogram<T>& histogram() const { return histogram_; }
  size_t points_count() const { return points_count_; }
  size_t max_values_per_point() const { return max_values_per_point_; }
  size_t total_values() const { return keys_.size() - deleted_count_; }
  const DatabaseColumnWrapper& column() const { return column_; }

 private:
  std::vector<NumericIndexKey<T>> keys_;
  size_t deleted_count_ = 0;
  DatabaseColumnWrapper column_;
  ImmutablePointToValues<T> point_to_values_;
  Histogram<T> histogram_{kNumericHistogramMaxBucketSize, kNumericHistogramPrecision};
  size_t points_count_ = 0;
  size_t max_values_per_point_ = 1;
};

// T is double (float fields) or int64_t (integer and date-time fields).
template <typename T>
class NumericIndex final : public PayloadFieldIndex {
 public:
  NumericIndex(DbHandle db, const std::string& field_name, bool appendable, NumericKind kind);

  bool is_appendable() const { return std::holds_alternative<MutableNumericIndex<T>>(v_); }
  NumericKind numeric_kind() const { return kind_; }
  // The value taken from one JSON value, if any.
  std::optional<T> get_value(const json::Value& v) const;
  // Refused on the immutable form ("Can't add values to immutable numeric index").
  void add_many(PointOffsetType id, std::vector<T> values);
  // No primary conditions.
  CardinalityEstimation range_cardinality(const NumericRange<T>& range) const;
  const Histogram<T>& histogram() const;
  size_t max_values_per_point() const;
  size_t total_values() const;

  size_t count_indexed_points() const override;
  bool load() override;
  void clear() override;
  Flusher flusher() const override { return column().flusher(); }
  PointIter filter(const FieldCondition& condition) const override;
  CardinalityEstimation estimate_cardinality(const FieldCondition& condition) const override;
  std::vector<PayloadBlockCondition> payload_blocks(size_t threshold,
                                                    const JsonPathV2& key) const override;
  void add_point(PointOffsetType id, std::span<const json::Value* const> payload) override;
  void remove_point(PointOffsetType id) override;
  size_t values_count(PointOffsetType id) const override;
  bool values_is_empty(PointOffsetType id) const override { return values_count(id) == 0; }
  const DatabaseColumnWrapper& column() const override;
  PayloadIndexTelemetry get_telemetry_data() const override;
  std::optional<PointChecker> range_checker(const RangeCondition& range) const override;

 private:
  // Calls f for each value of the point until it returns true; false without values.
  template <typename F>
  bool any_value(PointOffsetType id, F&& f) const;

  NumericKind kind_;
  std::variant<MutableNumericIndex<T>, ImmutableNumericIndex<T>> v_;
};

extern template class MutableNumericIndex<double>;
extern template class MutableNumericIndex<int64_t>;
extern template class ImmutableNumericIndex<double>;
extern template class ImmutableNumericIndex<int64_t>;
extern template class NumericIndex<double>;
extern template class NumericIndex<int64_t>;

}  // namespace quorva::segment
