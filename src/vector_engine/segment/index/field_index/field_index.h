#pragma once
// Payload field indexes: the interface every index kind implements, and `FieldIndex`, one index of
// one payload field tagged with its kind.
//
// A payload index keeps, per indexed field, an ordered list of `FieldIndex` chosen from the
// field's schema (`index_selector`). Every kind keeps its records in one column family of the
// payload index database named after the field's path text and a suffix ("{}_map",
// "{}_numeric", "{}_geo", "{}_fts", "{}_binary"), and comes in a mutable form (appendable
// segments) or an immutable one (built whole at load, removals only); the boolean kind has one.
//
// Errors are thrown as OperationError. A kind that cannot answer a condition in `filter` or
// `estimate_cardinality` throws; the payload index then asks the field's next index.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "vector_engine/common/scored_point_offset.h"
#include "vector_engine/segment/common/flusher.h"
#include "vector_engine/segment/common/rocksdb_wrapper.h"
#include "vector_engine/segment/json_path/json_path.h"
#include "vector_engine/segment/types/filter.h"

namespace quorva::segment {

using brenix_common::PointOffsetType;

// A condition whose points an index enumerates: a field condition, an is-empty or is-null test
// on a key, or a set of point offsets (ascending).
struct PrimaryCondition {
  enum class Kind : uint8_t { kCondition, kIsEmpty, kIsNull, kIds };
  Kind kind = Kind::kCondition;
  std::shared_ptr<const FieldCondition> condition;          // kCondition
  JsonPathV2 key;                                           // kIsEmpty, kIsNull
  std::shared_ptr<const std::vector<PointOffsetType>> ids;  // kIds

  static PrimaryCondition of(FieldCondition c) {
    PrimaryCondition p;
    p.condition = std::make_shared<const FieldCondition>(std::move(c));
    return p;
  }
};

// How many of a segment's available points a filter or condition keeps. When
// `primary_conditions` is not empty, the points that the indexes enumerate for them include
// every point kept.
struct CardinalityEstimation {
  std::vector<PrimaryCondition> primary_conditions;
  uint64_t min = 0;
  uint64_t expected = 0;
  uint64_t max = 0;

  static CardinalityEstimation exact(uint64_t count) { return {{}, count, count, count}; }
  // No primary conditions, 0, total / 2, total.
  static CardinalityEstimation unknown(uint64_t total) { return {{}, 0, total / 2, total}; }
  CardinalityEstimation&& with_primary_clause(PrimaryCondition c) && {
    primary_conditions.push_back(std::move(c));
    return std::move(*this);
  }
};

// A field condition matching exactly one indexed value (token, cell) and its number of points.
struct PayloadBlockCondition {
  FieldCondition condition;
  uint64_t cardinality = 0;
};

struct PayloadIndexTelemetry {
  std::optional<std::string> field_name;
  size_t points_values_count = 0;
  size_t points_count = 0;
  std::optional<size_t> histogram_bucket_size;
};

// A sequence of point offsets produced on demand; it may borrow the index that made it.
class PointIter {
 public:
  PointIter() = default;
  // Borrows the offsets.
  static PointIter of_span(std::span<const PointOffsetType> points) {
    PointIter it;
    it.span_ = points;
    return it;
  }
  static PointIter of_vector(std::vector<PointOffsetType> points) {
    PointIter it;
    it.owned_ = std::make_shared<std::vector<PointOffsetType>>(std::move(points));
    it.span_ = *it.owned_;
    return it;
  }
  // `next` gives none at the end.
  static PointIter of_fn(std::function<std::optional<PointOffsetType>()> next) {
    PointIter it;
    it.next_ = std::move(next);
    return it;
  }
  std::optional<PointOffsetType> next() {
    if (next_) return next_();
    if (pos_ < span_.size()) return span_[pos_++];
    return std::nullopt;
  }
  // Calls `f` for every remaining offset.
  template <typename F>
  void for_each(F&& f) {
    if (next_) {
      while (auto p = next_()) f(*p);
      return;
    }
    for (; pos_ < span_.size(); ++pos_) f(span_[pos_]);
  }
  std::vector<PointOffsetType> collect() {
    if (!next_) {
      std::vector<PointOffsetType> out(span_.begin() + pos_, span_.end());
      pos_ = span_.size();
      return out;
    }
    std::vector<PointOffsetType> out;
    for_each([&](PointOffsetType p) { out.push_back(p); });
    return out;
  }

 private:
  std::shared_ptr<std::vector<PointOffsetType>> owned_;
  std::span<const PointOffsetType> span_;
  size_t pos_ = 0;
  std::function<std::optional<PointOffsetType>()> next_;
};

// A test of one point, made once per search for one condition.
using PointChecker = std::function<bool(PointOffsetType)>;

// The kinds of field index, in this order.
enum class FieldIndexKind : uint8_t {
  kIntegerNumeric,
  kDatetimeNumeric,
  kIntegerMap,
  kKeywordMap,
  kFloatNumeric,
  kGeo,
  kFullText,
  kBoolean,
};
std::string_view field_index_kind_name(FieldIndexKind kind);

// What every index kind implements: queries and persistence, feeding payload values in, and the
// per-point checkers that filtering builds from it.
class PayloadFieldIndex {
 public:
  virtual ~PayloadFieldIndex() = default;

  // Points that hold at least one value.
  virtual size_t count_indexed_points() const = 0;
  // True when the records were read, false when the column family does not exist.
  virtual bool load() = 0;
  // Deletes the stored records; the index is discarded afterwards.
  virtual void clear() = 0;
  virtual Flusher flusher() const = 0;
  // The points that satisfy the condition; throws when the kind cannot answer it.
  virtual PointIter filter(const FieldCondition& condition) const = 0;
  // Throws when the kind cannot estimate the condition.
  virtual CardinalityEstimation estimate_cardinality(const FieldCondition& condition) const = 0;
  // One block per indexed value whose point count passes the threshold (the rule is the kind's).
  virtual std::vector<PayloadBlockCondition> payload_blocks(size_t threshold,
                                                            const JsonPathV2& key) const = 0;

  // The values found at the field's path in a point's payload: removes the point, then adds
  // those the kind accepts (an array contributes its elements, one level deep).
  virtual void add_point(PointOffsetType id, std::span<const json::Value* const> payload) = 0;
  // Forgets every value of the point; an unknown point is no error.
  virtual void remove_point(PointOffsetType id) = 0;
  // 0 and empty for an offset beyond the stored points.
  virtual size_t values_count(PointOffsetType id) const = 0;
  virtual bool values_is_empty(PointOffsetType id) const = 0;
  // Whether this kind decides the condition for one payload value by itself (only the full-text
  // kind does, for text matches); none falls back to the generic value check.
  virtual std::optional<bool> check_condition(const FieldCondition&, const json::Value&) const {
    return std::nullopt;
  }
  // The column family of the records (dropped and made again by `FieldIndex::recreate`).
  virtual const DatabaseColumnWrapper& column() const = 0;
  // Without the field name (the payload index fills it in).
  virtual PayloadIndexTelemetry get_telemetry_data() const = 0;

  // Checkers over the index's own per-point values, for the condition parts this kind answers;
  // none for a part it does not answer (the filter then tries the field's next index). A point
  // with no values fails every checker.
  virtual std::optional<PointChecker> match_checker(const Match&) const { return std::nullopt; }
  virtual std::optional<PointChecker> range_checker(const RangeCondition&) const {
    return std::nullopt;
  }
  virtual std::optional<PointChecker> geo_radius_checker(const GeoRadius&) const {
    return std::nullopt;
  }
  virtual std::optional<PointChecker> geo_bounding_box_checker(const GeoBoundingBox&) const {
    return std::nullopt;
  }
  virtual std::optional<PointChecker> geo_polygon_checker(const GeoPolygon&) const {
    return std::nullopt;
  }
};

// One field index of one payload field.
class FieldIndex {
 public:
  FieldIndex(FieldIndexKind kind, std::unique_ptr<PayloadFieldIndex> index)
      : kind_(kind), index_(std::move(index)) {}

  FieldIndexKind kind() const { return kind_; }
  PayloadFieldIndex& as_payload_field_index() { return *index_; }
  const PayloadFieldIndex& as_payload_field_index() const { return *index_; }
  // The held index as its own type (the kind tells which).
  template <typename T>
  const T& as() const {
    return static_cast<const T&>(*index_);
  }

  void add_point(PointOffsetType id, std::span<const json::Value* const> payload) {
    index_->add_point(id, payload);
  }
  void remove_point(PointOffsetType id) { index_->remove_point(id); }
  std::optional<bool> check_condition(const FieldCondition& c, const json::Value& v) const {
    return index_->check_condition(c, v);
  }
  size_t values_count(PointOffsetType id) const { return index_->values_count(id); }
  bool values_is_empty(PointOffsetType id) const { return index_->values_is_empty(id); }
  bool load() { return index_->load(); }
  // Drops the column family and creates it again empty; the in-memory state stays as it is.
  void recreate() const;
  PayloadIndexTelemetry get_telemetry_data() const { return index_->get_telemetry_data(); }

 private:
  FieldIndexKind kind_;
  std::unique_ptr<PayloadFieldIndex> index_;
};

// The values a point contributes from the values at a field's path: each value `get` accepts,
// and each accepted element of an array (not descending into arrays inside it).
template <typename T, typename Get>
std::vector<T> collect_values(std::span<const json::Value* const> payload, Get&& get) {
  std::vector<T> out;
  for (const json::Value* v : payload) {
    if (v->is_array()) {
      for (const json::Value& e : v->as_array()) {
        if (auto x = get(e)) out.push_back(std::move(*x));
      }
    } else if (auto x = get(*v)) {
      out.push_back(std::move(*x));
    }
  }
  return out;
}

// A JSON integer within the signed 64-bit range; floats (integral ones too) are refused.
std::optional<int64_t> integer_value(const json::Value& v);
std::optional<std::string> keyword_value(const json::Value& v);

}  // namespace quorva::segment
