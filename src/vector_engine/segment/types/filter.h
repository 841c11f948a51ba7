#pragma once
// Vector search filters (`Filter`, `Condition`, the leaf `FieldCondition`) and the rule by which
// one payload value satisfies each part of a field condition; the typing of payload values for
// indexing; date-time text; the payload selector of search results.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "vector_engine/segment/json_path/json_path.h"
#include "vector_engine/segment/types/config.h"
#include "vector_engine/segment/types/payload.h"
#include "vector_engine/segment/types/point_id.h"

namespace quorva::segment {

// One instant in UTC with nanosecond precision, ordered chronologically.
struct DateTimeWrapper {
  int64_t days = 0;         // since 1970-01-01
  int64_t seconds = 0;      // of the day, 0 to 86399
  int64_t nanoseconds = 0;  // 0 to 999999999
  // RFC 3339, then "%Y-%m-%dT%H:%M:%S%.f%#z", the same with a space, both without an offset (UTC),
  // "%Y-%m-%d %H:%M" and "%Y-%m-%d" (UTC); none when no form takes the whole text.
  static std::optional<DateTimeWrapper> from_str(std::string_view text);
  // Microseconds since the epoch (nanoseconds / 1000 rounded down).
  int64_t timestamp_micros() const;
  friend auto operator<=>(const DateTimeWrapper&, const DateTimeWrapper&) = default;
};

// A keyword set or an integer set, distinct values in insertion order; sets above 12 values are
// looked up through a hash index, smaller ones by a linear scan (the answers are the same).
class ValueSet {
 public:
  static ValueSet keywords(std::vector<std::string> values);
  static ValueSet integers(std::vector<int64_t> values);
  bool is_keywords() const { return is_keywords_; }
  bool contains(std::string_view keyword) const;
  bool contains(int64_t integer) const;
  size_t size() const { return is_keywords_ ? keywords_.size() : integers_.size(); }
  bool empty() const { return size() == 0; }
  // The members in insertion order.
  const std::vector<std::string>& keyword_values() const { return keywords_; }
  const std::vector<int64_t>& integer_values() const { return integers_; }

 private:
  struct Fnv {
    size_t operator()(std::string_view s) const;
    size_t operator()(int64_t v) const;
  };
  bool is_keywords_ = true;
  std::vector<std::string> keywords_;
  std::vector<int64_t> integers_;
  std::unordered_set<std::string, Fnv> keyword_index_;
  std::unordered_set<int64_t, Fnv> integer_index_;
};

struct Match {
  enum class Kind : uint8_t { kValue, kText, kAny, kExcept };
  Kind kind = Kind::kValue;
  // kValue: a keyword, a signed 64-bit integer or a boolean.
  std::variant<std::string, int64_t, bool> value;
  std::string text;  // kText
  ValueSet set;      // kAny, kExcept

  static Match keyword(std::string k) { return Match{Kind::kValue, std::move(k), {}, {}}; }
  static Match integer(int64_t i) { return Match{Kind::kValue, i, {}, {}}; }
  static Match boolean(bool b) { return Match{Kind::kValue, b, {}, {}}; }
  static Match text_match(std::string t) {
    return Match{Kind::kText, std::string(), std::move(t), {}};
  }
  static Match any(ValueSet s) { return Match{Kind::kAny, std::string(), {}, std::move(s)}; }
  static Match except(ValueSet s) { return Match{Kind::kExcept, std::string(), {}, std::move(s)}; }
  bool check_match(const json::Value& v) const;
};

template <typename T>
struct Range {
  std::optional<T> lt;
  std::optional<T> gt;
  std::optional<T> gte;
  std::optional<T> lte;
  bool check(const T& v) const {
    return (!lt || v < *lt) && (!gt || v > *gt) && (!gte || v >= *gte) && (!lte || v <= *lte);
  }
};

// A date-time range as microseconds since the epoch.
Range<int64_t> map_to_micros(const Range<DateTimeWrapper>& r);
Range<double> map_to_micros_f64(const Range<DateTimeWrapper>& r);

using RangeCondition = std::variant<Range<double>, Range<DateTimeWrapper>>;
using ValueCountCondition = Range<uint64_t>;

struct GeoPoint {
  double lon = 0;
  double lat = 0;
};
struct GeoBoundingBox {
  GeoPoint top_left;
  GeoPoint bottom_right;
  bool check_match(const json::Value& v) const;
  bool check_point(const GeoPoint& p) const;
};
struct GeoRadius {
  GeoPoint center;
  double radius = 0;  // meters
  bool check_match(const json::Value& v) const;
  bool check_point(const GeoPoint& p) const;
};
struct GeoLineString {
  std::vector<GeoPoint> points;
};
struct GeoPolygon {
  GeoLineString exterior;
  std::optional<std::vector<GeoLineString>> interiors;
  // Rings closed by appending their first point when they are open.
  std::vector<std::vector<GeoPoint>> convert() const;
  bool check_match(const json::Value& v) const;
  bool check_point(const GeoPoint& p) const;
};

// The great-circle distance in meters by the haversine formula (radius 6371008.8 m).
double haversine_meters(const GeoPoint& a, const GeoPoint& b);

struct FieldCondition {
  JsonPathV2 key;
  std::optional<Match> match;
  std::optional<RangeCondition> range;
  std::optional<GeoBoundingBox> geo_bounding_box;
  std::optional<GeoRadius> geo_radius;
  std::optional<GeoPolygon> geo_polygon;
  std::optional<ValueCountCondition> values_count;
  // True when some part that is set holds (match, range, geo_radius, geo_bounding_box,
  // geo_polygon, values_count, in this order).
  bool check_match(const json::Value& v) const;
};

// Types for indexing: numbers with a signed-integer value are Integer, other floats Float,
// strings Keyword, objects with numeric "lon" and "lat" Geo; everything else none.
std::optional<PayloadSchemaType> value_type(const json::Value& v);
// An array: the one type all its elements share (none counts as a type); else value_type.
std::optional<PayloadSchemaType> infer_value_type(const json::Value& v);
std::optional<PayloadSchemaType> infer_collection_value_type(
    std::span<const json::Value* const> values);

struct Condition;

// At least `min_count` of the conditions hold.
struct MinShould {
  std::vector<Condition> conditions;
  uint64_t min_count = 0;
};

// Four optional clauses, checked in this order: should (one holds; an empty list holds for no
// point), min_should, must (all hold), must_not (none holds).
struct Filter {
  std::optional<std::vector<Condition>> should;
  std::optional<MinShould> min_should;
  std::optional<std::vector<Condition>> must;
  std::optional<std::vector<Condition>> must_not;
};

struct Condition {
  enum class Kind : uint8_t { kField, kIsEmpty, kIsNull, kHasId, kNested, kFilter };
  Kind kind = Kind::kField;
  FieldCondition field;                  // kField
  JsonPathV2 key;                        // kIsEmpty, kIsNull, kNested
  std::vector<ExtendedPointId> ids;      // kHasId, distinct
  std::shared_ptr<const Filter> filter;  // kNested (applied to each object of the array), kFilter

  static Condition make_field(FieldCondition c) {
    Condition r;
    r.field = std::move(c);
    return r;
  }
  static Condition is_empty(JsonPathV2 key) { return keyed(Kind::kIsEmpty, std::move(key)); }
  static Condition is_null(JsonPathV2 key) { return keyed(Kind::kIsNull, std::move(key)); }
  static Condition has_id(std::vector<ExtendedPointId> ids);
  static Condition nested(JsonPathV2 key, Filter filter) {
    Condition r = keyed(Kind::kNested, std::move(key));
    r.filter = std::make_shared<const Filter>(std::move(filter));
    return r;
  }
  static Condition sub_filter(Filter filter) {
    Condition r;
    r.kind = Kind::kFilter;
    r.filter = std::make_shared<const Filter>(std::move(filter));
    return r;
  }

 private:
  static Condition keyed(Kind kind, JsonPathV2 key) {
    Condition r;
    r.kind = kind;
    r.key = std::move(key);
    return r;
  }
};

struct PayloadSelector {
  enum class Kind : uint8_t { kInclude, kExclude };
  Kind kind = Kind::kInclude;
  std::vector<JsonPathV2> paths;
  Payload process(const Payload& payload) const;
};

// The 12-byte numeric index key: the value with its sign bit flipped as u64 big-endian, then the
// offset as u32 big-endian; byte order equals (value, offset) order.
std::array<uint8_t, 12> numeric_key(int64_t value, uint32_t offset);

}  // namespace quorva::segment

namespace quorva::segment {

// A bound of a range: inclusive, exclusive or none.
template <typename T>
struct Bound {
  enum class Kind : uint8_t { kIncluded, kExcluded, kUnbounded };
  Kind kind = Kind::kUnbounded;
  T value{};
};

// The same kind of bound on the 12-byte form of a (value, offset) numeric key.
Bound<std::array<uint8_t, 12>> bound_map(const Bound<std::pair<int64_t, uint32_t>>& b);

}  // namespace quorva::segment
