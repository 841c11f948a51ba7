// The numeric index in both forms over a real database: records, loading and corrupt records,
// range filters and checkers against the payload rule, estimates, blocks and date-times.
#include "vector_engine/segment/index/field_index/numeric_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "vector_engine/segment/index/field_index/key_encoding.h"
#include "vector_engine/segment/tests/test_util.h"

namespace quorva::segment {
namespace {
namespace numeric_index_test {

using testing::error_of;
using testing::TempDir;

std::vector<const json::Value*> ptrs(const std::vector<json::Value>& values) {
  std::vector<const json::Value*> out;
  for (const auto& v : values) out.push_back(&v);
  return out;
}

FieldCondition range_condition(RangeCondition r) {
  FieldCondition c;
  c.key = JsonPathV2("n");
  c.range = std::move(r);
  return c;
}

std::vector<PointOffsetType> sorted_unique(PointIter it) {
  auto v = it.collect();
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

Range<double> random_range(std::mt19937_64& rng) {
  Range<double> r;
  auto bound = [&] { return static_cast<double>(static_cast<int>(rng() % 60) - 30) / 2.0; };
  if (rng() % 2) r.gt = bound();
  if (rng() % 2) r.gte = bound();
  if (rng() % 2) r.lt = bound();
  if (rng() % 2) r.lte = bound();
  if (rng() % 40 == 0) r.gte = NAN;
  return r;
}

TEST(NumericIndex, RecordsAndLoadInBothForms) {
  TempDir dir;
  auto db = open_db_with_existing_cf(dir.path());
  NumericIndex<int64_t> index(db, "n", true, NumericKind::kInteger);
  EXPECT_FALSE(index.load());
  index.column().create_column_family_if_not_exists();
  // 5 and 7 (an integral float, a string and a nested array are not integers).
  const std::vector<json::Value> values = {json::parse("5"), json::parse("5.0"),
                                           json::parse(R"("5")"), json::parse("[7, [8], 5]")};
  index.add_point(3, ptrs(values));
  EXPECT_EQ(index.values_count(3), 3u);  // 5, 7, 5: the list keeps the repeat
  EXPECT_EQ(index.total_values(), 2u);   // one record per distinct pair
  EXPECT_EQ(index.values_count(99), 0u);
  EXPECT_TRUE(index.values_is_empty(99));
  std::vector<std::string> keys;
  DatabaseColumnIterator it(db, "n_numeric");
  while (auto kv = it.next()) {
    EXPECT_EQ(kv->second, std::string("\0\0\0\3", 4));
    keys.push_back(kv->first);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{key_encoding::encode_key<int64_t>(5, 3),
                                            key_encoding::encode_key<int64_t>(7, 3)}));

  // Loading again replaces what the index holds.
  EXPECT_TRUE(index.load());
  EXPECT_EQ(index.count_indexed_points(), 1u);
  EXPECT_EQ(index.values_count(3), 2u);

  NumericIndex<int64_t> reloaded(db, "n", false, NumericKind::kInteger);
  EXPECT_TRUE(reloaded.load());
  EXPECT_EQ(reloaded.count_indexed_points(), 1u);
  EXPECT_EQ(reloaded.values_count(3), 2u);
  EXPECT_EQ(reloaded.filter(range_condition(Range<double>{{}, {}, 6.0, {}})).collect(),
            std::vector<PointOffsetType>{3});
  // The immutable form takes no values, and the point's old values are gone by then.
  const std::vector<json::Value> none = {json::parse("null")};
  EXPECT_EQ(error_of([&] { reloaded.add_point(3, ptrs(none)); }).description(),
            "Can't add values to immutable numeric index");
  EXPECT_EQ(reloaded.values_count(3), 0u);
  EXPECT_EQ(reloaded.count_indexed_points(), 0u);
  EXPECT_TRUE(reloaded.filter(range_condition(Range<double>{})).collect().empty());
  DatabaseColumnIterator after(db, "n_numeric");
  EXPECT_FALSE(after.next());

  NumericIndex<double> missing(db, "absent", false, NumericKind::kFloat);
  EXPECT_FALSE(missing.load());
  EXPECT_EQ(missing.count_indexed_points(), 0u);
  EXPECT_EQ(missing.get_telemetry_data().histogram_bucket_size, 10u);
}

TEST(NumericIndex, CorruptRecordsFailTheLoad) {
  struct Case {
    std::string key, value, error;
  };
  const std::string good_key = key_encoding::encode_key<double>(1.5, 2);
  const std::vector<Case> cases = {
      {good_key, std::string("\0\0\2", 3),
       "Corrupt record in column f_numeric: the point offset is not 4 bytes"},
      {good_key.substr(0, 12), std::string("\0\0\0\2", 4),
       "Corrupt record in column f_numeric: a key of the wrong length"},
      {"\x07" + good_key.substr(1), std::string("\0\0\0\2", 4),
       "Corrupt record in column f_numeric: a key that does not decode"},
      {good_key, std::string("\0\0\0\3", 4), "incorrect key value"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto db = open_db_with_existing_cf(dir.path());
    NumericIndex<double> writer(db, "f", true, NumericKind::kFloat);
    writer.column().create_column_family_if_not_exists();
    const std::vector<json::Value> v = {json::parse("0.25")};
    writer.add_point(0, ptrs(v));
    writer.column().put(c.key, c.value);
    for (bool appendable : {true, false}) {
      NumericIndex<double> index(db, "f", appendable, NumericKind::kFloat);
      EXPECT_EQ(error_of([&] { index.load(); }).description(), c.error);
      EXPECT_EQ(index.count_indexed_points(), 0u);  // nothing kept of a failed load
    }
  }
}

// Filters, checkers and estimates of random ranges against the payload rule, in both forms.
TEST(NumericIndex, RangesAgreeWithThePayloadRule) {
  for (const NumericKind kind : {NumericKind::kInteger, NumericKind::kFloat}) {
    TempDir dir;
    auto db = open_db_with_existing_cf(dir.path());
    std::mt19937_64 rng(kind == NumericKind::kInteger ? 1 : 2);
    std::vector<std::vector<json::Value>> payloads(400);
    auto run = [&](auto& index) {
      for (int q = 0; q < 300; ++q) {
        const Range<double> r = random_range(rng);
        const FieldCondition c = range_condition(r);
        std::vector<PointOffsetType> expected;
        for (PointOffsetType p = 0; p < payloads.size(); ++p) {
          for (const auto& v : payloads[p]) {
            bool hit = false;
            for (const auto& e : v.is_array() ? v.as_array() : std::vector<json::Value>{v}) {
              // Integer indexes hold only integer values.
              if (kind == NumericKind::kInteger && !integer_value(e)) continue;
              hit = hit || c.check_match(e);
            }
            if (hit) {
              expected.push_back(p);
              break;
            }
          }
        }
        const auto checker = *index.range_checker(*c.range);
        std::vector<PointOffsetType> checked;
        for (PointOffsetType p = 0; p < payloads.size() + 5; ++p) {
          if (checker(p)) checked.push_back(p);
        }
        ASSERT_EQ(checked, expected) << q;
        // Both bounds of a side count: the tighter one decides.
        ASSERT_EQ(sorted_unique(index.filter(c)), expected) << q;
        const auto est = index.estimate_cardinality(c);
        ASSERT_EQ(est.primary_conditions.size(), 1u);
        ASSERT_LE(est.min, est.expected);
        ASSERT_LE(est.expected, est.max);
        ASSERT_LE(est.max, index.count_indexed_points());
      }
    };
    {
      NumericIndex<double> floats(db, "n", true, kind);
      NumericIndex<int64_t> ints(db, "n", true, kind);
      ints.column().create_column_family_if_not_exists();
      for (PointOffsetType p = 0; p < payloads.size(); ++p) {
        const int shape = static_cast<int>(rng() % 5);
        auto num = [&] {
          const double x = static_cast<double>(static_cast<int>(rng() % 50) - 25) / 2.0;
          return kind == NumericKind::kInteger ? json::parse(std::to_string(static_cast<int>(x)))
                                               : json::Value(x);
        };
        if (shape == 0) continue;
        if (shape == 1) payloads[p] = std::vector<json::Value>{num()};
        if (shape == 2)
          payloads[p] = std::vector<json::Value>{json::Value(json::Array{num(), num(), num()})};
        if (shape == 3) payloads[p] = std::vector<json::Value>{num(), json::parse(R"("x")")};
        if (shape == 4) payloads[p] = std::vector<json::Value>{json::parse("[2.5, 3]")};
        if (kind == NumericKind::kInteger) {
          ints.add_point(p, ptrs(payloads[p]));
        } else {
          floats.add_point(p, ptrs(payloads[p]));
        }
      }
      if (kind == NumericKind::kInteger) {
        run(ints);
      } else {
        run(floats);
      }
    }
    if (kind == NumericKind::kInteger) {
      NumericIndex<int64_t> im(db, "n", false, kind);
      ASSERT_TRUE(im.load());
      run(im);
    } else {
      NumericIndex<double> im(db, "n", false, kind);
      ASSERT_TRUE(im.load());
      run(im);
    }
  }
}

TEST(NumericIndex, FloatBoundsOnIntegers) {
  TempDir dir;
  auto db = open_db_with_existing_cf(dir.path());
  NumericIndex<int64_t> index(db, "n", true, NumericKind::kInteger);
  index.column().create_column_family_if_not_exists();
  for (int64_t v : {-2, -1, 2, 3}) {
    const std::vector<json::Value> values = {json::parse(std::to_string(v))};
    index.add_point(static_cast<PointOffsetType>(v + 2), ptrs(values));
  }
  struct Case {
    Range<double> r;
    std::vector<PointOffsetType> points;  // offset = value + 2
  };
  const std::vector<Case> cases = {
      {{{}, {}, 2.5, {}}, {5}},         // gte 2.5 keeps 3, not 2
      {{{}, -1.5, {}, {}}, {1, 4, 5}},  // gt -1.5 keeps -1
      {{2.5, {}, {}, {}}, {0, 1, 4}},   // lt 2.5 keeps 2
      {{{}, {}, {}, -1.5}, {0}},        // lte -1.5 keeps -2
      {{{}, {}, NAN, {}}, {}},          // NaN keeps nothing
      {{{}, {}, 1e300, {}}, {}},        // beyond the integers
      {{{}, {}, -1e300, {}}, {0, 1, 4, 5}},
      {{{}, 1e19, {}, {}}, {}},
      {{-1e19, {}, {}, {}}, {}},
  };
  for (const auto& c : cases) {
    const FieldCondition fc = range_condition(c.r);
    EXPECT_EQ(sorted_unique(index.filter(fc)), c.points);
    const auto checker = *index.range_checker(*fc.range);
    std::vector<PointOffsetType> checked;
    for (PointOffsetType p = 0; p < 6; ++p) {
      if (checker(p)) checked.push_back(p);
    }
    EXPECT_EQ(checked, c.points);
    // The histogram does not count the last border of a range.
    EXPECT_GE(index.estimate_cardinality(fc).max + 1, c.points.size());
    if (c.points.empty()) {
      EXPECT_EQ(index.range_cardinality(numeric_range<int64_t>(*fc.range)).max, 0u);
    }
  }
  // A date-time range is only for the date-time kind.
  EXPECT_FALSE(index.range_checker(Range<DateTimeWrapper>{}));
  EXPECT_EQ(error_of([&] { index.filter(FieldCondition{}); }).description(),
            "failed to get range condition");
  EXPECT_EQ(error_of([&] { index.estimate_cardinality(FieldCondition{}); }).description(),
            "failed to estimate cardinality");
}

TEST(NumericIndex, DatetimesAndBlocks) {
  TempDir dir;
  auto db = open_db_with_existing_cf(dir.path());
  NumericIndex<int64_t> dates(db, "d", true, NumericKind::kDatetime);
  dates.column().create_column_family_if_not_exists();
  const std::vector<json::Value> v = {json::parse(R"(["2024-01-02T03:04:05.000006Z", "bad", 5])")};
  dates.add_point(0, ptrs(v));
  EXPECT_EQ(dates.values_count(0), 1u);
  const auto day = *DateTimeWrapper::from_str("2024-01-02");
  Range<DateTimeWrapper> after_day;
  after_day.gt = day;
  EXPECT_EQ(dates.filter(range_condition(after_day)).collect(), std::vector<PointOffsetType>{0});
  EXPECT_TRUE((*dates.range_checker(after_day))(0));
  EXPECT_FALSE(dates.range_checker(Range<double>{}));

  NumericIndex<double> floats(db, "f", true, NumericKind::kFloat);
  floats.column().create_column_family_if_not_exists();
  // Few values: one block without bounds holding every point.
  for (PointOffsetType p = 0; p < 5; ++p) {
    const std::vector<json::Value> x = {json::Value(static_cast<double>(p))};
    floats.add_point(p, ptrs(x));
  }
  auto blocks = floats.payload_blocks(100, JsonPathV2("f"));
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].cardinality, 5u);
  EXPECT_FALSE(std::get<Range<double>>(*blocks[0].condition.range).gt);
  // Many values: blocks of about `threshold` points that together cover every value.
  for (PointOffsetType p = 5; p < 3000; ++p) {
    const std::vector<json::Value> x = {json::Value(static_cast<double>(p))};
    floats.add_point(p, ptrs(x));
  }
  blocks = floats.payload_blocks(200, JsonPathV2("f"));
  ASSERT_GT(blocks.size(), 5u);
  std::vector<bool> covered(3000);
  for (const auto& b : blocks) {
    EXPECT_GT(b.cardinality, 0u);
    EXPECT_LT(b.cardinality, 600u);
    floats.filter(b.condition).for_each([&](PointOffsetType p) { covered[p] = true; });
  }
  EXPECT_EQ(std::count(covered.begin(), covered.end(), true), 3000);
  EXPECT_EQ(floats.get_telemetry_data().histogram_bucket_size, 30u);
}

}  // namespace numeric_index_test
}  // namespace
}  // namespace quorva::segment
