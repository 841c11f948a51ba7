// The map index in both forms over a real database: its records, loading and its errors, filters,
// estimates and blocks; the flat per-point value store.
#include "vector_engine/segment/index/field_index/map_index.h"

#include <gtest/gtest.h>

#include "vector_engine/segment/index/field_index/immutable_point_to_values.h"
#include "vector_engine/segment/tests/test_util.h"

namespace quorva::segment {
namespace {
namespace map_index_test {

using testing::error_of;
using testing::TempDir;

std::vector<std::string> keys_of(const DbHandle& db, const std::string& cf) {
  std::vector<std::string> keys;
  DatabaseColumnIterator it(db, cf);
  while (auto kv = it.next()) {
    EXPECT_TRUE(kv->second.empty());
    keys.push_back(kv->first);
  }
  return keys;
}

std::vector<const json::Value*> ptrs(const std::vector<json::Value>& values) {
  std::vector<const json::Value*> out;
  for (const auto& v : values) out.push_back(&v);
  return out;
}

FieldCondition keyword_match(Match m) {
  FieldCondition c;
  c.key = JsonPathV2("f");
  c.match = std::move(m);
  return c;
}

TEST(ImmutablePointToValues, RangesAndRemoval) {
  ImmutablePointToValues<std::string> store({{"a", "b"}, {}, {"c"}});
  EXPECT_EQ(store.get_values_count(0), 2u);
  EXPECT_EQ(store.get_values(1)->size(), 0u);
  EXPECT_EQ(store.get_values(2)->front(), "c");
  EXPECT_FALSE(store.get_values(3).has_value());
  EXPECT_EQ(store.remove_point(0), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(store.container(), (std::vector<std::string>{"", "", "c"}));
  EXPECT_EQ(store.get_values(0)->size(), 0u);
  EXPECT_EQ(store.get_values(2)->front(), "c");
  EXPECT_TRUE(store.remove_point(0).empty());
  EXPECT_TRUE(store.remove_point(7).empty());
}

TEST(MapIndex, RecordsLoadBackInBothForms) {
  TempDir dir;
  auto db = open_db_with_existing_cf(dir.path());
  {
    MapIndex<std::string> keywords(db, "k", true);
    EXPECT_FALSE(keywords.load());  // no column family yet
    keywords.column().create_column_family_if_not_exists();
    std::vector<json::Value> v9 = {json::Value(std::string("a/b"))};
    keywords.add_point(9, ptrs(v9));
    std::vector<json::Value> v4 = {json::Value(json::Array{std::string("x"), std::string("a/b")})};
    keywords.add_point(4, ptrs(v4));
    EXPECT_EQ(keys_of(db, "k_map"), (std::vector<std::string>{"a/b/4", "a/b/9", "x/4"}));

    MapIndex<int64_t> integers(db, "i", true);
    integers.column().create_column_family_if_not_exists();
    // 5 and 7 only: the float 5.0, the string and the nested array are not integers.
    std::vector<json::Value> mixed = {
        json::Value(5), json::Value(5.0), json::Value(std::string("5")),
        json::Value(json::Array{json::Value(7), json::Value(json::Array{json::Value(8)})})};
    integers.add_point(3, ptrs(mixed));
    std::vector<json::Value> neg = {json::Value(-5)};
    integers.add_point(1, ptrs(neg));
    EXPECT_EQ(keys_of(db, "i_map"), (std::vector<std::string>{"-5/1", "5/3", "7/3"}));
  }
  for (bool appendable : {true, false}) {
    MapIndex<std::string> keywords(db, "k", appendable);
    ASSERT_TRUE(keywords.load());
    EXPECT_EQ(keywords.get_iterator("a/b"), (std::vector<PointOffsetType>{4, 9}));
    EXPECT_EQ(keywords.count_indexed_points(), 2u);
    EXPECT_EQ(keywords.total_values(), 3u);
    EXPECT_EQ(keywords.values_count(4), 2u);
    EXPECT_TRUE(keywords.values_is_empty(100));
    MapIndex<int64_t> integers(db, "i", appendable);
    ASSERT_TRUE(integers.load());
    EXPECT_EQ(integers.get_iterator(-5), (std::vector<PointOffsetType>{1}));
    EXPECT_EQ(integers.get_iterator(7), (std::vector<PointOffsetType>{3}));
    EXPECT_EQ(integers.get_iterator(8), (std::vector<PointOffsetType>{}));
  }
  // Telemetry counts values and points; recreating drops the records but not the memory.
  {
    FieldIndex index(FieldIndexKind::kKeywordMap,
                     std::make_unique<MapIndex<std::string>>(db, "k", true));
    ASSERT_TRUE(index.load());
    const auto t = index.get_telemetry_data();
    EXPECT_EQ(std::tuple(t.points_values_count, t.points_count, t.histogram_bucket_size.has_value(),
                         t.field_name.has_value()),
              std::tuple(3u, 2u, false, false));
    index.recreate();
    EXPECT_TRUE(keys_of(db, "k_map").empty());
    EXPECT_EQ(index.values_count(4), 2u);
    EXPECT_FALSE(index.check_condition(FieldCondition{}, json::Value(std::string("a"))));
  }
  MapIndex<std::string> frozen(db, "k", false);
  frozen.load();
  std::vector<json::Value> v = {json::Value(std::string("y"))};
  EXPECT_EQ(error_of([&] { frozen.add_point(1, ptrs(v)); }).description(),
            "Can't add values to immutable map index");
}

TEST(MapIndex, BadRecordsFailTheLoad) {
  struct Case {
    std::string key;
    bool integer;
    std::string error;  // empty: loads
  };
  const std::string bad = "Index db parsing error: wrong data format";
  const std::vector<Case> cases = {
      {"x/", false, bad},
      {"x", false, bad},
      {"/3", true, bad},
      {"/3", false, ""},
      {"5/-1", false, bad},
      {"5/-1", true, bad},
      {"5/4294967296", true, bad},
      {"+5/+2", true, ""},
      {"9223372036854775808/1", true, bad},
      {"-9223372036854775808/1", true, ""},
      {"a b/c/1", false, ""},
      {"\xff/1", false, "Index load error: UTF8 error while DB parsing"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto db = open_db_with_existing_cf(dir.path());
    DatabaseColumnWrapper column(db, "f_map");
    column.create_column_family_if_not_exists();
    column.put(c.key, "");
    for (bool appendable : {true, false}) {
      auto load = [&] {
        if (c.integer) {
          MapIndex<int64_t>(db, "f", appendable).load();
        } else {
          MapIndex<std::string>(db, "f", appendable).load();
        }
      };
      if (c.error.empty()) {
        EXPECT_NO_THROW(load()) << c.key;
      } else {
        EXPECT_EQ(error_of(load).description(), c.error) << c.key;
      }
    }
  }
}

// Points 0..3 hold a; 0, 1 hold b; 2 holds c and c again; 5 holds nothing.
class MapIndexQueries : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    db_ = open_db_with_existing_cf(dir_.path());
    {
      MapIndex<std::string> w(db_, "f", true);
      w.column().create_column_family_if_not_exists();
      auto add = [&](PointOffsetType p, std::vector<std::string> values) {
        json::Array a;
        for (auto& v : values) a.push_back(json::Value(v));
        std::vector<json::Value> payload = {json::Value(std::move(a))};
        w.add_point(p, ptrs(payload));
      };
      add(0, {"a", "b"});
      add(1, {"a", "b"});
      add(2, {"a", "c", "c"});
      add(3, {"a"});
      add(5, {});
    }
    index_ = std::make_unique<MapIndex<std::string>>(db_, "f", GetParam());
    index_->load();
  }
  TempDir dir_;
  DbHandle db_;
  std::unique_ptr<MapIndex<std::string>> index_;
};

TEST_P(MapIndexQueries, FiltersEstimatesBlocksAndCheckers) {
  MapIndex<std::string>& index = *index_;
  auto points = [&](Match m) {
    auto v = index.filter(keyword_match(std::move(m))).collect();
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(points(Match::keyword("b")), (std::vector<PointOffsetType>{0, 1}));
  EXPECT_EQ(points(Match::any(ValueSet::keywords({"c", "b"}))),
            (std::vector<PointOffsetType>{0, 1, 2}));
  EXPECT_EQ(points(Match::except(ValueSet::keywords({"a"}))),
            (std::vector<PointOffsetType>{0, 1, 2}));
  EXPECT_TRUE(points(Match::any(ValueSet::keywords({}))).empty());
  EXPECT_EQ(error_of([&] { index.filter(keyword_match(Match::integer(1))); }).description(),
            "failed to filter");
  EXPECT_EQ(error_of([&] {
              index.filter(keyword_match(Match::any(ValueSet::integers({1}))));
            }).description(),
            "failed to estimate cardinality");
  EXPECT_EQ(error_of([&] {
              index.filter(keyword_match(Match::except(ValueSet::integers({1}))));
            }).description(),
            "failed to filter");
  EXPECT_EQ(error_of([&] { index.filter(keyword_match(Match::text_match("a"))); }).description(),
            "failed to filter");

  auto est = index.estimate_cardinality(keyword_match(Match::keyword("a")));
  EXPECT_EQ(std::tuple(est.min, est.expected, est.max), std::tuple(4u, 4u, 4u));
  EXPECT_EQ(est.primary_conditions.size(), 1u);
  est = index.estimate_cardinality(keyword_match(Match::any(ValueSet::keywords({}))));
  EXPECT_EQ(std::tuple(est.min, est.expected, est.max, est.primary_conditions.size()),
            std::tuple(0u, 0u, 0u, 1u));
  est = index.estimate_cardinality(keyword_match(Match::any(ValueSet::keywords({"b", "c"}))));
  EXPECT_EQ(std::tuple(est.min, est.max, est.primary_conditions.size()), std::tuple(2u, 3u, 1u));
  EXPECT_EQ(error_of([&] {
              index.estimate_cardinality(keyword_match(Match::boolean(true)));
            }).description(),
            "failed to estimate cardinality");
  // V = 8, P = 4, F = 3; excluding a (4 points): R = 4, min = max(4 / 2, 0) = 2, max = min(4,
  // 4 - 4) = 0: min above max, and expected is max.
  est = index.except_cardinality(ValueSet::keywords({"a"}));
  EXPECT_EQ(std::tuple(est.min, est.expected, est.max), std::tuple(2u, 0u, 0u));
  est = index.except_cardinality(ValueSet::keywords({"a", "b", "zz"}));
  EXPECT_EQ(std::tuple(est.min, est.expected, est.max), std::tuple(0u, 0u, 0u));

  // Keywords pass a threshold strictly.
  auto blocks = index.payload_blocks(2, JsonPathV2("f"));
  std::vector<std::pair<std::string, uint64_t>> got;
  for (const auto& b : blocks)
    got.emplace_back(std::get<std::string>(b.condition.match->value), b.cardinality);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, uint64_t>>{{"a", 4}}));

  auto except_a = *index.match_checker(Match::except(ValueSet::keywords({"a"})));
  EXPECT_TRUE(except_a(0));   // a and b
  EXPECT_FALSE(except_a(3));  // only a
  EXPECT_FALSE(except_a(5));  // nothing
  EXPECT_FALSE(except_a(99));
  EXPECT_TRUE((*index.match_checker(Match::keyword("c")))(2));
  EXPECT_FALSE(index.match_checker(Match::integer(1)).has_value());

  // Removal: a point holding c twice loses both records.
  index.remove_point(2);
  EXPECT_EQ(index.values_count(2), 0u);
  EXPECT_EQ(index.count_indexed_points(), 3u);
  EXPECT_EQ(index.total_values(), 5u);
  EXPECT_EQ(keys_of(db_, "f_map"), (std::vector<std::string>{"a/0", "a/1", "a/3", "b/0", "b/1"}));
  // The mutable form keeps an emptied value (count 0); the immutable one drops it.
  if (GetParam()) {
    EXPECT_EQ(index.get_points_with_value_count("c"), std::optional<size_t>(0));
  } else {
    EXPECT_EQ(index.get_points_with_value_count("c"), std::nullopt);
  }
  index.remove_point(77);
}

INSTANTIATE_TEST_SUITE_P(Forms, MapIndexQueries, ::testing::Bool());

TEST(MapIndex, ExceptCardinalityOfTheWorkedExample) {
  // V = 10, P = 4, F = 3, one excluded value held by 2 points.
  TempDir dir;
  auto db = open_db_with_existing_cf(dir.path());
  MapIndex<int64_t> index(db, "f", true);
  index.column().create_column_family_if_not_exists();
  index.add_many(0, {1, 2, 3, 1, 2});
  index.add_many(1, {1, 2});
  index.add_many(2, {3});
  index.add_many(3, {3, 3});
  auto est = index.except_cardinality(ValueSet::integers({1}));
  EXPECT_EQ(std::tuple(est.min, est.expected, est.max), std::tuple(4u, 2u, 2u));
  // Integers pass a threshold when they reach it.
  EXPECT_EQ(index.payload_blocks(3, JsonPathV2("f")).size(), 1u);  // 3 (points 0, 2, 3)
}

TEST(ImmutableMapIndex, RunsShrinkBySwapping) {
  TempDir dir;
  auto db = open_db_with_existing_cf(dir.path());
  {
    MapIndex<int64_t> w(db, "f", true);
    w.column().create_column_family_if_not_exists();
    for (PointOffsetType p : {9u, 4u, 6u}) w.add_many(p, {-3});
  }
  ImmutableMapIndex<int64_t> index(db, "f");
  ASSERT_TRUE(index.load_from_db());
  auto run = index.get_iterator(int64_t{-3});
  EXPECT_EQ(std::vector<PointOffsetType>(run.begin(), run.end()),
            (std::vector<PointOffsetType>{4, 6, 9}));
  index.remove_point(4);
  run = index.get_iterator(int64_t{-3});
  EXPECT_EQ(std::vector<PointOffsetType>(run.begin(), run.end()),
            (std::vector<PointOffsetType>{9, 6}));
  index.remove_point(6);
  index.remove_point(9);
  EXPECT_EQ(index.get_points_with_value_count(int64_t{-3}), std::nullopt);
  EXPECT_TRUE(keys_of(db, "f_map").empty());
  ImmutableMapIndex<int64_t> missing(db, "g");
  EXPECT_FALSE(missing.load_from_db());
}

}  // namespace map_index_test
}  // namespace
}  // namespace quorva::segment
