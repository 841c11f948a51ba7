#include "search/memory_index/term_list.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "lumivar/fieldnorm/fieldnorm.h"

namespace quorva::search {
namespace {
namespace term_list_test {

using Pairs = std::vector<std::pair<uint32_t, FieldPosition>>;

std::vector<uint32_t> terms_of(const TermList& l) {
  std::vector<uint32_t> out;
  for (auto it = l.iter_terms(); !it.done(); it.next()) out.push_back(it.value());
  return out;
}
std::vector<uint32_t> freqs_of(const TermList& l) {
  std::vector<uint32_t> out;
  for (auto it = l.iter_freqs(); !it.done(); it.next()) out.push_back(it.value());
  return out;
}

lumivar::Bm25Weight weight(uint64_t doc_freq) {
  return lumivar::Bm25Weight::for_one_term(doc_freq, 100, 7.5f);
}

TEST(TermList, EmptyAndRepeated) {
  TermList empty = TermList::create({});
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(terms_of(empty).empty());
  PreparedMemoryPostingListQuery q{{1}, {weight(3)}, 0, 1};
  EXPECT_FALSE(empty.matches2(q));
  EXPECT_FALSE(empty.matches2_with_score(q, 3).first);
  EXPECT_EQ(empty.bytes(), TermListBytes{});

  TermList three = TermList::create({{7, 2}, {7, 0}, {7, 9}});
  EXPECT_EQ(terms_of(three), std::vector<uint32_t>{7});
  EXPECT_EQ(freqs_of(three), std::vector<uint32_t>{3});
  EXPECT_GT(three.bytes().filter, 0u);
  EXPECT_EQ(three.bytes().filter % 2, 0u);
}

TEST(TermList, MatchRules) {
  // Terms 2, 5 (twice) and 9; filter terms 5 and 9.
  TermList l = TermList::create({{9, 0}, {5, 1}, {2, 0}, {5, 4}});
  struct Case {
    std::vector<uint32_t> ids;
    uint64_t filter;
    uint64_t search;
    bool want;
  };
  const Case cases[] = {
      {{5, 9}, 0b11, 0b00, false},        // no search term: never a match
      {{1, 2}, 0b00, 0b11, true},         // one search term present is enough
      {{1, 3}, 0b00, 0b11, false},        // none present
      {{2, 5}, 0b10, 0b01, true},         // filter present
      {{2, 6}, 0b10, 0b01, false},        // filter missing
      {{2, 9, 40}, 0b110, 0b001, false},  // a filter id past every term
      {{2, 9, 40}, 0b010, 0b101, true},   // a search id past every term ends the walk
  };
  for (const Case& c : cases) {
    PreparedMemoryPostingListQuery q;
    q.term_ids = c.ids;
    q.filter_term_mask = c.filter;
    q.search_term_mask = c.search;
    for (int k = std::popcount(c.search); k > 0; --k) q.weights.push_back(weight(10));
    EXPECT_EQ(l.matches2(q), c.want) << ::testing::PrintToString(c.ids) << " " << c.filter;
    EXPECT_EQ(l.matches2_with_score(q, 4).first, c.want);
  }
}

// Random documents and queries against a brute force: terms, frequencies, matches and BM25
// scores (weights picked by search-term order, document lengths through the field-norm table).
TEST(TermList, MatchesBruteForce) {
  std::mt19937_64 rng(13);
  for (int doc = 0; doc < 400; ++doc) {
    Pairs pairs;
    std::map<uint32_t, uint32_t> freq;
    const uint32_t universe = doc % 3 == 0 ? 20 : 100000;
    for (size_t k = 1 + rng() % 40; k > 0; --k) {
      const auto id = static_cast<uint32_t>(rng() % universe);
      pairs.emplace_back(id, static_cast<FieldPosition>(rng() % 1000));
      ++freq[id];
    }
    TermList l = TermList::create(pairs);
    std::vector<uint32_t> want_terms, want_freqs;
    for (auto [id, f] : freq) {
      want_terms.push_back(id);
      want_freqs.push_back(f);
    }
    ASSERT_EQ(terms_of(l), want_terms);
    ASSERT_EQ(freqs_of(l), want_freqs);
    EXPECT_GT(l.bytes().positions, 0u);

    for (int query = 0; query < 20; ++query) {
      std::set<uint32_t> ids;
      // Half of the ids from the document, half random, up to 64.
      for (size_t k = 1 + rng() % 64; k > 0; --k) {
        ids.insert(rng() % 2 ? want_terms[rng() % want_terms.size()]
                             : static_cast<uint32_t>(rng() % universe));
      }
      PreparedMemoryPostingListQuery q;
      q.term_ids.assign(ids.begin(), ids.end());
      bool all_filters = true, any_search = false;
      float want_score = 0;
      const uint32_t length = static_cast<uint32_t>(rng() % 3000);
      const uint8_t norm = lumivar::encode_norm(length);
      for (size_t j = 0; j < q.term_ids.size(); ++j) {
        const bool present = freq.count(q.term_ids[j]) > 0;
        if (rng() % 4 == 0) {
          q.filter_term_mask |= uint64_t{1} << j;
          all_filters &= present;
        } else {
          q.search_term_mask |= uint64_t{1} << j;
          q.weights.push_back(weight(1 + rng() % 90));
          if (present) {
            any_search = true;
            want_score += q.weights.back().score(norm, freq[q.term_ids[j]]);
          }
        }
      }
      const bool want = all_filters && any_search;
      ASSERT_EQ(l.matches2(q), want);
      auto [matched, score] = l.matches2_with_score(q, length);
      ASSERT_EQ(matched, want);
      if (want) {
        EXPECT_FLOAT_EQ(score, want_score);
      }
    }
  }
}

TEST(TermList, ScoresWithTheFieldNormOfTheLength) {
  TermList l = TermList::create({{1, 0}, {1, 1}});
  PreparedMemoryPostingListQuery q{{1}, {weight(5)}, 0, 1};
  // 41 is not in the table (40, 42, ...): it scores as 40; 42 is an entry of its own.
  const uint8_t id40 = lumivar::encode_norm(40);
  EXPECT_EQ(lumivar::encode_norm(41), id40);
  EXPECT_FLOAT_EQ(l.matches2_with_score(q, 41).second, q.weights[0].score(id40, 2));
  EXPECT_FLOAT_EQ(l.matches2_with_score(q, 42).second, q.weights[0].score(id40 + 1, 2));
}

}  // namespace term_list_test
}  // namespace
}  // namespace quorva::search
