// Search over a disk segment plus the memory index against one memory index holding the whole
// history; the scoring query's alive documents, filters and scores; the local segment searcher's
// token phase against the memory index's and its refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "lumivar/indexer/segment_writer.h"
#include "runtime/testing.h"
#include "search/aggregation.h"
#include "search/quorva_query.h"
#include "search/search.h"
#include "search/testing/local_text_segment_searcher.h"
#include "search/tests/test_util.h"
#include "text_search/text_index.h"

namespace quorva::search {
namespace {
namespace disk_search_test {

using namespace testing;  // NOLINT
using common::document::ResolvedDocument;
using common::types::WriteTimestamp;
using sync_types::Timestamp;

const LumivarSearchIndexSchema& schema() {
  static const LumivarSearchIndexSchema s =
      LumivarSearchIndexSchema::make(spec("body", {"channel", "kind"}));
  return s;
}

WriteTimestamp at(uint64_t t) { return WriteTimestamp::committed(Timestamp::from_u64(t)); }

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/quorva-textdisk-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

FragmentedTextStorageKeys keys(const std::string& name) {
  using common::types::ObjectKey;
  return {ObjectKey::try_from(name), ObjectKey::try_from(name + "-ids"),
          ObjectKey::try_from(name + "-deleted-terms"), ObjectKey::try_from(name + "-alive")};
}

}  // namespace disk_search_test
}  // namespace

void PrintTo(const TokenMatch& m, std::ostream* os) {
  *os << m.term.debug_string() << " d" << m.distance << (m.prefix ? " prefix" : "") << " q"
      << m.query_index;
}

namespace {
namespace disk_search_test {

// A segment folder as the index workers build one: a fresh engine index with the single-segment
// writer, finalized.
void build_segment(const std::string& dir,
                   const std::vector<std::pair<ResolvedDocument, uint64_t>>& docs) {
  std::filesystem::create_directories(dir);
  lumivar::SingleSegmentIndexWriter writer(
      text_search::create_text_index_in_dir(dir, schema().schema()), 10'000'000);
  for (const auto& [d, ts] : docs) {
    writer.add_document(schema().index_into_lumivar_document(d, Timestamp::from_u64(ts)));
  }
  writer.finalize();
}

ResolvedDocument make_doc(uint32_t n, const std::string& text, int64_t channel, int64_t kind) {
  return doc(n, obj({{"body", str(text)},
                     {"channel", QuorvaValue::int64(channel)},
                     {"kind", QuorvaValue::int64(kind)}}));
}

void write(MemoryTextIndex& index, const ResolvedDocument* old, const ResolvedDocument* now,
           uint64_t ts) {
  const auto id = (now ? now : old)->id().developer_id.internal_id();
  std::optional<std::vector<DocumentTerm>> old_terms;
  if (old) old_terms = schema().index_into_terms(*old);
  std::optional<std::pair<std::vector<DocumentTerm>, double>> value;
  if (now) value.emplace(schema().index_into_terms(*now), now->creation_time().value());
  index.update(id, at(ts), old_terms ? &*old_terms : nullptr, value ? &*value : nullptr);
}

SearchCandidates run(TextSearchInputs in) {
  auto rt = runtime::TestRuntime::make();
  return rt->block_on(search(std::move(in)));
}

CompiledQuery query(const std::string& text, bool prefix,
                    const std::vector<std::pair<std::string, int64_t>>& filters) {
  std::vector<QuorvaValue> values;
  values.reserve(filters.size());
  for (const auto& f : filters) values.push_back(QuorvaValue::int64(f.second));
  std::vector<InternalSearchFilterExpression> f{search_expr("body", text)};
  for (size_t i = 0; i < filters.size(); ++i) f.push_back(eq_expr(filters[i].first, &values[i]));
  return compile(schema(), internal_search(f), prefix);
}

TEST(DiskSearchTest, MemoryAndDiskAgainstOneMemoryIndex) {
  std::mt19937 rng(44);
  const std::vector<std::string> vocab = {
      "cat",   "category", "car",   "card",  "dog",   "door",  "do",    "bird",  "birch",
      "fish",  "quorva",   "app",   "apple", "river", "rover", "stone", "store", "story",
      "storm", "café",     "cafés", "naïve", "zone",  "zero",  "alpha", "atlas"};
  const auto random_text = [&] {
    std::string text;
    for (int n = 1 + rng() % 8; n > 0; --n) text += vocab[rng() % vocab.size()] + " ";
    return text;
  };
  // A history of writes at timestamps 10, 11, ...: inserts, replaces and deletes of 300 ids.
  constexpr uint32_t kIds = 300;
  constexpr uint64_t kFirstTs = 10;
  constexpr uint64_t kWrites = 700;
  constexpr uint64_t kSnapshot = kFirstTs + 500;
  std::map<uint32_t, std::pair<ResolvedDocument, uint64_t>> live;  // id -> (version, ts)
  std::map<uint32_t, std::pair<ResolvedDocument, uint64_t>> at_snapshot;
  MemoryTextIndex whole(at(kFirstTs));
  MemoryTextIndex after(at(kSnapshot + 1));
  for (uint64_t ts = kFirstTs; ts < kFirstTs + kWrites; ++ts) {
    const uint32_t n = rng() % kIds;
    auto it = live.find(n);
    const ResolvedDocument* old = it == live.end() ? nullptr : &it->second.first;
    std::optional<ResolvedDocument> now;
    if (!old || rng() % 4 != 0) {
      now = make_doc(n, random_text(), rng() % 3, rng() % 2);
    }
    write(whole, old, now ? &*now : nullptr, ts);
    if (ts > kSnapshot) write(after, old, now ? &*now : nullptr, ts);
    if (now) {
      live.insert_or_assign(n, std::make_pair(*now, ts));
    } else {
      live.erase(it);
    }
    if (ts == kSnapshot) at_snapshot = live;
  }
  ASSERT_GT(at_snapshot.size(), 150u);

  TempDir root;
  std::vector<std::pair<ResolvedDocument, uint64_t>> disk_docs;
  for (const auto& [n, v] : at_snapshot) disk_docs.push_back(v);
  std::shuffle(disk_docs.begin(), disk_docs.end(), rng);  // doc ids unrelated to id order
  build_segment(root.path + "/seg", disk_docs);
  auto searcher = std::make_shared<testing::LocalTextSegmentSearcher>(root.path);

  const auto inputs = [&](const CompiledQuery& q, bool split) {
    return TextSearchInputs{
        q.text_query,
        q.filter_conditions,
        split ? after : whole,
        Timestamp::from_u64(split ? kSnapshot : kFirstTs - 1),
        split ? std::vector{keys("seg")} : std::vector<FragmentedTextStorageKeys>{},
        searcher,
        nullptr,
        {}};
  };
  size_t nonempty = 0;
  for (int i = 0; i < 200; ++i) {
    std::string text;
    const int words = 1 + rng() % 3;
    const bool prefix = rng() % 2;
    for (int w = 0; w < words; ++w) {
      std::string word = vocab[rng() % vocab.size()];
      if (prefix && w + 1 == words && word.size() > 2) word.resize(2 + rng() % (word.size() - 2));
      text += word + " ";
    }
    std::vector<std::pair<std::string, int64_t>> filters;
    for (int f = rng() % 3; f > 0; --f) {
      filters.emplace_back(rng() % 2 ? "channel" : "kind", static_cast<int64_t>(rng() % 2));
    }
    if (!filters.empty() && rng() % 3 == 0) filters.push_back(filters.front());  // repeated
    const CompiledQuery q = query(text, prefix, filters);
    const SearchCandidates want = run(inputs(q, false));
    const SearchCandidates got = run(inputs(q, true));
    nonempty += !want.empty();
    ASSERT_EQ(got.size(), want.size()) << text;
    for (size_t k = 0; k < got.size(); ++k) {
      const CandidateRevision& g = got[k].first;
      const CandidateRevision& w = want[k].first;
      ASSERT_EQ(g.id, w.id) << text << " #" << k;
      EXPECT_EQ(g.ts, w.ts) << text;
      EXPECT_EQ(g.creation_time, w.creation_time) << text;
      EXPECT_NEAR(g.score, w.score, 1e-5 * std::abs(w.score)) << text;
      if (k > 0) {
        EXPECT_LT(got[k - 1].second, got[k].second) << text;
      }
    }
  }
  EXPECT_GT(nonempty, 100u);

  // The token phase over fuzzy and prefix queries finds what the memory index finds over the
  // same documents, also when more terms match than the limit keeps.
  MemoryTextIndex snapshot_only(at(kFirstTs));
  for (const auto& d : disk_docs) write(snapshot_only, nullptr, &d.first, kFirstTs);
  const lumivar::Field body = schema().search_field();
  for (const char* word : {"cat", "stor", "cafe", "naive", "zz", "do", "x"}) {
    for (uint32_t distance = 0; distance <= 2; ++distance) {
      for (bool prefix : {false, true}) {
        const std::vector<TokenQuery> queries = {
            {lumivar::Term::from_field_text(body, word), distance, prefix},
            {lumivar::Term::from_field_text(body, "bird"), 0, false}};
        TokenMatchAggregator agg(16);
        snapshot_only.query_tokens(queries, agg);
        std::vector<TokenMatch> want = std::move(agg).into_results();
        std::sort(want.begin(), want.end(), token_match_less);
        EXPECT_EQ(searcher->tokens(keys("seg"), queries, 16), want)
            << word << " " << distance << " " << prefix;
      }
    }
  }
}

// The paragraphs of the text benchmarks' corpus (scripts/fetch-corpus), named by
// QUORVA_TEXT_CORPUS (the ctest fixture fetches it).
std::vector<std::string> corpus_paragraphs() {
  const char* path = std::getenv("QUORVA_TEXT_CORPUS");
  if (path == nullptr) throw std::runtime_error("QUORVA_TEXT_CORPUS is not set");
  std::ifstream in(path);
  if (!in) throw std::runtime_error(std::string("cannot read the corpus ") + path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (line.size() >= 40) out.push_back(std::move(line));
  }
  return out;
}

// One live document as the brute force sees it: its search terms with their counts.
struct BruteDoc {
  value::InternalId id;
  double creation_time;
  std::map<lumivar::Term, uint32_t> tf;
  uint32_t length = 0;
  std::set<lumivar::Term> filters;
};

BruteDoc brute_doc(const ResolvedDocument& d) {
  BruteDoc out{d.id().developer_id.internal_id(), d.creation_time().value(), {}, 0, {}};
  for (const DocumentTerm& t : schema().index_into_terms(d)) {
    if (t.as_search()) {
      ++out.tf[t.term()];
      ++out.length;
    } else {
      out.filters.insert(t.term());
    }
  }
  return out;
}

bool has_prefix(const lumivar::Term& term, const lumivar::Term& prefix) {
  const auto a = term.value_bytes();
  const auto b = prefix.value_bytes();
  return term.field() == prefix.field() && a.size() >= b.size() &&
         std::equal(b.begin(), b.end(), a.begin());
}

// A ~2,000-document history of corpus paragraphs, cut at a snapshot into one segment and the
// memory index of the later writes: every query gives what one memory index of the whole history
// gives (ids, order, timestamps, scores), and what a brute force over the final documents gives.
TEST(DiskSearchTest, CorpusHistoryAgainstWholeMemoryAndBruteForce) {
  const std::vector<std::string> paragraphs = corpus_paragraphs();
  ASSERT_GT(paragraphs.size(), 10'000u);
  std::mt19937 rng(4401);
  const auto paragraph = [&] { return paragraphs[rng() % paragraphs.size()]; };

  constexpr uint32_t kIds = 2000;
  constexpr uint64_t kFirstTs = 10;
  constexpr uint64_t kWrites = 3200;
  constexpr uint64_t kSnapshot = kFirstTs + 2600;
  std::map<uint32_t, std::pair<ResolvedDocument, uint64_t>> live;
  std::map<uint32_t, std::pair<ResolvedDocument, uint64_t>> at_snapshot;
  std::set<lumivar::Term> every_term;  // of every version ever written
  MemoryTextIndex whole(at(kFirstTs));
  MemoryTextIndex after(at(kSnapshot + 1));
  for (uint64_t ts = kFirstTs; ts < kFirstTs + kWrites; ++ts) {
    // The first 2,000 writes insert every id once; then replaces and deletes (and re-inserts).
    const uint32_t n = ts - kFirstTs < kIds ? static_cast<uint32_t>(ts - kFirstTs) : rng() % kIds;
    auto it = live.find(n);
    const ResolvedDocument* old = it == live.end() ? nullptr : &it->second.first;
    std::optional<ResolvedDocument> now;
    if (!old || rng() % 4 != 0) now = make_doc(n, paragraph(), rng() % 3, rng() % 2);
    if (now) {
      for (const DocumentTerm& t : schema().index_into_terms(*now)) every_term.insert(t.term());
    }
    write(whole, old, now ? &*now : nullptr, ts);
    if (ts > kSnapshot) write(after, old, now ? &*now : nullptr, ts);
    if (now) {
      live.insert_or_assign(n, std::make_pair(*now, ts));
    } else {
      live.erase(it);
    }
    if (ts == kSnapshot) at_snapshot = live;
  }

  TempDir root;
  std::vector<std::pair<ResolvedDocument, uint64_t>> disk_docs;
  for (const auto& [n, v] : at_snapshot) disk_docs.push_back(v);
  std::shuffle(disk_docs.begin(), disk_docs.end(), rng);
  build_segment(root.path + "/seg", disk_docs);
  auto searcher = std::make_shared<testing::LocalTextSegmentSearcher>(root.path);

  std::vector<BruteDoc> final_docs;
  std::map<value::InternalId, WriteTimestamp> final_ts;
  uint64_t total_tokens = 0;
  for (const auto& [n, v] : live) {
    final_ts.emplace(v.first.id().developer_id.internal_id(), at(v.second));
    final_docs.push_back(brute_doc(v.first));
    total_tokens += final_docs.back().length;
  }
  const float avg = static_cast<float>(total_tokens) / static_cast<float>(final_docs.size());

  // Candidates of the brute force, best first (score, newest creation time, larger id).
  const auto brute_force = [&](const CompiledQuery& q) {
    std::map<lumivar::Term, float> boosts;  // the better of exact (1) and prefix (0.5)
    for (const QueryTerm& t : q.text_query) {
      for (const lumivar::Term& u : every_term) {
        if (u == t.term) {
          boosts[u] = 1.0f;
        } else if (t.prefix && has_prefix(u, t.term) && !boosts.contains(u)) {
          boosts[u] = 0.5f;
        }
      }
    }
    std::map<lumivar::Term, uint64_t> df;
    for (const BruteDoc& d : final_docs) {
      for (const auto& [term, boost] : boosts) df[term] += d.tf.contains(term);
    }
    std::vector<CandidateRevision> out;
    for (const BruteDoc& d : final_docs) {
      if (!std::all_of(q.filter_conditions.begin(), q.filter_conditions.end(),
                       [&](const lumivar::Term& f) { return d.filters.contains(f); })) {
        continue;
      }
      float score = 0;
      bool any = false;
      for (const auto& [term, boost] : boosts) {
        auto tf = d.tf.find(term);
        if (tf == d.tf.end()) continue;
        any = true;
        score += lumivar::Bm25Weight::for_one_term(df[term], final_docs.size(), avg)
                     .boost_by(boost)
                     .score(lumivar::encode_norm(d.length), tf->second);
      }
      if (any) out.push_back({WriteTimestamp::pending(), d.id, d.creation_time, score});
    }
    std::sort(out.begin(), out.end(), [](const CandidateRevision& a, const CandidateRevision& b) {
      if (a.score != b.score) return a.score > b.score;
      if (a.creation_time != b.creation_time) return a.creation_time > b.creation_time;
      return b.id < a.id;
    });
    return out;
  };
  // The number of distinct indexed terms a query's tokens match, over every version written
  // (the index keeps the terms of removed versions while it holds their tombstones).
  const auto matched_terms = [&](const CompiledQuery& q) {
    std::set<lumivar::Term> matched;
    for (const QueryTerm& t : q.text_query) {
      for (const lumivar::Term& u : every_term) {
        if (u == t.term || (t.prefix && has_prefix(u, t.term))) matched.insert(u);
      }
    }
    for (const lumivar::Term& f : q.filter_conditions) {
      if (every_term.contains(f)) matched.insert(f);
    }
    return matched.size();
  };

  const auto inputs = [&](const CompiledQuery& q, bool split) {
    return TextSearchInputs{
        q.text_query,
        q.filter_conditions,
        split ? after : whole,
        Timestamp::from_u64(split ? kSnapshot : kFirstTs - 1),
        split ? std::vector{keys("seg")} : std::vector<FragmentedTextStorageKeys>{},
        searcher,
        nullptr,
        {}};
  };
  size_t nonempty = 0;
  size_t capped = 0;
  for (int i = 0; i < 200; ++i) {
    std::string text;
    bool prefix = false;
    std::vector<std::pair<std::string, int64_t>> filters;
    CompiledQuery q;
    // Words of the final documents; queries whose prefix expansion reaches the 64-term cap are
    // drawn again, since which terms the cap keeps then depends on terms of removed versions.
    do {
      text.clear();
      filters.clear();
      prefix = rng() % 2;
      const int words = 1 + rng() % 3;
      for (int w = 0; w < words; ++w) {
        const auto& d = final_docs[rng() % final_docs.size()];
        auto t = d.tf.begin();
        std::advance(t, rng() % d.tf.size());
        std::string word(reinterpret_cast<const char*>(t->first.value_bytes().data()),
                         t->first.value_bytes().size());
        const bool ascii = std::all_of(word.begin(), word.end(),
                                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        if (prefix && w + 1 == words && ascii && word.size() > 3) {
          word.resize(3 + rng() % (word.size() - 3));
        }
        text += word + " ";
      }
      for (int f = rng() % 3; f > 0; --f) {
        filters.emplace_back(rng() % 2 ? "channel" : "kind", static_cast<int64_t>(rng() % 2));
      }
      if (!filters.empty() && rng() % 3 == 0) filters.push_back(filters.front());  // repeated
      q = query(text, prefix, filters);
    } while (matched_terms(q) > kMaxTokenMatches);

    const SearchCandidates want = run(inputs(q, false));
    const SearchCandidates got = run(inputs(q, true));
    nonempty += !want.empty();
    ASSERT_EQ(got.size(), want.size()) << text;
    for (size_t k = 0; k < got.size(); ++k) {
      const CandidateRevision& g = got[k].first;
      const CandidateRevision& w = want[k].first;
      ASSERT_EQ(g.id, w.id) << text << " #" << k;
      EXPECT_EQ(g.ts, w.ts) << text;
      EXPECT_EQ(g.creation_time, w.creation_time) << text;
      EXPECT_NEAR(g.score, w.score, 1e-5 * std::abs(w.score)) << text;
    }

    // Against the brute force: the same documents and scores; past 1,024 results the kept ones
    // are the best (scores tied within rounding at the cut may go either way).
    const std::vector<CandidateRevision> brute = brute_force(q);
    ASSERT_EQ(got.size(), std::min(brute.size(), kMaxPostingListResults)) << text;
    capped += brute.size() > kMaxPostingListResults;
    std::map<value::InternalId, float> brute_scores;
    for (const auto& c : brute) brute_scores.emplace(c.id, c.score);
    std::set<value::InternalId> got_ids;
    for (const auto& [c, key] : got) {
      got_ids.insert(c.id);
      ASSERT_TRUE(brute_scores.contains(c.id)) << text;
      EXPECT_NEAR(c.score, brute_scores[c.id], 1e-5 * std::max(1.0f, brute_scores[c.id])) << text;
      EXPECT_EQ(c.ts, final_ts.at(c.id)) << text;
    }
    if (!got.empty()) {
      const float cut = got.back().first.score;
      for (const auto& c : brute) {
        if (c.score <= cut * (1 + 1e-5f)) break;
        EXPECT_TRUE(got_ids.contains(c.id)) << text;
      }
    }
  }
  EXPECT_GT(nonempty, 150u);
  EXPECT_GT(capped, 0u);
}

// Six documents; "cat" in all but the last, the filter channel alternating.
class ScoringQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::pair<ResolvedDocument, uint64_t>> docs;
    const std::vector<std::string> texts = {"cat dog", "cat dog", "cat", "cat cat", "cat", "dog"};
    for (uint32_t n = 0; n < texts.size(); ++n) {
      docs.emplace_back(make_doc(n, texts[n], n % 2, 0), 100 + n);
      ids.push_back(docs.back().first.id().developer_id.internal_id());
    }
    build_segment(root.path + "/seg", docs);
  }

  // Internal id -> score of the documents found.
  std::map<value::InternalId, float> run_query(std::vector<std::string> or_words,
                                               std::vector<int64_t> channels,
                                               std::vector<uint32_t> deleted) {
    PostingListQuery q;
    for (const auto& w : or_words) {
      q.or_terms.push_back(
          OrTerm{lumivar::Term::from_field_text(schema().search_field(), w), 3, 1.0f});
    }
    for (int64_t c : channels) {
      const auto d = make_doc(0, "", c, 0);
      for (const DocumentTerm& t : schema().index_into_terms(d)) {
        if (!t.as_search() && t.term().field() == schema().filter_fields().begin()->second) {
          q.and_terms.push_back(t.term());
        }
      }
    }
    for (uint32_t n : deleted) q.deleted_internal_ids.push_back(ids[n]);
    q.num_terms_by_field[schema().search_field().id] = 12;
    q.num_documents = 6;
    q.max_results = 10;
    std::map<value::InternalId, float> out;
    for (const auto& m : searcher.posting_lists(keys("seg"), q)) out[m.internal_id] = m.bm25_score;
    return out;
  }

  TempDir root;
  testing::LocalTextSegmentSearcher searcher{root.path};
  std::vector<value::InternalId> ids;
};

TEST_F(ScoringQueryTest, AliveDocumentsFiltersAndScores) {
  const auto all = run_query({"cat"}, {}, {});
  ASSERT_EQ(all.size(), 5u);  // the OR term alone, every alive document holding it
  EXPECT_FALSE(all.contains(ids[5]));
  // Same frequencies and length, different filter values: the same score.
  EXPECT_EQ(all.at(ids[0]), all.at(ids[1]));
  EXPECT_GT(all.at(ids[3]), all.at(ids[2]));

  struct Case {
    std::vector<std::string> words;
    std::vector<int64_t> channels;
    std::vector<uint32_t> deleted;
    std::set<uint32_t> found;
  };
  const std::vector<Case> cases = {
      {{"cat"}, {}, {0, 1, 2, 3, 4, 5}, {}},  // everything tombstoned in memory
      {{"cat"}, {}, {2}, {0, 1, 3, 4}},       // one tombstoned
      {{"cat"}, {1}, {}, {1, 3}},             // filtered on channel 1
      {{"cat"}, {1}, {3}, {1}},               // filtered and tombstoned
      {{"dog"}, {0}, {}, {0}},                // doc 5 matches "dog" but not the filter
      {{"bird"}, {0}, {}, {}},                // the filter alone never matches
      {{"cat", "dog"}, {1}, {}, {1, 3, 5}},   // union of OR terms, intersected with filter
  };
  for (const Case& c : cases) {
    const auto got = run_query(c.words, c.channels, c.deleted);
    std::set<uint32_t> found;
    for (uint32_t n = 0; n < ids.size(); ++n) {
      if (got.contains(ids[n])) found.insert(n);
    }
    EXPECT_EQ(found, c.found) << c.words.front() << " " << c.channels.size();
    // Filters never add to a score.
    for (const auto& [id, score] : got) {
      if (c.words.size() == 1 && c.words[0] == "cat") {
        EXPECT_EQ(score, all.at(id));
      }
    }
  }
}

// The alive bitset file of the segment's keys replaces the segment's own deletes.
TEST_F(ScoringQueryTest, AliveBitsetFileRemovesDocuments) {
  const auto write_alive = [&](uint32_t num_docs, std::vector<uint32_t> deleted) {
    lumivar::BitSet bits = lumivar::BitSet::with_max_value_and_full(num_docs);
    for (uint32_t d : deleted) bits.remove(d);
    std::vector<uint8_t> bytes;
    bits.serialize(bytes);
    std::ofstream(root.path + "/seg-alive", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  };
  write_alive(6, {0});  // doc ids follow the order of writing
  const auto found = run_query({"cat"}, {}, {});
  EXPECT_EQ(found.size(), 4u);
  EXPECT_FALSE(found.contains(ids[0]));
  const lumivar::Term cat = lumivar::Term::from_field_text(schema().search_field(), "cat");
  const Bm25Stats stats =
      testing::LocalTextSegmentSearcher(root.path).bm25_stats(keys("seg"), {cat});
  EXPECT_EQ(stats.num_documents, 5u);
  EXPECT_EQ(stats.doc_frequencies.at(cat), 4u);

  write_alive(7, {});  // a bitset for another segment
  EXPECT_THROW(testing::LocalTextSegmentSearcher(root.path).bm25_stats(keys("seg"), {cat}),
               errors::Error);
}

TEST(AliveDocumentsScorerTest, SkipsMemoryDeletedAndCountsTheRest) {
  const lumivar::AliveBitSet alive =
      lumivar::AliveBitSet::for_test_from_deleted_docs({1, 4}, 10);  // alive: 0 2 3 5..9
  AliveDocuments docs{alive.bitset(), alive.num_alive_docs(), {0, 3, 5, 6}};
  AliveDocumentsScorer s(docs);
  EXPECT_EQ(s.doc(), 2u);
  EXPECT_EQ(s.size_hint(), 4u);
  EXPECT_EQ(s.seek(5), 7u);  // a memory-deleted target moves to the next kept document
  EXPECT_EQ(s.advance(), 8u);
  EXPECT_EQ(s.advance(), 9u);
  EXPECT_EQ(s.advance(), lumivar::kDocEnd);
  EXPECT_EQ(s.advance(), lumivar::kDocEnd);

  AliveDocuments mostly_gone{alive.bitset(), alive.num_alive_docs(), {}};
  for (uint32_t d = 0; d < 20; ++d) mostly_gone.memory_deleted.insert(d);
  AliveDocumentsScorer empty(mostly_gone);
  EXPECT_EQ(empty.size_hint(), 0u);
  EXPECT_EQ(empty.doc(), lumivar::kDocEnd);
  EXPECT_EQ(mostly_gone.debug_string().substr(0, 34), "AliveDocuments { memory_deleted: {");
}

TEST(LocalTextSegmentSearcherTest, RefusesKeysOutsideTheRootAndMissingFolders) {
  TempDir root;
  testing::LocalTextSegmentSearcher searcher(root.path);
  const std::vector<lumivar::Term> terms = {
      lumivar::Term::from_field_text(schema().search_field(), "cat")};
  EXPECT_THROW(searcher.bm25_stats(keys("../etc"), terms), errors::Error);
  EXPECT_THROW(searcher.bm25_stats(keys("/tmp"), terms), errors::Error);
  EXPECT_THROW(searcher.bm25_stats(keys("missing"), terms), errors::Error);
}

}  // namespace disk_search_test
}  // namespace
}  // namespace quorva::search
