// The memory text index against a model under random updates and truncations, its out-of-order
// errors, and its queries against brute force.
#include "search/memory_index/memory_text_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lumivar/fieldnorm/fieldnorm.h"

namespace quorva::search {
namespace {
namespace memory_text_index_test {

using common::types::WriteTimestamp;

WriteTimestamp at(uint64_t ts) {
  return WriteTimestamp::committed(sync_types::Timestamp::from_u64(ts));
}
sync_types::Timestamp ts_of(uint64_t ts) { return sync_types::Timestamp::from_u64(ts); }

value::InternalId iid(uint32_t n) {
  std::array<uint8_t, 16> b{};
  b[12] = static_cast<uint8_t>(n >> 24);
  b[13] = static_cast<uint8_t>(n >> 16);
  b[14] = static_cast<uint8_t>(n >> 8);
  b[15] = static_cast<uint8_t>(n);
  return value::InternalId(b);
}

const lumivar::Field kSearch{3};
const lumivar::Field kFilter{4};

lumivar::Term word(const std::string& w) { return lumivar::Term::from_field_text(kSearch, w); }
lumivar::Term filter(uint8_t v) {
  return lumivar::Term::from_field_bytes(kFilter, std::vector<uint8_t>{v});
}

std::vector<DocumentTerm> terms(const std::vector<std::string>& words, uint8_t f) {
  std::vector<DocumentTerm> out;
  for (uint32_t i = 0; i < words.size(); ++i)
    out.push_back({DocumentTerm::Search{word(words[i]), i}});
  out.push_back({DocumentTerm::Filter{filter(f)}});
  return out;
}

std::string expect_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const errors::Error& e) {
    return e.what();
  }
  return "no error";
}

// What the index should hold.
struct Model {
  struct Doc {
    uint64_t ts;
    std::vector<DocumentTerm> terms;
    double creation_time;
  };
  struct Stats {
    std::map<lumivar::Term, int32_t> term_freq_diffs;
    std::map<uint32_t, int32_t> num_terms_diffs;
    int32_t total_docs_diff = 0;
  };
  std::map<value::InternalId, Doc> docs;
  std::vector<std::pair<uint64_t, value::InternalId>> tombstones;
  std::map<uint64_t, Stats> stats;
  // What the disk holds: the versions written before the memory index's start.
  std::map<value::InternalId, std::vector<DocumentTerm>> current;

  void apply(Stats& s, const std::vector<DocumentTerm>& t, int32_t sign) {
    std::set<lumivar::Term> distinct;
    for (const auto& d : t) {
      if (d.as_search()) distinct.insert(d.term());
      s.num_terms_diffs[d.term().field().id] += sign;
    }
    for (const auto& term : distinct) s.term_freq_diffs[term] += sign;
    s.total_docs_diff += sign;
  }
};

void check(const MemoryTextIndex& index, const Model& m) {
  ASSERT_EQ(index.documents().size(), m.docs.size());
  for (const auto& [id, d] : index.documents()) {
    auto it = m.docs.find(id);
    ASSERT_NE(it, m.docs.end());
    EXPECT_EQ(d.ts, at(it->second.ts));
    EXPECT_EQ(d.creation_time, it->second.creation_time);
    uint32_t n = 0;
    for (const auto& t : it->second.terms) n += t.as_search() ? 1 : 0;
    EXPECT_EQ(d.num_search_tokens, n);
  }
  std::vector<std::pair<uint64_t, value::InternalId>> tombs;
  index.for_each_tombstone([&](const WriteTimestamp& ts, const Tombstone& t) {
    tombs.emplace_back(ts.committed_ts()->nanos(), t.id);
  });
  EXPECT_EQ(tombs, m.tombstones);
  ASSERT_EQ(index.num_statistics(), m.stats.size());
  for (const auto& [ts, s] : m.stats) {
    const TimestampStatistics* got = index.statistics_at(at(ts));
    ASSERT_NE(got, nullptr) << ts;
    EXPECT_EQ(got->total_docs_diff, s.total_docs_diff);
    EXPECT_EQ(got->num_terms_diffs, s.num_terms_diffs);
    std::map<lumivar::Term, int32_t> diffs;
    for (const auto& [id, diff] : got->term_freq_diffs) {
      const auto v = index.term_table().get(id)->term.view();
      diffs.emplace(lumivar::Term::wrap({reinterpret_cast<const uint8_t*>(v.data()), v.size()}),
                    diff);
    }
    EXPECT_EQ(diffs, s.term_freq_diffs);
  }
}

TEST(MemoryTextIndexTest, AgainstAModelUnderUpdatesAndTruncations) {
  std::mt19937 rng(11);
  const std::vector<std::string> vocab = {"a", "bb", "ccc", "a_longer_word_of_20b", "e", "ff"};
  auto random_terms = [&] {
    std::vector<std::string> w;
    for (int n = rng() % 5; n > 0; --n) w.push_back(vocab[rng() % vocab.size()]);
    return terms(w, static_cast<uint8_t>(rng() % 3));
  };
  Model m;
  const uint64_t start = 100;
  // Documents 0-9 live on disk before the index starts.
  for (uint32_t i = 0; i < 10; ++i) m.current[iid(i)] = random_terms();
  MemoryTextIndex index(at(start));
  EXPECT_EQ(index.size(), 0u);
  uint64_t ts = start;
  uint64_t min_ts = start;
  std::vector<MemoryTextIndex> clones;
  std::vector<size_t> clone_sizes;
  for (int step = 0; step < 400; ++step) {
    if (rng() % 40 == 0) {
      const uint64_t t = min_ts + rng() % (ts - min_ts + 2);
      index.truncate(ts_of(t));
      min_ts = t;
      std::erase_if(m.docs, [&](const auto& e) { return e.second.ts < t; });
      std::erase_if(m.tombstones, [&](const auto& e) { return e.first < t; });
      std::erase_if(m.stats, [&](const auto& e) { return e.first < t; });
      ts = std::max(ts, t);
    } else {
      ts += rng() % 3;  // several writes may share a timestamp
      const value::InternalId id = iid(rng() % 20);
      auto cur = m.current.find(id);
      const bool exists = cur != m.current.end();
      const bool remove = exists && rng() % 4 == 0;
      std::optional<std::vector<DocumentTerm>> old;
      if (exists) old = cur->second;
      std::optional<std::pair<std::vector<DocumentTerm>, double>> fresh;
      if (!remove) fresh.emplace(random_terms(), static_cast<double>(rng() % 1000));
      index.update(id, at(ts), old ? &*old : nullptr, fresh ? &*fresh : nullptr);
      Model::Stats& s = m.stats[ts];
      if (old) {
        m.apply(s, *old, -1);
        m.tombstones.emplace_back(ts, id);
      }
      if (fresh) m.apply(s, fresh->first, 1);
      // Only diffs that ever existed are kept, even when they sum to 0.
      m.docs.erase(id);
      if (fresh) {
        m.docs[id] = {ts, fresh->first, fresh->second};
        m.current[id] = fresh->first;
      } else {
        m.current.erase(id);
      }
    }
    if (step % 50 == 0) {
      clones.push_back(index);  // copies taken mid-way never change
      clone_sizes.push_back(index.documents().size());
    }
    ASSERT_NO_FATAL_FAILURE(check(index, m)) << step;
  }
  for (size_t i = 0; i < clones.size(); ++i)
    EXPECT_EQ(clones[i].documents().size(), clone_sizes[i]);
  EXPECT_GT(index.size(), 0u);
  clones.clear();
  index.truncate(ts_of(ts + 1));
  EXPECT_TRUE(index.term_table().empty());
  EXPECT_EQ(index.size(), 0u);
  EXPECT_EQ(index.min_ts(), at(ts + 1));
}

TEST(MemoryTextIndexTest, OutOfOrderErrors) {
  MemoryTextIndex index(at(10));
  const auto doc = std::make_pair(terms({"x"}, 1), 1.0);
  index.update(iid(1), at(12), nullptr, &doc);
  index.update(iid(2), at(12), nullptr, &doc);  // equal to max_ts is fine
  EXPECT_EQ(expect_error([&] { index.update(iid(3), at(9), nullptr, &doc); }),
            "Expected min_ts:Committed(Timestamp(10)) <= ts:Committed(Timestamp(9)) ");
  EXPECT_EQ(expect_error([&] { index.update(iid(3), at(11), nullptr, &doc); }),
            "Expected max_ts:Committed(Timestamp(12)) <= ts:Committed(Timestamp(11)) ");
  EXPECT_EQ(index.documents().size(), 2u);
  EXPECT_EQ(expect_error([&] { index.truncate(ts_of(9)); }),
            "Expected new_min_ts:Committed(Timestamp(9)) >= min_ts:Committed(Timestamp(10)) ");
  index.truncate(ts_of(10));  // the current minimum drops nothing
  EXPECT_EQ(index.documents().size(), 2u);

  PreparedMemoryPostingListQuery q;
  PostingListMatchAggregator agg(10);
  index.query_posting_lists(ts_of(9), q, agg);  // min_ts - 1 passes
  EXPECT_EQ(
      expect_error([&] { index.query_posting_lists(ts_of(8), q, agg); }),
      "Timestamps are out of order!  min ts:Committed(Timestamp(10)) snapshot_ts:Timestamp(8)");
  EXPECT_EQ(
      expect_error([&] { index.query_tombstones(ts_of(8), q); }),
      "Timestamps are out of order! min ts:Committed(Timestamp(10)) snapshot_ts:Timestamp(8)");
  EXPECT_THAT(expect_error([&] { index.update_bm25_stats(ts_of(8), {}, {}); }),
              ::testing::HasSubstr("Timestamps are out of order!  min ts"));

  MemoryTextIndex pending(WriteTimestamp::pending());
  EXPECT_EQ(expect_error([&] { pending.truncate(ts_of(1)); }),
            "Expected new_min_ts:Committed(Timestamp(1)) >= min_ts:Pending ");
}

TEST(MemoryTextIndexTest, QueriesAgainstBruteForce) {
  MemoryTextIndex index(at(10));
  // Doc 1 lives on disk with "cat"; it is replaced in memory by "dog".
  const auto disk_version = terms({"cat", "cat"}, 1);
  const auto v1 = std::make_pair(terms({"dog", "category"}, 1), 5.0);
  const auto v2 = std::make_pair(terms({"cat", "dog", "cat"}, 2), 6.0);
  index.update(iid(1), at(11), &disk_version, &v1);
  index.update(iid(2), at(12), nullptr, &v2);

  TokenMatchAggregator tokens(64);
  index.query_tokens({TokenQuery{word("cat"), 0, true}, TokenQuery{word("dgo"), 0, false},
                      TokenQuery{word("dgo"), 1, false}},
                     tokens);
  std::vector<std::tuple<std::string, uint32_t, bool, uint32_t>> got;
  for (const TokenMatch& t : std::move(tokens).into_results()) {
    auto b = t.term.value_bytes();
    got.emplace_back(std::string(b.begin(), b.end()), t.distance, t.prefix, t.query_index);
  }
  // "dgo" is two edits from "dog" (a transposition counts twice): not found within one.
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, uint32_t, bool, uint32_t>>{
                     {"cat", 0, false, 0}, {"category", 0, true, 0}}));

  // Statistics after the snapshot at 10: doc 1 replaced (net 0 documents), doc 2 added.
  Bm25Stats disk{100, {{3, 1000}, {4, 100}}, {{word("cat"), 40}}};
  Bm25Stats whole =
      index.update_bm25_stats(ts_of(10), {word("cat"), word("dog"), word("zzz")}, disk);
  EXPECT_EQ(whole.num_documents, 101u);
  EXPECT_EQ(whole.doc_frequencies.at(word("cat")),
            40u);  // -1 for doc 1's old version, +1 for doc 2
  EXPECT_EQ(whole.doc_frequencies.at(word("dog")), 2u);
  EXPECT_FALSE(whole.doc_frequencies.contains(word("zzz")));
  EXPECT_EQ(whole.num_terms_by_field.at(3), 1000u - 2 + 2 + 3);
  // Past the writes, nothing is added.
  EXPECT_EQ(index.update_bm25_stats(ts_of(12), {word("cat")}, disk), disk);

  EXPECT_FALSE(index.prepare_posting_list_query({filter(9)}, {OrTerm{word("cat"), 40, 1}}, whole));
  EXPECT_FALSE(index.prepare_posting_list_query({}, {OrTerm{word("zzz"), 1, 1}}, whole));
  auto q = index.prepare_posting_list_query({filter(2)}, {OrTerm{word("cat"), 40, 1}}, whole);
  ASSERT_TRUE(q);
  EXPECT_EQ(index.query_tombstones(ts_of(10), *q), std::set<value::InternalId>{});
  auto q_any = index.prepare_posting_list_query({}, {OrTerm{word("cat"), 40, 1}}, whole);
  ASSERT_TRUE(q_any);
  EXPECT_EQ(index.query_tombstones(ts_of(10), *q_any), std::set<value::InternalId>{iid(1)});
  PostingListMatchAggregator agg(10);
  index.query_posting_lists(ts_of(10), *q, agg);
  auto matches = std::move(agg).into_results();
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].internal_id, iid(2));
  EXPECT_EQ(matches[0].creation_time, 6.0);
  const float avg = 1003.0f / 101.0f;
  const auto weight = lumivar::Bm25Weight::for_one_term(40, 101, avg);
  EXPECT_NEAR(matches[0].bm25_score, weight.score(lumivar::encode_norm(3), 2), 1e-5);

  // 65 distinct known terms overflow the prepared query.
  MemoryTextIndex big(at(1));
  std::vector<std::string> words;
  std::vector<OrTerm> ors;
  for (int i = 0; i < 65; ++i) {
    words.push_back("w" + std::to_string(i));
    ors.push_back(OrTerm{word(words.back()), 1, 1});
  }
  const auto all = std::make_pair(terms(words, 0), 1.0);
  big.update(iid(1), at(1), nullptr, &all);
  Bm25Stats st{1, {{3, 65}}, {}};
  EXPECT_EQ(expect_error([&] { big.prepare_posting_list_query({}, ors, st); }),
            "Condition failed: `all_term_ids.len() <= MAX_UNIQUE_QUERY_TERMS`");
}

}  // namespace memory_text_index_test
}  // namespace
}  // namespace quorva::search
