// The boolean index over a real database: flags and records, loading and corrupt records,
// filters, exact estimates, blocks and checkers.
#include "vector_engine/segment/index/field_index/binary_index.h"

#include <gtest/gtest.h>

#include "vector_engine/segment/tests/test_util.h"

namespace quorva::segment {
namespace {
namespace binary_index_test {

using testing::error_of;
using testing::TempDir;

void add(BinaryIndex& index, PointOffsetType p, std::string_view payload) {
  const json::Value v = json::parse(payload);
  const json::Value* ptr = &v;
  index.add_point(p, std::span<const json::Value* const>(&ptr, 1));
}

FieldCondition bool_match(bool b) {
  FieldCondition c;
  c.key = JsonPathV2("b");
  c.match = Match::boolean(b);
  return c;
}

TEST(BinaryMemory, GrowthAndCounts) {
  BinaryMemory m;
  m.set_or_insert(1000, 1);
  EXPECT_EQ(m.len(), 1001u);
  EXPECT_EQ(m.iter_has_true(), std::vector<PointOffsetType>{1000});
  EXPECT_FALSE(m.has_true(999));
  m.remove(5000);  // beyond the sets
  m.remove(3);     // no bit set: no count changes
  EXPECT_EQ(m.indexed_count(), 1u);
  m.set_or_insert(1000, 2);  // without remove first the point counts twice
  EXPECT_EQ(m.indexed_count(), 2u);
  EXPECT_EQ(m.trues_count(), 0u);
  EXPECT_EQ(m.falses_count(), 1u);
}

TEST(BinaryIndex, FlagsRecordsFiltersAndReload) {
  TempDir dir;
  auto db = open_db_with_existing_cf(dir.path());
  BinaryIndex index(db, "b");
  EXPECT_FALSE(index.load());
  index.column().create_column_family_if_not_exists();
  add(index, 0, "[true, false, true]");
  add(index, 1, R"([1, "true", null])");
  add(index, 2, "[[true]]");
  add(index, 3, "true");
  add(index, 4, "false");
  add(index, 4, "true");  // re-added: loses its false bit
  EXPECT_EQ(index.values_count(0), 2u);
  EXPECT_TRUE(index.values_is_empty(1));
  EXPECT_TRUE(index.values_is_empty(2));
  EXPECT_EQ(index.values_count(77), 0u);
  EXPECT_EQ(index.count_indexed_points(), 3u);
  EXPECT_EQ(index.filter(bool_match(true)).collect(), (std::vector<PointOffsetType>{0, 3, 4}));
  EXPECT_EQ(index.filter(bool_match(false)).collect(), (std::vector<PointOffsetType>{0}));
  const auto est = index.estimate_cardinality(bool_match(true));
  EXPECT_EQ(std::tuple(est.min, est.expected, est.max), std::tuple(3u, 3u, 3u));
  EXPECT_EQ(est.primary_conditions.size(), 1u);

  std::vector<std::pair<std::string, std::string>> records;
  DatabaseColumnIterator it(db, "b_binary");
  while (auto kv = it.next()) records.push_back(*kv);
  EXPECT_EQ(records,
            (std::vector<std::pair<std::string, std::string>>{{std::string("\0\0\0\0", 4), "\3"},
                                                              {std::string("\0\0\0\3", 4), "\1"},
                                                              {std::string("\0\0\0\4", 4), "\1"}}));

  BinaryIndex reloaded(db, "b");
  EXPECT_TRUE(reloaded.load());
  EXPECT_EQ(reloaded.filter(bool_match(true)).collect(), (std::vector<PointOffsetType>{0, 3, 4}));
  EXPECT_EQ(reloaded.memory().falses_count(), 1u);
  add(reloaded, 130, "true");  // past the first 64-bit word, with an empty word between
  EXPECT_EQ(reloaded.filter(bool_match(true)).collect(),
            (std::vector<PointOffsetType>{0, 3, 4, 130}));
  reloaded.remove_point(130);
  reloaded.remove_point(0);
  EXPECT_EQ(reloaded.count_indexed_points(), 2u);
  const auto is_false = *reloaded.match_checker(Match::boolean(false));
  EXPECT_FALSE(is_false(0));
  EXPECT_FALSE(is_false(9999));
  EXPECT_TRUE((*reloaded.match_checker(Match::boolean(true)))(3));
  EXPECT_FALSE(reloaded.match_checker(Match::keyword("true")));

  FieldCondition text;
  text.key = JsonPathV2("b");
  text.match = Match::text_match("true");
  EXPECT_EQ(error_of([&] { index.filter(text); }).description(), "failed to filter");
  EXPECT_EQ(error_of([&] { index.estimate_cardinality(FieldCondition{}); }).description(),
            "failed to estimate cardinality");
}

TEST(BinaryIndex, BlocksAndCorruptRecords) {
  TempDir dir;
  auto db = open_db_with_existing_cf(dir.path());
  BinaryIndex index(db, "b");
  index.column().create_column_family_if_not_exists();
  for (PointOffsetType p = 0; p < 13; ++p) add(index, p, p < 10 ? "true" : "false");
  const auto blocks = index.payload_blocks(3, JsonPathV2("b"));
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].cardinality, 10u);
  EXPECT_EQ(std::get<bool>(blocks[0].condition.match->value), true);
  EXPECT_EQ(index.get_telemetry_data().points_values_count, 13u);

  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {std::string("\0\0\7", 3), "\1"},
           {std::string("\0\0\0\7", 4), ""},
           {std::string("\0\0\0\7", 4), std::string(1, '\0')}}) {
    index.column().put(key, value);
    BinaryIndex broken(db, "b");
    const auto e = error_of([&] { broken.load(); });
    EXPECT_TRUE(e.description().starts_with("Corrupt record in column b_binary: "))
        << e.description();
    EXPECT_EQ(broken.count_indexed_points(), 0u);
    index.column().remove(key);
  }
}

}  // namespace binary_index_test
}  // namespace
}  // namespace quorva::segment
