#include "vector_engine/segment/index/field_index/geo_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <map>
#include <set>
#include <unordered_set>

#include "base/log/log.h"
#include "base/text/utf8.h"
#include "vector_engine/segment/common/operation_error.h"
#include "vector_engine/segment/index/field_index/stat_tools.h"
#include "vector_engine/segment/types/geo_geometry.h"

namespace quorva::segment {

namespace {

constexpr std::string_view kTarget = "segment::index::field_index::geo_index";

std::string record_key(const GeoHash& hash, PointOffsetType p) {
  return fmt::format("{}/{}", hash, p);
}

std::string record_value(const GeoPoint& g) {
  std::string s(16, '\0');
  const uint64_t lat = std::bit_cast<uint64_t>(g.lat), lon = std::bit_cast<uint64_t>(g.lon);
  for (int i = 0; i < 8; ++i) {
    s[i] = static_cast<char>(lat >> (56 - 8 * i));
    s[8 + i] = static_cast<char>(lon >> (56 - 8 * i));
  }
  return s;
}

double be_double(std::string_view s, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return std::bit_cast<double>(v);
}

GeoHash full_hash(const GeoPoint& g) {
  try {
    return geo_hash::encode(g.lon, g.lat);
  } catch (const OperationError& e) {
    throw OperationError::service_error(fmt::format("Malformed geo points: {}", e.description()));
  }
}

// An unsigned 32-bit decimal with an optional leading plus sign.
std::optional<PointOffsetType> parse_offset(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  PointOffsetType v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

size_t saturating_dec(size_t v) { return v == 0 ? 0 : v - 1; }

}  // namespace

// ---- MutableGeoMapIndex.

void MutableGeoMapIndex::increment_hash_value_counts(const GeoHash& hash) {
  for (size_t len = 0; len <= hash.size(); ++len) values_per_hash_[hash.substr(0, len)] += 1;
}

void MutableGeoMapIndex::increment_hash_point_counts(const std::vector<GeoHash>& hashes) {
  std::set<std::string_view> seen;
  for (const auto& h : hashes) {
    for (size_t len = 0; len <= h.size(); ++len) {
      const std::string_view prefix(h.data(), len);
      if (seen.insert(prefix).second) points_per_hash_[std::string(prefix)] += 1;
    }
  }
}

void MutableGeoMapIndex::add_many_geo_points(PointOffsetType p,
                                             const std::vector<GeoPoint>& points) {
  if (points.empty()) return;
  if (point_to_values_.size() <= p) point_to_values_.resize(size_t{p} + 1);
  point_to_values_[p] = points;
  std::vector<GeoHash> hashes;
  hashes.reserve(points.size());
  for (const GeoPoint& g : points) {
    hashes.push_back(full_hash(g));
    column_.put(record_key(hashes.back(), p), record_value(g));
  }
  for (const auto& h : hashes) {
    points_map_[h].insert(p);
    increment_hash_value_counts(h);
  }
  increment_hash_point_counts(hashes);
  points_count_ += 1;
  points_values_count_ += points.size();
  max_values_per_point_ = std::max(max_values_per_point_, points.size());
}

void MutableGeoMapIndex::remove_point(PointOffsetType p) {
  if (p >= point_to_values_.size() || point_to_values_[p].empty()) return;
  const std::vector<GeoPoint> values = std::exchange(point_to_values_[p], {});
  points_count_ -= 1;
  points_values_count_ -= values.size();
  std::vector<GeoHash> hashes;
  for (const GeoPoint& g : values) {
    hashes.push_back(full_hash(g));
    const GeoHash& h = hashes.back();
    column_.remove(record_key(h, p));
    auto cell = points_map_.find(h);
    if (cell == points_map_.end()) {
      log::warn(kTarget, "Geo index error: no points for hash {} was found", h);
    } else {
      cell->second.erase(p);
      if (cell->second.empty()) points_map_.erase(cell);
    }
    for (size_t len = 0; len <= h.size(); ++len) {
      auto& c = values_per_hash_[h.substr(0, len)];
      c = saturating_dec(c);
    }
  }
  std::set<std::string_view> seen;
  for (const auto& h : hashes) {
    for (size_t len = 0; len <= h.size(); ++len) {
      const std::string_view prefix(h.data(), len);
      if (!seen.insert(prefix).second) continue;
      auto& c = points_per_hash_[std::string(prefix)];
      c = saturating_dec(c);
    }
  }
}

bool MutableGeoMapIndex::load() {
  if (!column_.has_column_family()) return false;
  MutableGeoMapIndex loaded(column_);
  std::map<PointOffsetType, std::vector<GeoHash>> hashes_of;
  DatabaseColumnIterator it(column_.database(), column_.column_name());
  while (auto record = it.next()) {
    const auto& [key, value] = *record;
    if (!text::is_valid_utf8(key))
      throw OperationError::service_error("Index load error: UTF8 error while DB parsing");
    const size_t slash = key.rfind('/');
    const auto offset = slash == std::string::npos
                            ? std::nullopt
                            : parse_offset(std::string_view(key).substr(slash + 1));
    if (!offset) throw OperationError::service_error("Index db parsing error: wrong data format");
    if (value.size() < 16) {
      throw OperationError::service_error(fmt::format(
          "Corrupt record in column {}: a value shorter than 16 bytes", column_.column_name()));
    }
    const PointOffsetType p = *offset;
    GeoHash hash = key.substr(0, slash);
    const GeoPoint g{be_double(value, 8), be_double(value, 0)};
    if (loaded.point_to_values_.size() <= p) loaded.point_to_values_.resize(size_t{p} + 1);
    if (loaded.point_to_values_[p].empty()) loaded.points_count_ += 1;
    loaded.point_to_values_[p].push_back(g);
    loaded.points_map_[hash].insert(p);
    hashes_of[p].push_back(std::move(hash));
    loaded.points_values_count_ += 1;
  }
  for (const auto& [p, hashes] : hashes_of) {
    loaded.max_values_per_point_ = std::max(loaded.max_values_per_point_, hashes.size());
    loaded.increment_hash_point_counts(hashes);
    for (const auto& h : hashes) loaded.increment_hash_value_counts(h);
  }
  *this = std::move(loaded);
  return true;
}

// ---- ImmutableGeoMapIndex.

bool ImmutableGeoMapIndex::load() {
  MutableGeoMapIndex m(column_);
  const bool loaded = m.load();
  std::vector<Counts> counts;
  auto pi = m.points_per_hash().begin(), pe = m.points_per_hash().end();
  auto vi = m.values_per_hash().begin(), ve = m.values_per_hash().end();
  while (pi != pe || vi != ve) {
    if (vi == ve || (pi != pe && pi->first < vi->first)) {
      counts.push_back({pi->first, static_cast<uint32_t>(pi->second), 0});
      ++pi;
    } else if (pi == pe || vi->first < pi->first) {
      counts.push_back({vi->first, 0, static_cast<uint32_t>(vi->second)});
      ++vi;
    } else {
      counts.push_back(
          {pi->first, static_cast<uint32_t>(pi->second), static_cast<uint32_t>(vi->second)});
      ++pi;
      ++vi;
    }
  }
  counts_per_hash_ = std::move(counts);
  points_map_.assign(m.points_map().begin(), m.points_map().end());
  points_count_ = m.points_count();
  points_values_count_ = m.points_values_count();
  max_values_per_point_ = m.max_values_per_point();
  point_to_values_ = ImmutablePointToValues<GeoPoint>(std::move(m.point_to_values()));
  return loaded;
}

ImmutableGeoMapIndex::Counts* ImmutableGeoMapIndex::find_counts(std::string_view hash) {
  auto it = std::lower_bound(counts_per_hash_.begin(), counts_per_hash_.end(), hash,
                             [](const Counts& c, std::string_view h) { return c.hash < h; });
  return it != counts_per_hash_.end() && it->hash == hash ? &*it : nullptr;
}

void ImmutableGeoMapIndex::remove_point(PointOffsetType p) {
  const std::vector<GeoPoint> values = point_to_values_.remove_point(p);
  if (values.empty()) return;
  points_count_ -= 1;
  points_values_count_ -= values.size();
  std::vector<GeoHash> hashes;
  for (const GeoPoint& g : values) {
    hashes.push_back(full_hash(g));
    const GeoHash& h = hashes.back();
    column_.remove(record_key(h, p));
    auto cell =
        std::lower_bound(points_map_.begin(), points_map_.end(), h,
                         [](const auto& entry, const GeoHash& x) { return entry.first < x; });
    if (cell == points_map_.end() || cell->first != h) {
      log::warn(kTarget, "Geo index error: no points for hash {} was found", h);
    } else {
      cell->second.erase(p);
    }
    for (size_t len = 0; len <= h.size(); ++len) {
      if (Counts* c = find_counts(std::string_view(h).substr(0, len)); c && c->values > 0)
        c->values -= 1;
    }
  }
  std::set<std::string_view> seen;
  for (const auto& h : hashes) {
    for (size_t len = 0; len <= h.size(); ++len) {
      const std::string_view prefix(h.data(), len);
      if (!seen.insert(prefix).second) continue;
      if (Counts* c = find_counts(prefix); c && c->points > 0) c->points -= 1;
    }
  }
}

// ---- GeoMapIndex.

GeoMapIndex::GeoMapIndex(DbHandle db, const std::string& field_name, bool appendable)
    : v_(appendable ? decltype(v_)(std::in_place_index<0>, std::move(db), field_name)
                    : decltype(v_)(std::in_place_index<1>, std::move(db), field_name)) {}

std::optional<GeoPoint> GeoMapIndex::get_value(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  const json::Value* lon = v.as_object().find("lon");
  const json::Value* lat = v.as_object().find("lat");
  if (lon == nullptr || lat == nullptr || !lon->is_number() || !lat->is_number())
    return std::nullopt;
  const GeoPoint g{lon->as_number().as_double(), lat->as_number().as_double()};
  if (!(std::abs(g.lon) <= 180.0 && std::abs(g.lat) <= 90.0)) return std::nullopt;
  return g;
}

void GeoMapIndex::add_point(PointOffsetType id, std::span<const json::Value* const> payload) {
  remove_point(id);
  const auto points = collect_values<GeoPoint>(payload, get_value);
  auto* m = std::get_if<MutableGeoMapIndex>(&v_);
  if (m == nullptr) throw OperationError::service_error("Can't add values to immutable geo index");
  m->add_many_geo_points(id, points);
}

void GeoMapIndex::remove_point(PointOffsetType id) {
  std::visit([&](auto& i) { i.remove_point(id); }, v_);
}

size_t GeoMapIndex::values_count(PointOffsetType id) const {
  if (const auto* m = std::get_if<MutableGeoMapIndex>(&v_)) {
    return id < m->point_to_values().size() ? m->point_to_values()[id].size() : 0;
  }
  return std::get<ImmutableGeoMapIndex>(v_).point_to_values().get_values_count(id);
}

template <typename F>
bool GeoMapIndex::any_value(PointOffsetType id, F&& f) const {
  if (const auto* m = std::get_if<MutableGeoMapIndex>(&v_)) {
    if (id >= m->point_to_values().size()) return false;
    for (const GeoPoint& g : m->point_to_values()[id]) {
      if (f(g)) return true;
    }
    return false;
  }
  const auto values = std::get<ImmutableGeoMapIndex>(v_).point_to_values().get_values(id);
  if (!values) return false;
  for (const GeoPoint& g : *values) {
    if (f(g)) return true;
  }
  return false;
}

template <typename F>
void GeoMapIndex::for_each_sub_region(const GeoHash& prefix, F&& f) const {
  if (const auto* m = std::get_if<MutableGeoMapIndex>(&v_)) {
    for (auto it = m->points_map().lower_bound(prefix);
         it != m->points_map().end() && it->first.starts_with(prefix); ++it) {
      f(it->second);
    }
    return;
  }
  const auto& map = std::get<ImmutableGeoMapIndex>(v_).points_map();
  for (auto it = std::lower_bound(map.begin(), map.end(), prefix,
                                  [](const auto&e, const GeoHash&h) { return e.first < h; });
       it != map.end() && it->first.starts_with(prefix); ++it) {
    f(it->second);
  }
}

PointIter GeoMapIndex::get_iterator(std::vector<GeoHash> hashes) const {
  struct State {
    std::vector<GeoHash> hashes;
    size_t next_hash = 0;
    std::vector<const absl::btree_set<PointOffsetType>*> cells;  // of the current hash
    size_t cell = 0;
    absl::btree_set<PointOffsetType>::const_iterator it{}, end{};
    std::unordered_set<PointOffsetType> seen;
  };
  auto state = std::make_shared<State>();
  state->hashes = std::move(hashes);
  return PointIter::of_fn([this, state]() -> std::optional<PointOffsetType> {
    State& st = *state;
    for (;;) {
      while (st.it != st.end) {
        const PointOffsetType p = *st.it++;
        if (st.seen.insert(p).second) return p;
      }
      if (st.cell < st.cells.size()) {
        st.it = st.cells[st.cell]->begin();
        st.end = st.cells[st.cell]->end();
        ++st.cell;
        continue;
      }
      if (st.next_hash == st.hashes.size()) return std::nullopt;
      st.cells.clear();
      st.cell = 0;
      for_each_sub_region(
          st.hashes[st.next_hash++],
          [&](const absl::btree_set<PointOffsetType>& points) { st.cells.push_back(&points); });
    }
  });
}

std::pair<size_t, size_t> GeoMapIndex::prefix_counts(const GeoHash& hash) const {
  if (const auto* m = std::get_if<MutableGeoMapIndex>(&v_)) {
    auto p = m->points_per_hash().find(hash);
    auto v = m->values_per_hash().find(hash);
    return {p == m->points_per_hash().end() ? 0 : p->second,
            v == m->values_per_hash().end() ? 0 : v->second};
  }
  const auto& counts = std::get<ImmutableGeoMapIndex>(v_).counts_per_hash();
  auto it = std::lower_bound(counts.begin(), counts.end(), hash,
                             [](const auto& c, const GeoHash& h) { return c.hash < h; });
  if (it == counts.end() || it->hash != hash) return {0, 0};
  return {it->points, it->values};
}

CardinalityEstimation GeoMapIndex::match_cardinality(const std::vector<GeoHash>& hashes) const {
  const size_t m = max_values_per_point();
  if (m == 0 || hashes.empty()) return CardinalityEstimation::exact(0);
  const auto [total_points, total_values] = prefix_counts(geo_hash::common_hash_prefix(hashes));
  uint64_t sum = 0, largest = 0;
  for (const auto& h : hashes) {
    const uint64_t c = prefix_counts(h).first;
    sum += c;
    largest = std::max(largest, c);
  }
  const double e = estimate_multi_value_selection_cardinality(total_points, total_values, sum);
  const auto expected = static_cast<uint64_t>(std::max(0.0, std::round(e)));
  const uint64_t extra = total_values > total_points ? total_values - total_points : 0;
  const uint64_t min = std::max({sum / m, sum > extra ? sum - extra : 0, largest});
  const uint64_t max = std::min<uint64_t>(total_points, sum);
  return {{}, min, std::min(std::max(expected, min), max), max};
}

std::vector<std::pair<GeoHash, size_t>> GeoMapIndex::get_large_hashes(size_t threshold) const {
  std::vector<std::pair<GeoHash, size_t>> out;
  if (const auto* m = std::get_if<MutableGeoMapIndex>(&v_)) {
    for (const auto& [h, c] : m->points_per_hash()) {
      if (!h.empty() && c > threshold) out.emplace_back(h, c);
    }
    return out;
  }
  for (const auto& c : std::get<ImmutableGeoMapIndex>(v_).counts_per_hash()) {
    if (!c.hash.empty() && c.points > threshold) out.emplace_back(c.hash, c.points);
  }
  return out;
}

size_t GeoMapIndex::points_values_count() const {
  return std::visit([](const auto& i) { return i.points_values_count(); }, v_);
}

size_t GeoMapIndex::max_values_per_point() const {
  return std::visit([](const auto& i) { return i.max_values_per_point(); }, v_);
}

size_t GeoMapIndex::count_indexed_points() const {
  return std::visit([](const auto& i) { return i.points_count(); }, v_);
}

bool GeoMapIndex::load() {
  return std::visit([](auto& i) { return i.load(); }, v_);
}

const DatabaseColumnWrapper& GeoMapIndex::column() const {
  return std::visit([](const auto& i) -> const DatabaseColumnWrapper& { return i.column(); }, v_);
}

PointIter GeoMapIndex::filter(const FieldCondition& condition) const {
  std::vector<GeoHash> hashes;
  PointChecker check;
  if (condition.geo_bounding_box) {
    hashes = geo_hash::rectangle_hashes(*condition.geo_bounding_box, kMaxRegions);
    check = *geo_bounding_box_checker(*condition.geo_bounding_box);
  } else if (condition.geo_radius) {
    hashes = geo_hash::circle_hashes(*condition.geo_radius, kMaxRegions);
    check = *geo_radius_checker(*condition.geo_radius);
  } else if (condition.geo_polygon) {
    hashes = geo_hash::polygon_hashes(*condition.geo_polygon, kMaxRegions);
    check = *geo_polygon_checker(*condition.geo_polygon);
  } else {
    throw OperationError::service_error("failed to filter");
  }
  auto candidates = std::make_shared<PointIter>(get_iterator(std::move(hashes)));
  return PointIter::of_fn(
      [candidates, check = std::move(check)]() -> std::optional<PointOffsetType> {
        while (auto p = candidates->next()) {
          if (check(*p)) return p;
        }
        return std::nullopt;
      });
}

CardinalityEstimation GeoMapIndex::estimate_cardinality(const FieldCondition& condition) const {
  CardinalityEstimation e;
  if (condition.geo_bounding_box) {
    e = match_cardinality(geo_hash::rectangle_hashes(*condition.geo_bounding_box, kMaxRegions));
  } else if (condition.geo_radius) {
    e = match_cardinality(geo_hash::circle_hashes(*condition.geo_radius, kMaxRegions));
  } else if (condition.geo_polygon) {
    const auto [exterior, interiors] =
        geo_hash::polygon_hashes_estimation(*condition.geo_polygon, kMaxRegions);
    e = match_cardinality(exterior);
    for (const auto& interior : interiors) {
      const auto in = match_cardinality(interior);
      const uint64_t min = e.min > in.max ? e.min - in.max : 0;
      const uint64_t max = std::max(e.max > in.min ? e.max - in.min : 0, min);
      const uint64_t expected =
          std::max(e.expected > in.expected ? e.expected - in.expected : 0, min);
      e = {{}, min, expected, max};
    }
  } else {
    throw OperationError::service_error("failed to estimate cardinality");
  }
  return std::move(e).with_primary_clause(PrimaryCondition::of(condition));
}

std::vector<PayloadBlockCondition> GeoMapIndex::payload_blocks(size_t threshold,
                                                               const JsonPathV2& key) const {
  auto large = get_large_hashes(threshold);
  std::sort(large.begin(), large.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second > b.second;
  });
  std::vector<PayloadBlockCondition> out;
  GeoHash last;
  for (const auto& [hash, count] : large) {
    if (!last.empty() && last.starts_with(hash)) continue;
    last = hash;
    const auto r = *geo_hash::decode_bbox(hash);
    FieldCondition c;
    c.key = key;
    c.geo_bounding_box = GeoBoundingBox{{r.min_lon, r.max_lat}, {r.max_lon, r.min_lat}};
    out.push_back({std::move(c), count});
  }
  return out;
}

PayloadIndexTelemetry GeoMapIndex::get_telemetry_data() const {
  PayloadIndexTelemetry t;
  t.points_values_count = points_values_count();
  t.points_count = count_indexed_points();
  return t;
}

std::optional<PointChecker> GeoMapIndex::geo_radius_checker(const GeoRadius& radius) const {
  return PointChecker([this, radius](PointOffsetType p) {
    return any_value(p, [&](const GeoPoint& g) { return radius.check_point(g); });
  });
}

std::optional<PointChecker> GeoMapIndex::geo_bounding_box_checker(const GeoBoundingBox& box) const {
  return PointChecker([this, box](PointOffsetType p) {
    return any_value(p, [&](const GeoPoint& g) { return box.check_point(g); });
  });
}

std::optional<PointChecker> GeoMapIndex::geo_polygon_checker(const GeoPolygon& polygon) const {
  return PointChecker([this, shape = geometry::to_polygon(polygon)](PointOffsetType p) {
    return any_value(p, [&](const GeoPoint& g) { return geometry::strictly_within(g, shape); });
  });
}

}  // namespace quorva::segment
