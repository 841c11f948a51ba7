#pragma once
// Geographic conditions as planar geometry (longitude as x, latitude as y), for the polygon tests
// of filters and of the geo index.
#include <boost/geometry/geometries/box.hpp>
#include <boost/geometry/geometries/point_xy.hpp>
#include <boost/geometry/geometries/polygon.hpp>
#include <span>

#include "vector_engine/segment/types/filter.h"

namespace quorva::segment::geometry {

using Point = boost::geometry::model::d2::point_xy<double>;
using Polygon = boost::geometry::model::polygon<Point>;
using Box = boost::geometry::model::box<Point>;

// The polygon's rings closed and oriented (exterior first, then the holes).
Polygon to_polygon(const GeoPolygon& polygon);
// One ring alone, closed and oriented, without holes.
Polygon ring_polygon(std::span<const GeoPoint> ring);

// Strictly inside the exterior ring and strictly outside every hole; nothing is inside a polygon
// without exterior points.
bool strictly_within(const GeoPoint& p, const Polygon& polygon);
// Any shared point, boundaries included.
bool intersects(const Box& box, const Polygon& polygon);

}  // namespace quorva::segment::geometry
