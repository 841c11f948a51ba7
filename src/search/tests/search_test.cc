// Text search over the memory index against a brute force over the documents: candidates, order
// and scores; filters (a repeated one included), prefix boosts and ties.
#include "search/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lumivar/fieldnorm/fieldnorm.h"
#include "runtime/testing.h"
#include "search/tests/test_util.h"
#include "text_search/quorva_en.h"
#include "value/sorting.h"

namespace quorva::search {
namespace {
namespace search_test {

using namespace testing;  // NOLINT
using common::types::WriteTimestamp;

const LumivarSearchIndexSchema& schema() {
  static const LumivarSearchIndexSchema s =
      LumivarSearchIndexSchema::make(spec("body", {"channel"}));
  return s;
}

struct Doc {
  common::document::ResolvedDocument doc;
  std::vector<std::string> words;  // analyzed
  int64_t channel;
};

SearchCandidates run(const MemoryTextIndex& index, const CompiledQuery& q) {
  auto rt = runtime::TestRuntime::make();
  TextSearchInputs in{q.text_query, q.filter_conditions,
                      index,        sync_types::Timestamp::from_u64(9),
                      {},           nullptr,
                      nullptr,      {}};
  return rt->block_on(search(std::move(in)));
}

CompiledQuery query(const std::string& text, bool prefix, std::vector<int64_t> channels) {
  std::vector<QuorvaValue> values;
  for (int64_t c : channels) values.push_back(QuorvaValue::int64(c));
  std::vector<InternalSearchFilterExpression> f{search_expr("body", text)};
  for (const auto& v : values) f.push_back(eq_expr("channel", &v));
  return compile(schema(), internal_search(f), prefix);
}

// Scores every document as the layer should: exact terms at boost 1, the last word's prefix
// expansions at 0.5, statistics over all documents.
std::vector<std::pair<value::InternalId, float>> brute_force(const std::vector<Doc>& docs,
                                                             const CompiledQuery& q,
                                                             const std::vector<int64_t>& channels) {
  uint64_t total_tokens = 0;
  for (const Doc& d : docs) total_tokens += d.words.size();
  const float avg = static_cast<float>(total_tokens) / static_cast<float>(docs.size());
  // term -> boost (the better of exact and prefix).
  std::map<std::string, float> boosts;
  for (const QueryTerm& t : q.text_query) {
    const std::string text = text_query_term(t).text;
    for (const Doc& d : docs) {
      for (const std::string& w : d.words) {
        if (w == text) boosts[w] = 1.0f;
        if (t.prefix && w.starts_with(text) && !boosts.contains(w)) boosts[w] = 0.5f;
      }
    }
  }
  std::vector<std::pair<value::InternalId, float>> out;
  for (const Doc& d : docs) {
    if (std::any_of(channels.begin(), channels.end(), [&](int64_t c) { return c != d.channel; })) {
      continue;
    }
    float score = 0;
    bool any = false;
    for (const auto& [term, boost] : boosts) {
      const uint32_t tf = static_cast<uint32_t>(std::count(d.words.begin(), d.words.end(), term));
      if (tf == 0) continue;
      any = true;
      uint64_t df = 0;
      for (const Doc& o : docs) df += std::count(o.words.begin(), o.words.end(), term) > 0;
      score += lumivar::Bm25Weight::for_one_term(df, docs.size(), avg)
                   .boost_by(boost)
                   .score(lumivar::encode_norm(static_cast<uint32_t>(d.words.size())), tf);
    }
    if (any) out.emplace_back(d.doc.id().developer_id.internal_id(), score);
  }
  return out;
}

TEST(SearchTest, MemoryIndexAgainstBruteForce) {
  std::mt19937 rng(5);
  const std::vector<std::string> vocab = {"cat", "category", "car",   "dog",  "door",
                                          "do",  "bird",     "birch", "fish", "quorva"};
  std::vector<Doc> docs;
  MemoryTextIndex index(WriteTimestamp::committed(sync_types::Timestamp::from_u64(10)));
  for (uint32_t i = 0; i < 150; ++i) {
    std::vector<std::string> words;
    for (int n = 1 + rng() % 6; n > 0; --n) words.push_back(vocab[rng() % vocab.size()]);
    std::string text;
    for (const auto& w : words) text += w + " ";
    const int64_t channel = rng() % 3;
    Doc d{doc(i, obj({{"body", str(text)}, {"channel", QuorvaValue::int64(channel)}})), words,
          channel};
    const auto value =
        std::make_pair(schema().index_into_terms(d.doc), d.doc.creation_time().value());
    index.update(d.doc.id().developer_id.internal_id(),
                 WriteTimestamp::committed(sync_types::Timestamp::from_u64(10 + i)), nullptr,
                 &value);
    docs.push_back(std::move(d));
  }
  struct Case {
    std::string text;
    bool prefix;
    std::vector<int64_t> channels;
  };
  const std::vector<Case> cases = {
      {"cat", false, {}},      {"ca", true, {}},         {"do", true, {}},
      {"dog bird", false, {}}, {"fish ca", true, {1}},   {"cat", false, {1, 1}},
      {"cat", false, {1, 2}},  {"nothing", false, {}},   {"car", false, {7}},
      {"bi", false, {}},       {"Quorva", true, {0, 0}},
  };
  for (const Case& c : cases) {
    const CompiledQuery q = query(c.text, c.prefix, c.channels);
    const SearchCandidates got = run(index, q);
    auto want = brute_force(docs, q, c.channels);
    ASSERT_EQ(got.size(), want.size()) << c.text;
    std::map<value::InternalId, float> by_id(want.begin(), want.end());
    for (size_t i = 0; i < got.size(); ++i) {
      const CandidateRevision& r = got[i].first;
      ASSERT_TRUE(by_id.contains(r.id)) << c.text;
      EXPECT_NEAR(r.score, by_id[r.id], 1e-5 * std::max(1.0f, by_id[r.id])) << c.text;
      if (i > 0) {
        const CandidateRevision& p = got[i - 1].first;
        // Best first: score, then newest creation time; keys sort the same way.
        EXPECT_TRUE(p.score > r.score || (p.score == r.score && p.creation_time >= r.creation_time))
            << c.text;
        EXPECT_LT(got[i - 1].second, got[i].second) << c.text;
      }
    }
  }
}

TEST(SearchTest, PrefixExpansionKeepsExactTermsAndSmallestPrefixTerms) {
  MemoryTextIndex index(WriteTimestamp::committed(sync_types::Timestamp::from_u64(10)));
  // 80 terms beginning with "p" ("p00".."p79"), one document each, and "zebra" in all of them.
  for (uint32_t i = 0; i < 80; ++i) {
    const std::string w = "p" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    const auto d = doc(i, obj({{"body", str("zebra " + w)}, {"channel", QuorvaValue::int64(0)}}));
    const auto value = std::make_pair(schema().index_into_terms(d), 7.0);  // equal creation times
    index.update(d.id().developer_id.internal_id(),
                 WriteTimestamp::committed(sync_types::Timestamp::from_u64(10)), nullptr, &value);
  }
  const SearchCandidates got = run(index, query("zebra p", true, {}));
  // "zebra" and the 63 smallest "p" terms: documents p00..p62 score higher than the rest, which
  // match "zebra" alone.
  ASSERT_EQ(got.size(), 80u);
  std::set<value::InternalId> top;
  for (size_t i = 0; i < 63; ++i) top.insert(got[i].first.id);
  for (uint32_t i = 0; i < 63; ++i)
    EXPECT_TRUE(top.contains(doc(i, obj({})).id().developer_id.internal_id())) << i;
  EXPECT_GT(got[62].first.score, got[63].first.score);
  // Equal score and creation time: the larger internal id first, while the keys sort the smaller
  // id first.
  for (size_t i = 64; i < got.size(); ++i) {
    ASSERT_EQ(got[i].first.score, got[i - 1].first.score);
    EXPECT_GT(got[i - 1].first.id, got[i].first.id);
    EXPECT_GT(got[i - 1].second, got[i].second);
  }
}

TEST(SearchTest, EmptyQueriesAndTombstonedDocuments) {
  MemoryTextIndex index(WriteTimestamp::committed(sync_types::Timestamp::from_u64(10)));
  const auto d1 = doc(1, obj({{"body", str("cat")}, {"channel", QuorvaValue::int64(1)}}));
  const auto v1 = std::make_pair(schema().index_into_terms(d1), 1.0);
  index.update(d1.id().developer_id.internal_id(),
               WriteTimestamp::committed(sync_types::Timestamp::from_u64(10)), nullptr, &v1);
  EXPECT_TRUE(run(index, query("...", false, {})).empty());
  EXPECT_EQ(run(index, query("cat", false, {})).size(), 1u);
  // Deleted in memory: gone, and its tombstone is not a result.
  index.update(d1.id().developer_id.internal_id(),
               WriteTimestamp::committed(sync_types::Timestamp::from_u64(11)), &v1.first, nullptr);
  EXPECT_TRUE(run(index, query("cat", false, {})).empty());
}

TEST(SearchTest, CandidateKeysSortByScoreThenNewestThenId) {
  auto id = [](uint8_t n) {
    std::array<uint8_t, 16> b{};
    b[15] = n;
    return value::InternalId(b);
  };
  const auto ts = WriteTimestamp::pending();
  const std::vector<CandidateRevision> best_first = {{ts, id(1), 5.0, 2.0f},
                                                     {ts, id(1), 9.0, 1.0f},
                                                     {ts, id(1), 5.0, 1.0f},
                                                     {ts, id(2), 5.0, 1.0f}};
  for (size_t i = 0; i + 1 < best_first.size(); ++i) {
    EXPECT_LT(candidate_index_key(best_first[i]), candidate_index_key(best_first[i + 1])) << i;
  }
  // The key is the index key of its three values (zero bytes of the id escaped): cursors of
  // search queries hold these bytes.
  for (const CandidateRevision& c : best_first) {
    const auto& b = c.id.bytes();
    const std::optional<QuorvaValue> values[] = {
        QuorvaValue::float64(-static_cast<double>(c.score)), QuorvaValue::float64(-c.creation_time),
        QuorvaValue::bytes(std::vector<uint8_t>(b.begin(), b.end()))};
    EXPECT_EQ(candidate_index_key(c), common::index::IndexKeyBytes(value::values_to_bytes(values)));
  }
}

}  // namespace search_test
}  // namespace
}  // namespace quorva::search
