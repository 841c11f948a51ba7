// The token and posting-list aggregators against their ranking orders and limits.
#include "search/aggregation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace quorva::search {
namespace {
namespace aggregation_test {

TokenMatch tm(std::string term, uint32_t distance, bool prefix = false, uint32_t query_index = 0) {
  return {lumivar::Term::from_field_text(lumivar::Field{3}, term), distance, query_index, prefix};
}

value::InternalId iid(uint8_t n) {
  std::array<uint8_t, 16> b{};
  b[15] = n;
  return value::InternalId(b);
}

PostingListMatch pm(float score, double creation, uint8_t id,
                    common::types::WriteTimestamp ts = common::types::WriteTimestamp::committed(
                        sync_types::Timestamp::from_u64(1))) {
  return {iid(id), ts, creation, score};
}

TEST(AggregationTest, TokenMatchOrder) {
  // Each is better than the next.
  const std::vector<TokenMatch> ordered = {tm("b", 0), tm("a", 0, true), tm("a", 1),
                                           tm("b", 1, false, 0), tm("b", 1, false, 1)};
  for (size_t i = 0; i + 1 < ordered.size(); ++i) {
    EXPECT_TRUE(token_match_less(ordered[i], ordered[i + 1])) << i;
    EXPECT_FALSE(token_match_less(ordered[i + 1], ordered[i])) << i;
  }
}

TEST(AggregationTest, TokenAggregatorKeepsDistinctTermsWithinTheLimit) {
  TokenMatchAggregator agg(2);
  EXPECT_TRUE(agg.insert(tm("a", 0)));
  EXPECT_TRUE(agg.insert(tm("b", 1)));
  EXPECT_TRUE(agg.insert(tm("b", 2)));  // a kept term is never refused
  EXPECT_TRUE(agg.insert(tm("b", 2, true)));
  // A new term worse than the worst kept match is refused.
  EXPECT_FALSE(agg.insert(tm("c", 2, true, 1)));
  // A better new term removes the worst matches one at a time until a term is gone: all three
  // matches of "b".
  EXPECT_TRUE(agg.insert(tm("c", 0)));
  std::vector<TokenMatch> got = std::move(agg).into_results();
  EXPECT_EQ(got, (std::vector<TokenMatch>{tm("a", 0), tm("c", 0)}));

  // Removed matches stay removed when the new term turns out worse part-way.
  TokenMatchAggregator agg2(2);
  agg2.insert(tm("a", 0));
  agg2.insert(tm("b", 0));
  agg2.insert(tm("b", 2));
  EXPECT_FALSE(agg2.insert(tm("c", 1)));  // drops b@2, then b@0 is better than c@1
  EXPECT_EQ(std::move(agg2).into_results(), (std::vector<TokenMatch>{tm("a", 0), tm("b", 0)}));
}

TEST(AggregationTest, PostingAggregatorAgainstSortedTruncation) {
  std::mt19937 rng(7);
  std::vector<PostingListMatch> all;
  for (int i = 0; i < 300; ++i) {
    all.push_back(pm(static_cast<float>(rng() % 20), static_cast<double>(rng() % 5),
                     static_cast<uint8_t>(rng() % 200)));
  }
  PostingListMatchAggregator agg(50);
  for (const auto& m : all) agg.insert(m);
  std::sort(all.begin(), all.end(),
            [](const auto& a, const auto& b) { return posting_list_match_less(b, a); });
  all.resize(50);
  const auto got = std::move(agg).into_results();
  ASSERT_EQ(got.size(), 50u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_FALSE(posting_list_match_less(got[i], all[i]) || posting_list_match_less(all[i], got[i]))
        << i;
  }
}

TEST(AggregationTest, PostingOrderAndLimit) {
  const auto pending = common::types::WriteTimestamp::pending();
  const auto late = common::types::WriteTimestamp::committed(sync_types::Timestamp::from_u64(99));
  // Each is smaller (worse) than the next.
  const std::vector<PostingListMatch> ordered = {pm(-std::numeric_limits<float>::infinity(), 0, 1),
                                                 pm(-0.0f, 0, 1),
                                                 pm(0.0f, 0, 1),
                                                 pm(1.0f, -1.0, 1),
                                                 pm(1.0f, 0.0, 1),
                                                 pm(1.0f, 0.0, 2, late),
                                                 pm(1.0f, 0.0, 2, pending),
                                                 pm(std::numeric_limits<float>::quiet_NaN(), 0, 0)};
  for (size_t i = 0; i + 1 < ordered.size(); ++i) {
    EXPECT_TRUE(posting_list_match_less(ordered[i], ordered[i + 1])) << i;
  }
  PostingListMatchAggregator agg(2);
  EXPECT_TRUE(agg.insert(pm(1, 0, 1)));
  EXPECT_TRUE(agg.insert(pm(3, 0, 1)));
  EXPECT_FALSE(agg.insert(pm(0.5, 0, 1)));
  EXPECT_TRUE(agg.insert(pm(1, 0, 1)));  // equal to the smallest: replaces it
  EXPECT_TRUE(agg.insert(pm(2, 0, 1)));
  EXPECT_EQ(std::move(agg).into_results(),
            (std::vector<PostingListMatch>{pm(3, 0, 1), pm(2, 0, 1)}));
}

TEST(AggregationTest, Bm25StatsAdd) {
  const auto t1 = lumivar::Term::from_field_text(lumivar::Field{3}, "a");
  const auto t2 = lumivar::Term::from_field_text(lumivar::Field{3}, "b");
  Bm25Stats a{10, {{3, 100}}, {{t1, 2}}};
  a += Bm25Stats{5, {{3, 1}, {4, 7}}, {{t1, 1}, {t2, 4}}};
  EXPECT_EQ(a, (Bm25Stats{15, {{3, 101}, {4, 7}}, {{t1, 3}, {t2, 4}}}));
}

}  // namespace aggregation_test
}  // namespace
}  // namespace quorva::search
