#pragma once
// The geo index: bounding-box, radius and polygon conditions on fields of {"lon", "lat"} points.
//
// Every value is filed under its 12-character geohash. Records live in the column family
// "{}_geo", one per (cell, point): the key is the text "{geohash}/{offset}", the value the
// latitude then the longitude as big-endian IEEE doubles (16 bytes); two values of one point in
// one cell share a record. Every prefix of a stored hash, the empty one included, carries the
// number of points and of values under it, so estimates read counts and never scan points.
// A condition is answered by its geohash cover (geo_hash.h): the points stored under the cover's
// cells, each checked against its own coordinates.
//
// The mutable form keeps ordered maps; the immutable form, loaded whole from the records, keeps
// sorted arrays and only loses points.
#include <absl/container/btree_map.h>
#include <absl/container/btree_set.h>

#include <string>
#include <variant>
#include <vector>

#include "vector_engine/segment/index/field_index/field_index.h"
#include "vector_engine/segment/index/field_index/geo_hash.h"
#include "vector_engine/segment/index/field_index/immutable_point_to_values.h"

namespace quorva::segment {

using geo_hash::GeoHash;

class MutableGeoMapIndex {
 public:
  MutableGeoMapIndex(DbHandle db, const std::string& field_name)
      : column_(std::move(db), field_name + "_geo") {}
  explicit MutableGeoMapIndex(DatabaseColumnWrapper column) : column_(std::move(column)) {}

  // False when the column family does not exist; a corrupt record fails the load and leaves the
  // index as it was.
  bool load();
  void add_many_geo_points(PointOffsetType p, const std::vector<GeoPoint>& points);
  void remove_point(PointOffsetType p);

  const std::vector<std::vector<GeoPoint>>& point_to_values() const { return point_to_values_; }
  std::vector<std::vector<GeoPoint>>& point_to_values() { return point_to_values_; }
  const absl::btree_map<GeoHash, size_t>& points_per_hash() const { return points_per_hash_; }
  const absl::btree_map<GeoHash, size_t>& values_per_hash() const { return values_per_hash_; }
  const absl::btree_map<GeoHash, absl::btree_set<PointOffsetType>>& points_map() const {
    return points_map_;
  }
  size_t points_count() const { return points_count_; }
  size_t points_values_count() const { return points_values_count_; }
  size_t max_values_per_point() const { return max_values_per_point_; }
  const DatabaseColumnWrapper& column() const { return column_; }

 private:
  void increment_hash_value_counts(const GeoHash& hash);
  void increment_hash_point_counts(const std::vector<GeoHash>& hashes);

  std::vector<std::vector<GeoPoint>> point_to_values_;
  DatabaseColumnWrapper column_;
  absl::btree_map<GeoHash, size_t> points_per_hash_;
  absl::btree_map<GeoHash, size_t> values_per_hash_;
  absl::btree_map<GeoHash, absl::btree_set<PointOffsetType>> points_map_;
  size_t points_count_ = 0;
  size_t points_values_count_ = 0;
  size_t max_values_per_point_ = 0;
};

class ImmutableGeoMapIndex {
 public:
  struct Counts {
    GeoHash hash;
    uint32_t points;
    uint32_t values;
  };

  ImmutableGeoMapIndex(DbHandle db, const std::string& field_name)
      : column_(std::move(db), field_name + "_geo") {}

  // Loads through a mutable index over the same column; a failed load keeps nothing.
  bool load();
  void remove_point(PointOffsetType p);

  const std::vector<Counts>& counts_per_hash() const { return counts_per_hash_; }
  const std::vector<std::pair<GeoHash, absl::btree_set<PointOffsetType>>>& points_map() const {
    return points_map_;
  }
  const ImmutablePointToValues<GeoPoint>& point_to_values() const { return point_to_values_; }
  size_t points_count() const { return points_count_; }
  size_t points_values_count() const { return points_values_count_; }
  size_t max_values_per_point() const { return max_values_per_point_; }
  const DatabaseColumnWrapper& column() const { return column_; }

 private:
  Counts* find_counts(std::string_view hash);

  std::vector<Counts> counts_per_hash_;
  std::vector<std::pair<GeoHash, absl::btree_set<PointOffsetType>>> points_map_;
  ImmutablePointToValues<GeoPoint> point_to_values_;
  DatabaseColumnWrapper column_;
  size_t points_count_ = 0;
  size_t points_values_count_ = 0;
  size_t max_values_per_point_ = 0;
};

class GeoMapIndex final : public PayloadFieldIndex {
 public:
  // Covers of conditions are asked for with at most this many cells.
  static constexpr size_t kMaxRegions = 12;

  GeoMapIndex(DbHandle db, const std::string& field_name, bool appendable);

  bool is_appendable() const { return std::holds_alternative<MutableGeoMapIndex>(v_); }
  // A {"lon", "lat"} object of numbers within range, other members ignored.
  static std::optional<GeoPoint> get_value(const json::Value& v);
  // The points stored under the cells (and their sub-cells), each once, in cell order; lazy: a
  // cell's stored sub-cells are looked up when the previous cell is used up.
  PointIter get_iterator(std::vector<GeoHash> hashes) const;
  // Estimated from the prefix counts alone; no hashes, or no values at all, give exactly 0.
  CardinalityEstimation match_cardinality(const std::vector<GeoHash>& hashes) const;
  // Non-empty prefixes with more points than the threshold, in hash order.
  std::vector<std::pair<GeoHash, size_t>> get_large_hashes(size_t threshold) const;
  size_t points_values_count() const;
  size_t max_values_per_point() const;

  size_t count_indexed_points() const override;
  bool load() override;
  void clear() override { column().remove_column_family(); }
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
  std::optional<PointChecker> geo_radius_checker(const GeoRadius& radius) const override;
  std::optional<PointChecker> geo_bounding_box_checker(const GeoBoundingBox& box) const override;
  std::optional<PointChecker> geo_polygon_checker(const GeoPolygon& polygon) const override;

 private:
  // Calls f for each value of the point until it returns true; false without values.
  template <typename F>
  bool any_value(PointOffsetType id, F&& f) const;
  // The stored cells under a prefix, in hash order.
  template <typename F>
  void for_each_sub_region(const GeoHash& prefix, F&& f) const;
  // (points, values) under a prefix; 0 when absent.
  std::pair<size_t, size_t> prefix_counts(const GeoHash& hash) const;

  std::variant<MutableGeoMapIndex, ImmutableGeoMapIndex> v_;
};

}  // namespace quorva::segment
