#include "vector_engine/segment/types/filter.h"

#include <date/date.h>

#include <boost/geometry.hpp>
#include <boost/geometry/geometries/point_xy.hpp>
#include <boost/geometry/geometries/polygon.hpp>
#include <cmath>

#include "vector_engine/segment/types/geo_geometry.h"

namespace quorva::segment {

namespace bg = boost::geometry;

// ---------------------------------------------------------------------------------------------
// Date-times

namespace {

struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool done() const { return i >= s.size(); }
  char peek() const { return done() ? '\0' : s[i]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i;
    return true;
  }
  // Exactly `n` digits.
  std::optional<int64_t> digits(size_t n) {
    if (s.size() - i < n) return std::nullopt;
    int64_t v = 0;
    for (size_t k = 0; k < n; ++k) {
      const char c = s[i + k];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    i += n;
    return v;
  }
};

std::optional<DateTimeWrapper> parse_datetime(std::string_view text) {
  Cursor c{text};
  auto y = c.digits(4);
  if (!y || !c.eat('-')) return std::nullopt;
  auto mo = c.digits(2);
  if (!mo || !c.eat('-')) return std::nullopt;
  auto d = c.digits(2);
  if (!d) return std::nullopt;
  const date::year_month_day ymd{date::year(static_cast<int>(*y)),
                                 date::month(static_cast<unsigned>(*mo)),
                                 date::day(static_cast<unsigned>(*d))};
  if (!ymd.ok()) return std::nullopt;
  DateTimeWrapper out;
  out.days = date::sys_days(ymd).time_since_epoch().count();
  if (c.done()) return out;  // "%Y-%m-%d"
  const char sep = c.peek();
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  ++c.i;
  auto h = c.digits(2);
  if (!h || *h > 23 || !c.eat(':')) return std::nullopt;
  auto mi = c.digits(2);
  if (!mi || *mi > 59) return std::nullopt;
  if (c.done()) {
    if (sep != ' ') return std::nullopt;  // "%Y-%m-%d %H:%M"
    out.seconds = *h * 3600 + *mi * 60;
    return out;
  }
  if (!c.eat(':')) return std::nullopt;
  auto sec = c.digits(2);
  if (!sec || *sec > 59) return std::nullopt;
  int64_t nanos = 0;
  if (c.eat('.')) {
    size_t n = 0;
    while (n < 9 && !c.done() && c.peek() >= '0' && c.peek() <= '9') {
      nanos = nanos * 10 + (c.peek() - '0');
      ++c.i;
      ++n;
    }
    if (n == 0) return std::nullopt;
    for (size_t k = n; k < 9; ++k) nanos *= 10;
  }
  int64_t offset_seconds = 0;
  if (!c.done()) {
    while (c.peek() == ' ' || c.peek() == '\t') ++c.i;
    if (c.eat('Z') || c.eat('z')) {
      // UTC
    } else if (c.peek() == '+' || c.peek() == '-') {
      const int64_t sign = c.peek() == '-' ? -1 : 1;
      ++c.i;
      auto oh = c.digits(2);
      if (!oh) return std::nullopt;
      int64_t om = 0;
      if (!c.done()) {
        c.eat(':');
        auto m = c.digits(2);
        if (!m) return std::nullopt;
        om = *m;
      }
      if (*oh > 23 || om > 59) return std::nullopt;
      offset_seconds = sign * (*oh * 3600 + om * 60);
    } else {
      return std::nullopt;
    }
    if (!c.done()) return std::nullopt;
  }
  int64_t total = *h * 3600 + *mi * 60 + *sec - offset_seconds;
  int64_t day_shift = total >= 0 ? total / 86400 : -((-total + 86399) / 86400);
  out.days += day_shift;
  out.seconds = total - day_shift * 86400;
  out.nanoseconds = nanos;
  return out;
}

}  // namespace

std::optional<DateTimeWrapper> DateTimeWrapper::from_str(std::string_view text) {
  return parse_datetime(text);
}

int64_t DateTimeWrapper::timestamp_micros() const {
  return days * 86400000000LL + seconds * 1000000LL + nanoseconds / 1000;
}

Range<int64_t> map_to_micros(const Range<DateTimeWrapper>& r) {
  Range<int64_t> out;
  if (r.lt) out.lt = r.lt->timestamp_micros();
  if (r.gt) out.gt = r.gt->timestamp_micros();
  if (r.gte) out.gte = r.gte->timestamp_micros();
  if (r.lte) out.lte = r.lte->timestamp_micros();
  return out;
}

Range<double> map_to_micros_f64(const Range<DateTimeWrapper>& r) {
  Range<double> out;
  if (r.lt) out.lt = static_cast<double>(r.lt->timestamp_micros());
  if (r.gt) out.gt = static_cast<double>(r.gt->timestamp_micros());
  if (r.gte) out.gte = static_cast<double>(r.gte->timestamp_micros());
  if (r.lte) out.lte = static_cast<double>(r.lte->timestamp_micros());
  return out;
}

// ---------------------------------------------------------------------------------------------
// Matching

namespace {

std::optional<int64_t> signed_integer_value(const json::Value& v) {
  if (!v.is_number()) return std::nullopt;
  const json::Number& n = v.as_number();
  if (n.kind() == json::NumberKind::kFloat) return std::nullopt;
  return n.as_i64();
}

std::optional<GeoPoint> geo_point(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  const json::Value* lon = v.as_object().find("lon");
  const json::Value* lat = v.as_object().find("lat");
  if (lon == nullptr || lat == nullptr || !lon->is_number() || !lat->is_number())
    return std::nullopt;
  return GeoPoint{lon->as_number().as_double(), lat->as_number().as_double()};
}

}  // namespace

size_t ValueSet::Fnv::operator()(std::string_view s) const {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  return static_cast<size_t>(h);
}
size_t ValueSet::Fnv::operator()(int64_t v) const {
  uint64_t h = 0xcbf29ce484222325ull;
  for (int i = 0; i < 8; ++i)
    h = (h ^ ((static_cast<uint64_t>(v) >> (8 * i)) & 0xff)) * 0x100000001b3ull;
  return static_cast<size_t>(h);
}

ValueSet ValueSet::keywords(std::vector<std::string> values) {
  ValueSet s;
  for (auto& v : values) {
    if (std::find(s.keywords_.begin(), s.keywords_.end(), v) == s.keywords_.end())
      s.keywords_.push_back(std::move(v));
  }
  if (s.keywords_.size() > 12) s.keyword_index_.insert(s.keywords_.begin(), s.keywords_.end());
  return s;
}

ValueSet ValueSet::integers(std::vector<int64_t> values) {
  ValueSet s;
  s.is_keywords_ = false;
  for (auto v : values) {
    if (std::find(s.integers_.begin(), s.integers_.end(), v) == s.integers_.end())
      s.integers_.push_back(v);
  }
  if (s.integers_.size() > 12) s.integer_index_.insert(s.integers_.begin(), s.integers_.end());
  return s;
}

bool ValueSet::contains(std::string_view keyword) const {
  if (!is_keywords_) return false;
  if (keywords_.size() > 12) return keyword_index_.count(std::string(keyword)) > 0;
  return std::find(keywords_.begin(), keywords_.end(), keyword) != keywords_.end();
}

bool ValueSet::contains(int64_t integer) const {
  if (is_keywords_) return false;
  if (integers_.size() > 12) return integer_index_.count(integer) > 0;
  return std::find(integers_.begin(), integers_.end(), integer) != integers_.end();
}

Condition Condition::has_id(std::vector<ExtendedPointId> ids) {
  Condition r;
  r.kind = Kind::kHasId;
  std::unordered_set<ExtendedPointId, ExtendedPointIdHash> seen;
  for (auto& id : ids) {
    if (seen.insert(id).second) r.ids.push_back(std::move(id));
  }
  return r;
}

bool Match::check_match(const json::Value& v) const {
  switch (kind) {
    case Kind::kValue:
      if (const auto* k = std::get_if<std::string>(&value))
        return v.is_string() && v.as_string() == *k;
      if (const auto* i = std::get_if<int64_t>(&value)) {
        auto n = signed_integer_value(v);
        return n && *n == *i;
      }
      return v.is_bool() && v.as_bool() == std::get<bool>(value);
    case Kind::kText:
      return v.is_string() && (text.empty() || v.as_string().find(text) != std::string::npos);
    case Kind::kAny:
      if (set.is_keywords()) return v.is_string() && set.contains(std::string_view(v.as_string()));
      if (auto n = signed_integer_value(v)) return set.contains(*n);
      return false;
    case Kind::kExcept:
      if (v.is_null()) return false;
      if (set.is_keywords())
        return !v.is_string() || !set.contains(std::string_view(v.as_string()));
      if (v.is_number()) {
        auto n = signed_integer_value(v);
        return !n || !set.contains(*n);
      }
      return true;
  }
  return false;
}

bool GeoBoundingBox::check_match(const json::Value& v) const {
  auto p = geo_point(v);
  return p && check_point(*p);
}

bool GeoBoundingBox::check_point(const GeoPoint& p) const {
  return top_left.lon < p.lon && p.lon < bottom_right.lon && bottom_right.lat < p.lat &&
         p.lat < top_left.lat;
}

double haversine_meters(const GeoPoint& a, const GeoPoint& b) {
  constexpr double k = 0.017453292519943295;
  constexpr double r = 6371008.8;
  const double s1 = std::sin((b.lat - a.lat) * k / 2.0);
  const double s2 = std::sin((b.lon - a.lon) * k / 2.0);
  const double h = s1 * s1 + std::cos(a.lat * k) * std::cos(b.lat * k) * (s2 * s2);
  return 2.0 * std::asin(std::sqrt(h)) * r;
}

bool GeoRadius::check_match(const json::Value& v) const {
  auto p = geo_point(v);
  return p && check_point(*p);
}

bool GeoRadius::check_point(const GeoPoint& p) const {
  return haversine_meters(center, p) < radius;
}

std::vector<std::vector<GeoPoint>> GeoPolygon::convert() const {
  auto ring = [](const GeoLineString& l) {
    std::vector<GeoPoint> r = l.points;
    if (!r.empty() && (r.front().lon != r.back().lon || r.front().lat != r.back().lat))
      r.push_back(r.front());
    return r;
  };
  std::vector<std::vector<GeoPoint>> out = {ring(exterior)};
  if (interiors) {
    for (const auto& i : *interiors) out.push_back(ring(i));
  }
  return out;
}

bool GeoPolygon::check_match(const json::Value& v) const {
  auto p = geo_point(v);
  return p && check_point(*p);
}

bool GeoPolygon::check_point(const GeoPoint& p) const {
  if (exterior.points.empty()) return false;
  return geometry::strictly_within(p, geometry::to_polygon(*this));
}

namespace geometry {

namespace {
void append_ring(std::span<const GeoPoint> ring, Polygon::ring_type& out) {
  for (const auto& q : ring) bg::append(out, Point(q.lon, q.lat));
  if (!ring.empty() && (ring.front().lon != ring.back().lon || ring.front().lat != ring.back().lat))
    bg::append(out, Point(ring.front().lon, ring.front().lat));
}
}  // namespace

Polygon to_polygon(const GeoPolygon& polygon) {
  Polygon poly;
  append_ring(polygon.exterior.points, poly.outer());
  if (polygon.interiors) {
    poly.inners().resize(polygon.interiors->size());
    for (size_t i = 0; i < polygon.interiors->size(); ++i)
      append_ring((*polygon.interiors)[i].points, poly.inners()[i]);
  }
  bg::correct(poly);
  return poly;
}

Polygon ring_polygon(std::span<const GeoPoint> ring) {
  Polygon poly;
  append_ring(ring, poly.outer());
  bg::correct(poly);
  return poly;
}

bool strictly_within(const GeoPoint& p, const Polygon& polygon) {
  if (polygon.outer().empty()) return false;
  return bg::within(Point(p.lon, p.lat), polygon);
}

bool intersects(const Box& box, const Polygon& polygon) { return bg::intersects(box, polygon); }

}  // namespace geometry

bool FieldCondition::check_match(const json::Value& v) const {
  if (match && match->check_match(v)) return true;
  if (range) {
    if (const auto* f = std::get_if<Range<double>>(&*range)) {
      if (v.is_number() && f->check(v.as_number().as_double())) return true;
    } else if (v.is_string()) {
      auto dt = DateTimeWrapper::from_str(v.as_string());
      if (dt && std::get<Range<DateTimeWrapper>>(*range).check(*dt)) return true;
    }
  }
  if (geo_radius && geo_radius->check_match(v)) return true;
  if (geo_bounding_box && geo_bounding_box->check_match(v)) return true;
  if (geo_polygon && geo_polygon->check_match(v)) return true;
  if (values_count) {
    const uint64_t count = v.is_array() ? v.as_array().size() : (v.is_null() ? 0 : 1);
    if (values_count->check(count)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Typing

std::optional<PayloadSchemaType> value_type(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kNull:
    case json::Kind::kBool:
    case json::Kind::kArray:
      return std::nullopt;
    case json::Kind::kNumber:
      if (v.as_number().kind() == json::NumberKind::kFloat) return PayloadSchemaType::kFloat;
      if (v.as_number().as_i64()) return PayloadSchemaType::kInteger;
      return std::nullopt;
    case json::Kind::kString:
      return PayloadSchemaType::kKeyword;
    case json::Kind::kObject:
      if (geo_point(v)) return PayloadSchemaType::kGeo;
      return std::nullopt;
  }
  return std::nullopt;
}

namespace {

template <typename Get>
std::optional<PayloadSchemaType> common_type(size_t n, Get&& get) {
  if (n == 0) return std::nullopt;
  const auto first = value_type(get(0));
  for (size_t i = 1; i < n; ++i) {
    if (value_type(get(i)) != first) return std::nullopt;
  }
  return first;
}

}  // namespace

std::optional<PayloadSchemaType> infer_value_type(const json::Value& v) {
  if (!v.is_array()) return value_type(v);
  const auto& a = v.as_array();
  return common_type(a.size(), [&](size_t i) -> const json::Value& { return a[i]; });
}

std::optional<PayloadSchemaType> infer_collection_value_type(
    std::span<const json::Value* const> values) {
  return common_type(values.size(), [&](size_t i) -> const json::Value& { return *values[i]; });
}

// ---------------------------------------------------------------------------------------------

Payload PayloadSelector::process(const Payload& payload) const {
  if (kind == Kind::kInclude) {
    return value_filter(payload, [&](const JsonPathV2& path, const json::Value&) {
      for (const auto& p : paths) {
        if (p.check_include_pattern(path)) return true;
      }
      return false;
    });
  }
  return value_filter(payload, [&](const JsonPathV2& path, const json::Value&) {
    for (const auto& p : paths) {
      if (p.check_exclude_pattern(path)) return false;
    }
    return true;
  });
}

std::array<uint8_t, 12> numeric_key(int64_t value, uint32_t offset) {
  std::array<uint8_t, 12> k{};
  const uint64_t flipped = static_cast<uint64_t>(value) ^ (uint64_t{1} << 63);
  for (int i = 0; i < 8; ++i) k[i] = static_cast<uint8_t>(flipped >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) k[8 + i] = static_cast<uint8_t>(offset >> (24 - 8 * i));
  return k;
}

}  // namespace quorva::segment

namespace quorva::segment {

Bound<std::array<uint8_t, 12>> bound_map(const Bound<std::pair<int64_t, uint32_t>>& b) {
  Bound<std::array<uint8_t, 12>> out;
  out.kind = static_cast<Bound<std::array<uint8_t, 12>>::Kind>(b.kind);
  if (b.kind != Bound<std::pair<int64_t, uint32_t>>::Kind::kUnbounded) {
    out.value = numeric_key(b.value.first, b.value.second);
  }
  return out;
}

}  // namespace quorva::segment
