// The numeric, boolean, geo and full-text kinds inside a payload index: built from payloads,
// answering filters after reopening, a cover error falling back to the points' own coordinates,
// and a corrupt record failing the opening with an error.
#include <gtest/gtest.h>

#include "vector_engine/segment/tests/payload_fixture.h"

namespace quorva::segment {
namespace {
namespace field_kinds_test {

using namespace testing::payload;
using testing::error_of;

Condition field(FieldCondition c) { return Condition::make_field(std::move(c)); }

FieldCondition on(std::string key) {
  FieldCondition c;
  c.key = JsonPathV2(std::move(key));
  return c;
}

class FieldKinds : public ::testing::Test {
 protected:
  void SetUp() override {
    auto index = env_.open();
    const char* payloads[] = {
        R"({"n": 1, "f": 0.5, "b": true, "t": "Searching quorva", "g": {"lon": 10, "lat": 5}})",
        R"({"n": [2, 3], "f": -2.5, "b": [true, false], "t": ["app", "see"],
            "g": {"lon": -170, "lat": 0}})",
        R"({"n": 7, "b": false, "t": 5, "g": [{"lon": 0, "lat": 0}, {"lon": 1, "lat": 1}]})",
        R"({"f": "x", "t": "sea shells"})",
    };
    for (PointOffsetType p = 0; p < std::size(payloads); ++p)
      env_.add_point(*index, p, payloads[p]);
    index->set_indexed(JsonPathV2("n"), PayloadSchemaType::kInteger);
    index->set_indexed(JsonPathV2("f"), PayloadSchemaType::kFloat);
    index->set_indexed(JsonPathV2("b"), PayloadSchemaType::kBool);
    index->set_indexed(JsonPathV2("g"), PayloadSchemaType::kGeo);
    index->set_indexed(JsonPathV2("t"),
                       PayloadSchemaParams(TextIndexParams{TokenizerType::kPrefix, 2, 4, {}}));
    EXPECT_EQ(index->indexed_points(JsonPathV2("t")), 3u);
    index->flusher()();
  }

  // The answers in every form of the index.
  void expect(const Filter& f, const std::vector<PointOffsetType>& points) {
    for (bool appendable : {true, false}) {
      auto index = env_.open(appendable);
      EXPECT_EQ(index->query_points(f), points) << appendable;
      const auto context = index->struct_filtered_context(f);
      for (PointOffsetType p = 0; p < 4; ++p) {
        EXPECT_EQ(context->check(p), std::count(points.begin(), points.end(), p) > 0) << p;
      }
    }
  }

  PayloadIndexEnv env_;
};

TEST_F(FieldKinds, FiltersInEveryForm) {
  FieldCondition n = on("n");
  n.range = Range<double>{{}, {}, 2.5, {}};  // gte 2.5: 3 and 7, not 2
  expect(must({field(n)}), {1, 2});
  FieldCondition f = on("f");
  f.range = Range<double>{0.0, {}, {}, {}};
  expect(must({field(f)}), {1});
  FieldCondition b = on("b");
  b.match = Match::boolean(false);
  expect(must({field(b)}), {1, 2});
  FieldCondition t = on("t");
  t.match = Match::text_match("sear");  // prefixes up to four characters
  expect(must({field(t)}), {0});
  t.match = Match::text_match("sea");
  expect(must({field(t)}), {0, 3});
  FieldCondition g = on("g");
  g.geo_radius = GeoRadius{{0.5, 0.5}, 100000};
  expect(must({field(g)}), {2});
  g.geo_radius.reset();
  g.geo_bounding_box = GeoBoundingBox{{-180, 6}, {-160, -1}};
  expect(must({field(g)}), {1});
}

TEST_F(FieldKinds, ACoverErrorFallsBackToThePoints) {
  // A corner beyond the coordinate range has no geohash cover; the points are checked instead.
  FieldCondition g = on("g");
  g.geo_bounding_box = GeoBoundingBox{{-200, 10}, {5, -10}};
  expect(must({field(g)}), {1, 2});
  expect(should({field(g)}), {1, 2});
}

TEST_F(FieldKinds, ACorruptRecordFailsTheOpening) {
  {
    auto db = open_db_with_existing_cf(env_.index_path());
    DatabaseColumnWrapper(db, "n_numeric").put(std::string(5, 'x'), "\1\2\3\4");
  }
  for (bool appendable : {true, false}) {
    EXPECT_EQ(error_of([&] { env_.open(appendable); }).description(),
              "Corrupt record in column n_numeric: a key of the wrong length");
  }
}

}  // namespace field_kinds_test
}  // namespace
}  // namespace quorva::segment
