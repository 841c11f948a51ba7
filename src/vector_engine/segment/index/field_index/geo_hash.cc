#include "vector_engine/segment/index/field_index/geo_hash.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <cmath>

#include "vector_engine/segment/common/operation_error.h"
#include "vector_engine/segment/types/geo_geometry.h"

namespace quorva::segment::geo_hash {

namespace {

constexpr char kAlphabet[] = "0123456789bcdefghjkmnpqrstuvwxyz";
constexpr double kDegToRad = 0.017453292519943295;
constexpr double kCircleEarthRadius = 6371000.0;
constexpr double kLatClamp = 89.999999999999;
constexpr double kPoleLonSpan = 179.999999999999;

int char_value(char c) {
  static const auto table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 32; ++i)
      t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  return table[static_cast<unsigned char>(c)];
}

double rad_to_deg(double r) { return r / kDegToRad; }

// The cover search: at precision 0, 1, ... 12 the grid's cells that `keep` accepts, the last
// precision whose grid fits `max_regions` winning (even with nothing kept).
template <typename Keep>
std::vector<GeoHash> cover(const GeohashBoundingBox& box, size_t max_regions, Keep keep) {
  std::optional<std::vector<GeoHash>> kept;
  for (size_t precision = 0; precision <= kGeoHashMaxLength; ++precision) {
    auto regions = geohash_regions(box, precision, max_regions);
    if (!regions) break;
    std::vector<GeoHash> filtered;
    for (auto& h : *regions) {
      if (keep(h)) filtered.push_back(std::move(h));
    }
    kept = std::move(filtered);
  }
  if (!kept) throw OperationError::service_error("no hash coverage for any precision");
  return std::move(*kept);
}

void check_max_regions(size_t max_regions) {
  if (max_regions == 0) throw OperationError::service_error("max_regions cannot be equal to zero");
}

geometry::Box cell_box(std::string_view hash) {
  const auto r = *decode_bbox(hash);
  return geometry::Box(geometry::Point(r.min_lon, r.min_lat),
                       geometry::Point(r.max_lon, r.max_lat));
}

template <typename Points>
GeoBoundingBox bounds_of(const Points& points) {
  double min_lon = INFINITY, max_lon = -INFINITY, min_lat = INFINITY, max_lat = -INFINITY;
  for (const auto& p : points) {
    min_lon = std::min(min_lon, p.lon);
    max_lon = std::max(max_lon, p.lon);
    min_lat = std::min(min_lat, p.lat);
    max_lat = std::max(max_lat, p.lat);
  }
  return GeoBoundingBox{{min_lon, max_lat}, {max_lon, min_lat}};
}

std::vector<GeoHash> polygon_cover(const std::vector<GeoPoint>& exterior,
                                   const geometry::Polygon& shape, size_t max_regions) {
  const auto box = GeohashBoundingBox::from(bounds_of(exterior));
  return cover(box, max_regions, [&](const GeoHash& h) {
    return h.empty() || geometry::intersects(cell_box(h), shape);
  });
}

}  // namespace

GeoHash encode(double lon, double lat, size_t length) {
  if (!(lon >= -180.0 && lon <= 180.0 && lat >= -90.0 && lat <= 90.0)) {
    throw OperationError::service_error(
        fmt::format("invalid coordinate range: longitude {}, latitude {}", lon, lat));
  }
  length = std::min(length, kGeoHashMaxLength);
  double lon_lo = -180.0, lon_hi = 180.0, lat_lo = -90.0, lat_hi = 90.0;
  GeoHash out;
  out.reserve(length);
  bool even = true;  // longitude bit next
  for (size_t i = 0; i < length; ++i) {
    int ch = 0;
    for (int bit = 0; bit < 5; ++bit) {
      ch <<= 1;
      if (even) {
        const double mid = (lon_lo + lon_hi) / 2;
        if (lon >= mid) {
          ch |= 1;
          lon_lo = mid;
        } else {
          lon_hi = mid;
        }
      } else {
        const double mid = (lat_lo + lat_hi) / 2;
        if (lat >= mid) {
          ch |= 1;
          lat_lo = mid;
        } else {
          lat_hi = mid;
        }
      }
      even = !even;
    }
    out.push_back(kAlphabet[ch]);
  }
  return out;
}

std::optional<CellRect> decode_bbox(std::string_view hash) {
  if (hash.size() > kGeoHashMaxLength) return std::nullopt;
  CellRect r{-180.0, -90.0, 180.0, 90.0};
  bool even = true;
  for (char c : hash) {
    const int v = char_value(c);
    if (v < 0) return std::nullopt;
    for (int bit = 4; bit >= 0; --bit) {
      const bool set = (v >> bit) & 1;
      if (even) {
        const double mid = (r.min_lon + r.max_lon) / 2;
        (set ? r.min_lon : r.max_lon) = mid;
      } else {
        const double mid = (r.min_lat + r.max_lat) / 2;
        (set ? r.min_lat : r.max_lat) = mid;
      }
      even = !even;
    }
  }
  return r;
}

std::optional<CellCenter> decode(std::string_view hash) {
  auto r = decode_bbox(hash);
  if (!r) return std::nullopt;
  return CellCenter{(r->min_lon + r->max_lon) / 2, (r->min_lat + r->max_lat) / 2,
                    (r->max_lon - r->min_lon) / 2, (r->max_lat - r->min_lat) / 2};
}

GeoHash sphere_neighbor(std::string_view hash, Direction direction) {
  const auto c = *decode(hash);
  const double d_lon = direction == Direction::kEast ? 1.0 : 0.0;
  const double d_lat = direction == Direction::kSouth ? -1.0 : 0.0;
  double lon = c.lon + 2 * std::abs(c.lon_error) * d_lon;
  double lat = c.lat + 2 * std::abs(c.lat_error) * d_lat;
  if (lon > 180.0) {
    lon -= 360.0;
  } else if (lon < -180.0) {
    lon += 360.0;
  }
  if (lat > 90.0) lat = kLatClamp;
  if (lat < -90.0) lat = -kLatClamp;
  return encode(lon, lat, hash.size());
}

GeohashBoundingBox GeohashBoundingBox::from(const GeoBoundingBox& box) {
  const double west = box.top_left.lon, north = box.top_left.lat;
  const double east = box.bottom_right.lon, south = box.bottom_right.lat;
  return GeohashBoundingBox{encode(west, north), encode(west, south), encode(east, south),
                            encode(east, north)};
}

std::optional<std::vector<GeoHash>> geohash_regions(const GeohashBoundingBox& box, size_t precision,
                                                    size_t max_regions) {
  GeoHash from_row = box.north_west.substr(0, precision);
  GeoHash to_row = box.north_east.substr(0, precision);
  const GeoHash to_column = box.south_west.substr(0, precision);
  std::vector<GeoHash> out;
  for (;;) {
    GeoHash current = from_row;
    for (;;) {
      out.push_back(current);
      if (out.size() > max_regions) return std::nullopt;
      if (current == to_row) break;
      current = sphere_neighbor(current, Direction::kEast);
    }
    if (from_row == to_column) return out;
    from_row = sphere_neighbor(from_row, Direction::kSouth);
    to_row = sphere_neighbor(to_row, Direction::kSouth);
  }
}

std::vector<GeoHash> rectangle_hashes(const GeoBoundingBox& rect, size_t max_regions) {
  check_max_regions(max_regions);
  return cover(GeohashBoundingBox::from(rect), max_regions, [](const GeoHash&) { return true; });
}

std::vector<GeoHash> circle_hashes(const GeoRadius& circle, size_t max_regions) {
  check_max_regions(max_regions);
  const double lat = circle.center.lat * kDegToRad;
  const double r = circle.radius / kCircleEarthRadius;
  double lat_min = rad_to_deg(lat - r);
  double lat_max = rad_to_deg(lat + r);
  double lon_min, lon_max;
  if (lat_min > -90.0 && lat_max < 90.0) {
    const double d_lon = std::asin(std::sin(r) / std::cos(lat));
    const double lon = circle.center.lon * kDegToRad;
    lon_min = rad_to_deg(lon - d_lon);
    lon_max = rad_to_deg(lon + d_lon);
  } else {
    lon_min = -kPoleLonSpan;
    lon_max = kPoleLonSpan;
    if (lat_min < -90.0) lat_min = -kLatClamp;
    if (lat_max > 90.0) lat_max = kLatClamp;
  }
  for (double* l : {&lon_min, &lon_max}) {
    if (*l > 180.0) *l -= 360.0;
    if (*l < -180.0) *l += 360.0;
  }
  if (std::isnan(lat_min) || std::isnan(lat_max) || std::isnan(lon_min))
    throw OperationError::service_error("Invalid circle");
  const GeoBoundingBox box{{lon_min, lat_max}, {lon_max, lat_min}};
  return cover(GeohashBoundingBox::from(box), max_regions,
               [&](const GeoHash& h) { return check_circle_intersection(h, circle); });
}

std::vector<GeoHash> polygon_hashes(const GeoPolygon& polygon, size_t max_regions) {
  check_max_regions(max_regions);
  const auto rings = polygon.convert();
  return polygon_cover(rings[0], geometry::to_polygon(polygon), max_regions);
}

std::vector<GeoHash> boundary_hashes(const std::vector<GeoPoint>& ring, size_t max_regions) {
  return polygon_cover(ring, geometry::ring_polygon(ring), max_regions);
}

std::pair<std::vector<GeoHash>, std::vector<std::vector<GeoHash>>> polygon_hashes_estimation(
    const GeoPolygon& polygon, size_t max_regions) {
  assert(max_regions > 0 && "max_regions cannot be equal to zero");
  const auto rings = polygon.convert();
  std::pair<std::vector<GeoHash>, std::vector<std::vector<GeoHash>>> out;
  out.first = boundary_hashes(rings[0], max_regions);
  for (size_t i = 1; i < rings.size(); ++i)
    out.second.push_back(boundary_hashes(rings[i], max_regions));
  return out;
}

bool check_circle_intersection(std::string_view hash, const GeoRadius& circle) {
  if (hash.empty()) return true;
  const auto r = decode_bbox(hash);
  if (!r) return false;
  const GeoPoint center{(r->min_lon + r->max_lon) / 2, (r->min_lat + r->max_lat) / 2};
  const double half_diagonal = haversine_meters(center, GeoPoint{r->min_lon, r->min_lat});
  const double distance = haversine_meters(center, circle.center);
  return circle.radius + half_diagonal > distance;
}

GeoHash common_hash_prefix(const std::vector<GeoHash>& hashes) {
  const GeoHash& first = hashes.front();
  size_t len = first.size();
  for (size_t i = 1; i < hashes.size(); ++i) {
    const GeoHash& h = hashes[i];
    size_t j = 0;
    while (j < len && j < h.size() && h[j] == first[j]) ++j;
    len = j;
  }
  return first.substr(0, len);
}

}  // namespace quorva::segment::geo_hash
