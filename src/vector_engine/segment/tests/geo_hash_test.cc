// Geohash cells, neighbours and the covers of rectangles, circles and polygons.
#include "vector_engine/segment/index/field_index/geo_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "vector_engine/segment/tests/test_util.h"

namespace quorva::segment::geo_hash {
namespace {
namespace geo_hash_test {

using testing::error_of;

bool covered(const std::vector<GeoHash>& cover, double lon, double lat) {
  const GeoHash h = encode(lon, lat);
  return std::any_of(cover.begin(), cover.end(),
                     [&](const GeoHash& c) { return h.starts_with(c); });
}

TEST(GeoHash, EncodeDecodeAndNeighbours) {
  EXPECT_EQ(encode(-5.6, 42.6, 5), "ezs42");
  EXPECT_EQ(encode(13.361389, 38.115556, 12).substr(0, 6), "sqc8b4");
  EXPECT_EQ(encode(180, 90, 3), "zzz");
  EXPECT_EQ(encode(-180, -90, 3), "000");
  EXPECT_EQ(encode(0, 0, 0), "");
  const auto r = *decode_bbox("ezs42");
  EXPECT_LT(r.min_lon, -5.6);
  EXPECT_GT(r.max_lon, -5.6);
  EXPECT_LT(r.min_lat, 42.6);
  EXPECT_GT(r.max_lat, 42.6);
  EXPECT_FALSE(decode_bbox("ezs4a"));  // 'a' is not in the alphabet
  EXPECT_EQ(error_of([] { encode(180.5, 0); }).description(),
            "invalid coordinate range: longitude 180.5, latitude 0");
  EXPECT_EQ(error_of([] { encode(0, NAN); }).kind(), OperationError::Kind::kServiceError);

  // East of the last cell of a row wraps through the antimeridian; south of the pole row stays.
  const GeoHash east_edge = encode(179.9, 10, 4);
  const GeoHash wrapped = sphere_neighbor(east_edge, Direction::kEast);
  EXPECT_EQ(wrapped, encode(-179.9, 10, 4));
  const GeoHash south_pole = encode(10, -89.99, 4);
  EXPECT_EQ(sphere_neighbor(south_pole, Direction::kSouth), south_pole);
}

TEST(GeoHash, RectangleCovers) {
  // Corners inside one length-4 cell but in different length-5 cells.
  const auto cell = *decode_bbox("u33d");
  const double e = 1e-6;
  const GeoBoundingBox inside{{cell.min_lon + e, cell.max_lat - e},
                              {cell.max_lon - e, cell.min_lat + e}};
  EXPECT_EQ(rectangle_hashes(inside, 1), std::vector<GeoHash>{"u33d"});
  // Corners in different length-1 cells.
  const GeoBoundingBox wide{{-10, 10}, {10, -10}};
  EXPECT_EQ(rectangle_hashes(wide, 1), std::vector<GeoHash>{""});

  const auto four = rectangle_hashes(wide, 4);
  EXPECT_EQ(four, (std::vector<GeoHash>{"e", "s", "7", "k"}));

  // Across the antimeridian: the walk runs east through +-180.
  const GeoBoundingBox across{{170, 10}, {-170, -10}};
  const auto cover = rectangle_hashes(across, 12);
  EXPECT_LE(cover.size(), 12u);
  EXPECT_TRUE(covered(cover, 179.9, 5));
  EXPECT_TRUE(covered(cover, -179.9, -5));
  EXPECT_FALSE(covered(cover, 0, 0));

  EXPECT_EQ(error_of([&] { rectangle_hashes(wide, 0); }).description(),
            "max_regions cannot be equal to zero");
  // A corner outside the coordinate range is the cover's error.
  EXPECT_EQ(error_of([] {
              rectangle_hashes(GeoBoundingBox{{-200, 10}, {10, -10}}, 12);
            }).kind(),
            OperationError::Kind::kServiceError);
}

TEST(GeoHash, CircleCovers) {
  // Around the North Pole the box spans every longitude up to the clamped latitude.
  const GeoRadius pole{{0, 90}, 200000};
  const auto cover = circle_hashes(pole, 12);
  EXPECT_TRUE(covered(cover, 179.99, 89.5));
  EXPECT_TRUE(covered(cover, -179.99, 89.5));
  EXPECT_TRUE(covered(cover, 90, 89.999999999999));

  const GeoRadius city{{13.4, 52.5}, 1000};
  const auto small = circle_hashes(city, 12);
  EXPECT_TRUE(covered(small, 13.4, 52.5));
  EXPECT_TRUE(covered(small, 13.405, 52.505));
  EXPECT_FALSE(covered(small, 13.5, 52.5));
  EXPECT_GE(small.front().size(), 5u);

  EXPECT_EQ(error_of([] {
              circle_hashes(GeoRadius{{0, 0}, NAN}, 12);
            }).description(),
            "Invalid circle");
  EXPECT_EQ(error_of([&] { circle_hashes(city, 0); }).description(),
            "max_regions cannot be equal to zero");
  EXPECT_TRUE(check_circle_intersection("", GeoRadius{{0, 0}, 0}));
  EXPECT_TRUE(check_circle_intersection(encode(13.4, 52.5, 6), city));
  EXPECT_FALSE(check_circle_intersection(encode(-13.4, 52.5, 6), city));
}

TEST(GeoHash, PolygonCovers) {
  // A triangle: the cells of its bounding box that do not touch it are dropped.
  const GeoPolygon triangle{{{{0, 0}, {40, 0}, {0, 40}}}, std::nullopt};
  const auto cover = polygon_hashes(triangle, 64);
  EXPECT_EQ(cover.front().size(), 2u);
  EXPECT_TRUE(covered(cover, 1, 1));
  EXPECT_TRUE(covered(cover, 19, 19));
  EXPECT_FALSE(covered(cover, 39, 39));
  const auto [outer, inner] = polygon_hashes_estimation(
      GeoPolygon{{{{0, 0}, {10, 0}, {10, 10}, {0, 10}}}, {{{{{4, 4}, {6, 4}, {6, 6}, {4, 6}}}}}},
      12);
  EXPECT_TRUE(covered(outer, 5, 5));
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_TRUE(covered(inner[0], 5, 5));
  EXPECT_FALSE(covered(inner[0], 1, 1));

  EXPECT_EQ(error_of([] {
              boundary_hashes({{0, 0}, {1, 0}, {0, 1}}, 0);
            }).description(),
            "no hash coverage for any precision");
  EXPECT_EQ(error_of([&] { polygon_hashes(triangle, 0); }).description(),
            "max_regions cannot be equal to zero");
}

TEST(GeoHash, CommonPrefix) {
  EXPECT_EQ(common_hash_prefix({"u33db", "u33dc", "u33f"}), "u33");
  EXPECT_EQ(common_hash_prefix({"u33"}), "u33");
  EXPECT_EQ(common_hash_prefix({"u33", "s"}), "");
}

}  // namespace geo_hash_test
}  // namespace
}  // namespace quorva::segment::geo_hash
