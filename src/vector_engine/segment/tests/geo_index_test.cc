// The geo index in both forms over a real database: values and records, prefix counts, loading
// and corrupt records, filters against the point tests, estimates and cell blocks.
#include "vector_engine/segment/index/field_index/geo_index.h"

#include <gtest/gtest.h>

#include <random>

#include "vector_engine/segment/tests/test_util.h"

namespace quorva::segment {
namespace {
namespace geo_index_test {

using testing::error_of;
using testing::TempDir;

void add(GeoMapIndex& index, PointOffsetType p, const json::Value& v) {
  const json::Value* ptr = &v;
  index.add_point(p, std::span<const json::Value* const>(&ptr, 1));
}

json::Value point(double lon, double lat) {
  json::Object o;
  o.push_back("lon", json::Value(lon));
  o.push_back("lat", json::Value(lat));
  return json::Value(std::move(o));
}

json::Value cell_centre(std::string_view hash) {
  const auto c = *geo_hash::decode(hash);
  return point(c.lon, c.lat);
}

TEST(GeoIndex, ValuesRecordsAndCounts) {
  EXPECT_FALSE(GeoMapIndex::get_value(json::parse(R"({"lon": 200, "lat": 10})")));
  EXPECT_FALSE(GeoMapIndex::get_value(json::parse(R"({"lon": 10})")));
  EXPECT_FALSE(GeoMapIndex::get_value(json::parse(R"({"lon": "1", "lat": 2})")));
  EXPECT_TRUE(GeoMapIndex::get_value(json::parse(R"({"lon": 1, "lat": 2.5, "x": 0})")));

  TempDir dir;
  auto db = open_db_with_existing_cf(dir.path());
  GeoMapIndex index(db, "g", true);
  EXPECT_FALSE(index.load());
  index.column().create_column_family_if_not_exists();
  add(index, 1, json::parse(R"([{"lon": 1, "lat": 2}, [{"lon": 3, "lat": 4}]])"));
  EXPECT_EQ(index.values_count(1), 1u);
  // Two values of one point in one cell: one record, values counted twice, the point once.
  add(index, 42, json::parse(R"([{"lon": 13.4, "lat": 52.5}, {"lon": 13.4, "lat": 52.5}])"));
  const std::string cell = geo_hash::encode(13.4, 52.5);
  size_t records = 0;
  DatabaseColumnIterator it(db, "g_geo");
  while (auto kv = it.next()) {
    ++records;
    if (kv->first == cell + "/42") {
      EXPECT_EQ(kv->second.size(), 16u);
      EXPECT_EQ(static_cast<uint8_t>(kv->second[0]), 0x40);  // 52.5 as big-endian bits
    }
  }
  EXPECT_EQ(records, 2u);
  EXPECT_EQ(index.get_telemetry_data().points_values_count, 3u);
  EXPECT_EQ(index.get_telemetry_data().points_count, 2u);
  EXPECT_EQ(index.match_cardinality({cell}).max, 1u);

  GeoMapIndex reloaded(db, "g", false);
  EXPECT_TRUE(reloaded.load());
  EXPECT_EQ(reloaded.values_count(42), 1u);  // one record for the cell
  EXPECT_EQ(reloaded.count_indexed_points(), 2u);
  EXPECT_EQ(error_of([&] { add(reloaded, 1, point(0, 0)); }).description(),
            "Can't add values to immutable geo index");
  EXPECT_EQ(reloaded.values_count(1), 0u);
  EXPECT_EQ(reloaded.count_indexed_points(), 1u);

  // No valid coordinates: the old values go and nothing is added.
  add(index, 42, json::parse(R"({"lon": 500, "lat": 0})"));
  EXPECT_TRUE(index.values_is_empty(42));
  EXPECT_EQ(index.match_cardinality({cell}).max, 0u);
  EXPECT_EQ(index.match_cardinality({}).max, 0u);
}

TEST(GeoIndex, RegionLookupsYieldEachPointOnce) {
  TempDir dir;
  auto db = open_db_with_existing_cf(dir.path());
  GeoMapIndex index(db, "g", true);
  index.column().create_column_family_if_not_exists();
  // Point 1 lies under two sub-cells of u33; point 2 under u34; point 3 under s.
  add(index, 1, json::Value(json::Array{cell_centre("u33d0"), cell_centre("u33e0")}));
  add(index, 2, cell_centre("u34b"));
  add(index, 3, cell_centre("s000"));
  for (bool appendable : {true, false}) {
    GeoMapIndex i(db, "g", appendable);
    ASSERT_TRUE(i.load());
    EXPECT_EQ(i.get_iterator({"u33"}).collect(), std::vector<PointOffsetType>{1});
    EXPECT_EQ(i.get_iterator({"u34", "zz", "u3", "u"}).collect(),
              (std::vector<PointOffsetType>{2, 1}));
    EXPECT_TRUE(i.get_iterator({"k", "u35"}).collect().empty());
    auto it = i.get_iterator({"s", "u"});
    EXPECT_EQ(it.next(), 3u);  // a caller may stop here
  }
}

TEST(GeoIndex, FiltersAgreeWithThePointTests) {
  TempDir dir;
  auto db = open_db_with_existing_cf(dir.path());
  std::mt19937_64 rng(9);
  std::vector<std::vector<GeoPoint>> truth(600);
  {
    GeoMapIndex index(db, "g", true);
    index.column().create_column_family_if_not_exists();
    for (PointOffsetType p = 0; p < truth.size(); ++p) {
      json::Array values;
      for (int k = 0, n = static_cast<int>(rng() % 3); k < n; ++k) {
        const GeoPoint g{static_cast<double>(rng() % 2000) / 100.0,
                         static_cast<double>(rng() % 2000) / 100.0};
        truth[p].push_back(g);
        values.push_back(point(g.lon, g.lat));
      }
      add(index, p, json::Value(std::move(values)));
    }
  }
  std::vector<FieldCondition> conditions;
  for (int q = 0; q < 40; ++q) {
    FieldCondition c;
    c.key = JsonPathV2("g");
    const double lon = static_cast<double>(rng() % 2000) / 100.0;
    const double lat = static_cast<double>(rng() % 2000) / 100.0;
    if (q % 3 == 0) {
      c.geo_bounding_box = GeoBoundingBox{{lon - 3, lat + 2}, {lon + 3, lat - 2}};
    } else if (q % 3 == 1) {
      c.geo_radius = GeoRadius{{lon, lat}, static_cast<double>(rng() % 400000)};
    } else {
      c.geo_polygon =
          GeoPolygon{{{{lon, lat}, {lon + 5, lat}, {lon + 2, lat + 4}}},
                     {{{{{lon + 1, lat + 0.5}, {lon + 2, lat + 0.5}, {lon + 2, lat + 1}}}}}};
    }
    conditions.push_back(c);
  }
  // A value exactly on a box edge does not match.
  FieldCondition edge;
  edge.geo_bounding_box = GeoBoundingBox{{truth[0].empty() ? 0 : truth[0][0].lon, 30}, {40, -1}};
  conditions.push_back(edge);
  for (bool appendable : {true, false}) {
    GeoMapIndex index(db, "g", appendable);
    ASSERT_TRUE(index.load());
    for (const auto& c : conditions) {
      std::vector<PointOffsetType> expected;
      for (PointOffsetType p = 0; p < truth.size(); ++p) {
        for (const auto& g : truth[p]) {
          if (c.check_match(point(g.lon, g.lat))) {
            expected.push_back(p);
            break;
          }
        }
      }
      auto got = index.filter(c).collect();
      std::sort(got.begin(), got.end());
      ASSERT_EQ(got, expected);
      const auto est = index.estimate_cardinality(c);
      ASSERT_GE(est.max, expected.size());
      ASSERT_LE(est.min, est.expected);
      ASSERT_LE(est.expected, est.max);
      ASSERT_EQ(est.primary_conditions.size(), 1u);
      const auto checker = c.geo_bounding_box ? *index.geo_bounding_box_checker(*c.geo_bounding_box)
                           : c.geo_radius     ? *index.geo_radius_checker(*c.geo_radius)
                                              : *index.geo_polygon_checker(*c.geo_polygon);
      std::vector<PointOffsetType> checked;
      for (PointOffsetType p = 0; p < truth.size() + 3; ++p) {
        if (checker(p)) checked.push_back(p);
      }
      ASSERT_EQ(checked, expected);
    }
    // A corner outside the coordinate range is the cover's error.
    FieldCondition bad;
    bad.geo_bounding_box = GeoBoundingBox{{-190, 10}, {10, -10}};
    EXPECT_EQ(error_of([&] { index.filter(bad); }).kind(), OperationError::Kind::kServiceError);
    EXPECT_EQ(error_of([&] { index.estimate_cardinality(bad); }).kind(),
              OperationError::Kind::kServiceError);
    EXPECT_EQ(error_of([&] { index.filter(FieldCondition{}); }).description(), "failed to filter");
  }
}

TEST(GeoIndex, BlocksKeepTheFinestLargeCells) {
  TempDir dir;
  auto db = open_db_with_existing_cf(dir.path());
  GeoMapIndex index(db, "g", true);
  index.column().create_column_family_if_not_exists();
  PointOffsetType p = 0;
  auto spread = [&](const std::string& prefix, std::string_view next_chars) {
    for (char c : next_chars) add(index, p++, cell_centre(prefix + c));
  };
  spread("u34", "0123456");   // u34: 7
  spread("u33d", "01234");    // u33d: 5
  spread("u33", "0123");      // u33: 9
  spread("u3", "56789bcde");  // u3: 25
  for (bool appendable : {true, false}) {
    GeoMapIndex i(db, "g", appendable);
    ASSERT_TRUE(i.load());
    const auto blocks = i.payload_blocks(4, JsonPathV2("g"));
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].cardinality, 7u);
    EXPECT_EQ(blocks[1].cardinality, 5u);
    const auto u34 = *geo_hash::decode_bbox("u34");
    EXPECT_EQ(blocks[0].condition.geo_bounding_box->top_left.lon, u34.min_lon);
    EXPECT_EQ(blocks[0].condition.geo_bounding_box->top_left.lat, u34.max_lat);
    const auto large = i.get_large_hashes(9);
    // Equal to the threshold is left out, and so is the empty prefix.
    EXPECT_EQ(large, (std::vector<std::pair<GeoHash, size_t>>{{"u", 25}, {"u3", 25}}));
  }
}

TEST(GeoIndex, CorruptRecordsFailTheLoad) {
  struct Case {
    std::string key, value, error;
  };
  const std::vector<Case> cases = {
      {"u33dc0cppxyz", std::string(16, '\0'), "Index db parsing error: wrong data format"},
      {"u33dc0cppxyz/x1", std::string(16, '\0'), "Index db parsing error: wrong data format"},
      {"u33dc0cppxyz/", std::string(16, '\0'), "Index db parsing error: wrong data format"},
      {"\xff/1", std::string(16, '\0'), "Index load error: UTF8 error while DB parsing"},
      {"u33dc0cppxyz/1", std::string(15, '\0'),
       "Corrupt record in column g_geo: a value shorter than 16 bytes"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto db = open_db_with_existing_cf(dir.path());
    GeoMapIndex writer(db, "g", true);
    writer.column().create_column_family_if_not_exists();
    add(writer, 0, point(1, 1));
    writer.column().put(c.key, c.value);
    for (bool appendable : {true, false}) {
      GeoMapIndex index(db, "g", appendable);
      EXPECT_EQ(error_of([&] { index.load(); }).description(), c.error) << c.key;
      EXPECT_EQ(index.count_indexed_points(), 0u);
    }
  }
  // "+7" is a valid offset.
  TempDir dir;
  auto db = open_db_with_existing_cf(dir.path());
  GeoMapIndex writer(db, "g", true);
  writer.column().create_column_family_if_not_exists();
  writer.column().put("s00000000000/+7", std::string(16, '\0'));
  GeoMapIndex index(db, "g", true);
  EXPECT_TRUE(index.load());
  EXPECT_EQ(index.values_count(7), 1u);
}

}  // namespace geo_index_test
}  // namespace
}  // namespace quorva::segment
