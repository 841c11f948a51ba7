#pragma once
// The map index: exact-value conditions (one value, any of a list, none of a list) on a keyword
// field or a 64-bit integer field.
//
// Records live in the column family "{}_map", one per (value, point): the key is the text
// "{value}/{offset}" (keywords as they are, slashes included; integers in decimal), the value is
// empty. They are read back by splitting at the last slash.
//
// The mutable form keeps per-point value lists and, per value, the ordered set of its points. The
// immutable form is built whole from the same records at load: the points of every value lie in
// one run of a shared array, so a lookup is one hash probe and a slice; it only loses points.
#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_map.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vector_engine/segment/index/field_index/field_index.h"
#include "vector_engine/segment/index/field_index/immutable_point_to_values.h"

namespace quorva::segment {

// N is std::string (keywords) or int64_t (integers).
template <typename N>
class MutableMapIndex {
 public:
  MutableMapIndex(DbHandle db, const std::string& field_name)
      : column_(std::move(db), field_name + "_map") {}
  explicit MutableMapIndex(DatabaseColumnWrapper column) : column_(std::move(column)) {}

  // False when the column family does not exist.
  bool load_from_db();
  // Replaces the point's list (callers remove the point first); an empty list stores nothing.
  void add_many(PointOffsetType id, std::vector<N> values);
  void remove_point(PointOffsetType id);

  // Null for an unknown value; a value whose points were all removed keeps an empty set.
  template <typename K>
  const absl::btree_set<PointOffsetType>* points_of(const K& value) const {
    auto it = value_to_points_.find(value);
    return it == value_to_points_.end() ? nullptr : &it->second;
  }
  const std::vector<N>* values_of(PointOffsetType id) const {
    return id < point_to_values_.size() ? &point_to_values_[id] : nullptr;
  }
  const absl::flat_hash_map<N, absl::btree_set<PointOffsetType>>& value_to_points() const {
    return value_to_points_;
  }
  std::vector<std::vector<N>>& point_to_values() { return point_to_values_; }
  size_t indexed_points() const { return indexed_points_; }
  size_t total_values() const { return total_values_; }
  const DatabaseColumnWrapper& column() const { return column_; }

 private:
  std::vector<std::vector<N>> point_to_values_;
  absl::flat_hash_map<N, absl::btree_set<PointOffsetType>> value_to_points_;
  size_t indexed_points_ = 0;
  size_t total_values_ = 0;
  DatabaseColumnWrapper column_;
};

template <typename N>
class ImmutableMapIndex {
 public:
  ImmutableMapIndex(DbHandle db, const std::string& field_name);

  // Loads a mutable index from the column family and packs it; false when the family does not
  // exist (the index is then empty). A failed load leaves the index as it was.
  bool load_from_db();
  // Takes the point out of every run it is in and deletes its records.
  void remove_point(PointOffsetType id);

  // The points of the value's run, in run order (ascending after loading); empty when unknown.
  template <typename K>
  std::span<const PointOffsetType> get_iterator(const K& value) const {
    if (value_to_points_.empty()) return {};
    auto it = value_to_points_.find(value);
    if (it == value_to_points_.end()) return {};
    return std::span<const PointOffsetType>(point_container_.data() + it->second.first,
                                            it->second.second - it->second.first);
  }
  // None for a value that is not in the map (also once its run has lost every point).
  template <typename K>
  std::optional<size_t> get_points_with_value_count(const K& value) const {
    if (value_to_points_.empty()) return std::nullopt;
    auto it = value_to_points_.find(value);
    if (it == value_to_points_.end()) return std::nullopt;
    return it->second.second - it->second.first;
  }
  std::optional<std::span<const N>> values_of(PointOffsetType id) const {
    return point_to_values_.get_values(id);
  }
  const absl::flat_hash_map<N, std::pair<uint32_t, uint32_t>>& value_to_points() const {
    return value_to_points_;
  }
  size_t indexed_points() const { return indexed_points_; }
  size_t total_values() const { return values_count_; }
  const DatabaseColumnWrapper& column() const { return column_; }

 private:
  std::vector<PointOffsetType> point_container_;
  absl::flat_hash_map<N, std::pair<uint32_t, uint32_t>> value_to_points_;
  ImmutablePointToValues<N> point_to_values_;
  size_t indexed_points_ = 0;
  size_t values_count_ = 0;
  DatabaseColumnWrapper column_;
};

template <typename N>
class MapIndex final : public PayloadFieldIndex {
 public:
  // The mutable form when `appendable`, else the immutable one.
  MapIndex(DbHandle db, const std::string& field_name, bool appendable);

  bool is_appendable() const { return std::holds_alternative<MutableMapIndex<N>>(v_); }
  // The points holding the value, ascending (immutable: run order); empty when unknown.
  std::vector<PointOffsetType> get_iterator(const N& value) const;
  // Mutable: the set's size (0 once emptied); immutable: the run's length; none when unknown.
  std::optional<size_t> get_points_with_value_count(const N& value) const;
  size_t total_values() const;
  size_t distinct_values() const;
  // Calls `f` for each value of the point until it returns true; false without values.
  template <typename F>
  bool any_value(PointOffsetType id, F&& f) const;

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
  std::optional<PointChecker> match_checker(const Match& match) const override;

  // Refused on the immutable form ("Can't add values to immutable map index").
  void add_many(PointOffsetType id, std::vector<N> values);
  // The estimate of an except-match of the listed values.
  CardinalityEstimation except_cardinality(const ValueSet& excluded) const;

 private:
  std::variant<MutableMapIndex<N>, ImmutableMapIndex<N>> v_;
};

extern template class MutableMapIndex<std::string>;
extern template class MutableMapIndex<int64_t>;
extern template class ImmutableMapIndex<std::string>;
extern template class ImmutableMapIndex<int64_t>;
extern template class MapIndex<std::string>;
extern template class MapIndex<int64_t>;

template <typename N>
template <typename F>
bool MapIndex<N>::any_value(PointOffsetType id, F&& f) const {
  if (const auto* m = std::get_if<MutableMapIndex<N>>(&v_)) {
    const auto* values = m->values_of(id);
    if (values == nullptr) return false;
    for (const N& v : *values) {
      if (f(v)) return true;
    }
    return false;
  }
  const auto values = std::get<ImmutableMapIndex<N>>(v_).values_of(id);
  if (!values) return false;
  for (const N& v : *values) {
    if (f(v)) return true;
  }
  return false;
}

}  // namespace quorva::segment
