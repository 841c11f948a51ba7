#pragma once
// Geohash cells and the covers of geographic conditions.
//
// A geohash names a cell of the world by interleaving longitude and latitude bisection bits,
// longitude first, five bits per character of the base-32 alphabet
// "0123456789bcdefghjkmnpqrstuvwxyz"; every prefix names the enclosing cell and the empty hash the
// whole world. A condition's cover is the grid of cells of one precision laid over its bounding
// rectangle, keeping the cells that touch the condition, at the finest precision whose grid has no
// more than `max_regions` cells.
//
// Errors are OperationError service errors.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vector_engine/segment/types/filter.h"

namespace quorva::segment::geo_hash {

using GeoHash = std::string;

inline constexpr size_t kGeoHashMaxLength = 12;

struct CellRect {
  double min_lon, min_lat, max_lon, max_lat;
};
struct CellCenter {
  double lon, lat;
  double lon_error, lat_error;  // half-width and half-height
};

// The hash of (lon, lat) with `length` characters (<= 12); coordinates outside
// [-180, 180] x [-90, 90] (NaN included) fail with a service error naming them.
GeoHash encode(double lon, double lat, size_t length = kGeoHashMaxLength);
// The cell of a hash; none for a character outside the alphabet or a hash over 12 characters.
std::optional<CellRect> decode_bbox(std::string_view hash);
std::optional<CellCenter> decode(std::string_view hash);

enum class Direction { kEast, kSouth };
// The next cell of the same length one step east (wrapping at the antimeridian) or south (staying
// in the southernmost row at the pole). `hash` must be a valid hash.
GeoHash sphere_neighbor(std::string_view hash, Direction direction);

// The four corners of a rectangle at full length.
struct GeohashBoundingBox {
  GeoHash north_west, south_west, south_east, north_east;
  // Fails when a corner is not a valid coordinate.
  static GeohashBoundingBox from(const GeoBoundingBox& box);
};

// The cells of `precision` characters over the box, rows north to south, each row west to east,
// not deduplicated; none as soon as the grid has more than `max_regions` cells.
std::optional<std::vector<GeoHash>> geohash_regions(const GeohashBoundingBox& box, size_t precision,
                                                    size_t max_regions);

std::vector<GeoHash> rectangle_hashes(const GeoBoundingBox& rect, size_t max_regions);
std::vector<GeoHash> circle_hashes(const GeoRadius& circle, size_t max_regions);
std::vector<GeoHash> polygon_hashes(const GeoPolygon& polygon, size_t max_regions);
// The cover of one ring taken as a polygon without holes.
std::vector<GeoHash> boundary_hashes(const std::vector<GeoPoint>& ring, size_t max_regions);
// The cover of the exterior ring and one cover per interior ring, in ring order; max_regions > 0.
std::pair<std::vector<GeoHash>, std::vector<std::vector<GeoHash>>> polygon_hashes_estimation(
    const GeoPolygon& polygon, size_t max_regions);

bool check_circle_intersection(std::string_view hash, const GeoRadius& circle);

// The longest prefix of the first hash that every hash shares; `hashes` is not empty.
GeoHash common_hash_prefix(const std::vector<GeoHash>& hashes);

}  // namespace quorva::segment::geo_hash
