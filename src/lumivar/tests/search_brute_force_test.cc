// Top-k search against brute force: a corpus of our own generated paragraphs (a Zipf-distributed
// vocabulary, paragraph lengths from 1 to 300 tokens) is written as one segment into a folder,
// reopened with `Index::open_in_dir`, and searched with term, boolean and boost queries. The
// expected results come from a BM25 computed here from the token lists alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "lumivar/collector/top_docs.h"
#include "lumivar/core/index.h"
#include "lumivar/core/segment_reader.h"
#include "lumivar/directory/mmap_directory.h"
#include "lumivar/indexer/segment_writer.h"
#include "lumivar/query/boolean_query.h"
#include "lumivar/query/term_query.h"
#include "lumivar/reader/index_reader.h"

namespace quorva::lumivar {
namespace {
namespace search_brute_force_test {

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/lumivar-search-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Field lengths as the engine stores them: exact up to 40, then runs of eight ids whose step
// doubles (2, 4, 8, ...); a length maps to the largest entry not above it.
std::vector<uint32_t> norm_table() {
  std::vector<uint32_t> t;
  for (uint32_t i = 0; i <= 40; ++i) t.push_back(i);
  uint64_t v = 40, step = 2;
  while (t.size() < 256) {
    for (int k = 0; k < 8 && t.size() < 256; ++k) t.push_back(static_cast<uint32_t>(v += step));
    step *= 2;
  }
  return t;
}

uint8_t norm_id(const std::vector<uint32_t>& table, uint32_t len) {
  return static_cast<uint8_t>(std::upper_bound(table.begin(), table.end(), len) - table.begin() -
                              1);
}

struct Corpus {
  std::vector<std::string> vocab;
  std::vector<std::vector<std::string>> docs;  // tokens as the analyzer yields them
  // term -> (doc, tf) in doc order
  std::map<std::string, std::vector<std::pair<uint32_t, uint32_t>>> postings;
  uint64_t total_tokens = 0;
};

Corpus make_corpus(size_t num_docs, unsigned seed) {
  std::mt19937 rng(seed);
  Corpus c;
  const char* syl[] = {"ka", "lo", "mi", "nu", "re", "sa", "to", "vi", "ze", "qu", "an", "el"};
  for (size_t i = 0; c.vocab.size() < 1500; ++i) {
    std::string w;
    size_t x = i + 1;
    while (x > 0) {
      w += syl[x % 12];
      x /= 12;
    }
    c.vocab.push_back(w);
  }
  // Zipf weights over the vocabulary.
  std::vector<double> weights;
  for (size_t r = 0; r < c.vocab.size(); ++r)
    weights.push_back(1.0 / std::pow(static_cast<double>(r + 1), 1.05));
  std::discrete_distribution<size_t> word(weights.begin(), weights.end());
  for (size_t d = 0; d < num_docs; ++d) {
    // Mostly short paragraphs, some long ones (field norms beyond 40 are approximate).
    const uint32_t len = rng() % 10 == 0 ? 41 + rng() % 260 : 1 + rng() % 40;
    std::vector<std::string> toks;
    std::map<std::string, uint32_t> tf;
    for (uint32_t k = 0; k < len; ++k) {
      toks.push_back(c.vocab[word(rng)]);
      ++tf[toks.back()];
    }
    for (const auto& [t, n] : tf) c.postings[t].emplace_back(static_cast<uint32_t>(d), n);
    c.total_tokens += len;
    c.docs.push_back(std::move(toks));
  }
  return c;
}

std::string join(const std::vector<std::string>& toks) {
  std::string s;
  for (const std::string& t : toks) (s.empty() ? s : s += ' ') += t;
  return s;
}

struct Hit {
  float score;
  uint32_t doc;
};

// One clause of a generated query: its term, occurrence and boost.
struct Clause {
  std::string term;
  Occur occur;
  float boost;
};

// Statistics as a search over a whole index gives them to one segment: every document and token
// count of the segment's own times a factor (other segments hold more documents, and longer or
// shorter ones).
struct Stats {
  uint64_t num_docs;
  uint64_t num_tokens;
};

class ScaledStats final : public Bm25StatisticsProvider {
 public:
  ScaledStats(const Searcher& s, uint64_t docs_factor, double tokens_factor)
      : s_(s), docs_factor_(docs_factor), tokens_factor_(tokens_factor) {}
  uint64_t total_num_tokens(Field f) const override {
    return static_cast<uint64_t>(static_cast<double>(s_.total_num_tokens(f)) * tokens_factor_);
  }
  uint64_t total_num_docs() const override { return s_.total_num_docs() * docs_factor_; }
  uint64_t doc_freq(const Term& t) const override { return s_.doc_freq(t); }

 private:
  const Searcher& s_;
  uint64_t docs_factor_;
  double tokens_factor_;
};

class BruteForce {
 public:
  // `norms`: whether the field keeps lengths (without, every document counts as length 1).
  BruteForce(const Corpus& c, bool freqs, bool norms, Stats stats)
      : c_(c), freqs_(freqs), norms_(norms), table_(norm_table()), num_docs_(stats.num_docs) {
    avg_ = static_cast<float>(stats.num_tokens) / static_cast<float>(stats.num_docs);
  }

  // The score of the term in every document holding it, computed in the engine's float order.
  std::vector<std::pair<uint32_t, float>> term_scores(const std::string& term, float boost) const {
    std::vector<std::pair<uint32_t, float>> out;
    auto it = c_.postings.find(term);
    if (it == c_.postings.end()) return out;
    const uint64_t n = it->second.size(), N = num_docs_;
    const float idf =
        std::log(1.0f + (static_cast<float>(N - n) + 0.5f) / (static_cast<float>(n) + 0.5f));
    const float weight = idf * 2.2f * boost;
    for (const auto& [doc, tf] : it->second) {
      const uint32_t len = norms_ ? static_cast<uint32_t>(c_.docs[doc].size()) : 1;
      const float dl = static_cast<float>(table_[norm_id(table_, len)]);
      const float norm = ((dl * 0.75f) / avg_ + 0.25f) * 1.2f;
      const float t = static_cast<float>(freqs_ ? tf : 1);
      out.emplace_back(doc, weight * (t / (norm + t)));
    }
    return out;
  }

  // Every matching document with its score, best first, ties by doc id.
  std::vector<Hit> run(const std::vector<Clause>& clauses, const std::vector<bool>& deleted) const {
    const size_t N = c_.docs.size();
    std::vector<float> sum(N, 0.0f), must_sum(N, 0.0f);
    std::vector<int> must_hits(N, 0), should_hits(N, 0);
    std::vector<bool> excluded(N, false);
    int num_must = 0;
    for (const Clause& cl : clauses) {
      if (cl.occur == Occur::kMust) ++num_must;
      for (const auto& [doc, s] : term_scores(cl.term, cl.boost)) {
        switch (cl.occur) {
          case Occur::kMust:
            must_sum[doc] += s;
            ++must_hits[doc];
            break;
          case Occur::kShould:
            sum[doc] += s;
            ++should_hits[doc];
            break;
          case Occur::kMustNot:
            excluded[doc] = true;
            break;
        }
      }
    }
    std::vector<Hit> hits;
    for (uint32_t d = 0; d < N; ++d) {
      if (deleted[d] || excluded[d]) continue;
      if (num_must > 0) {
        if (must_hits[d] != num_must) continue;
        hits.push_back({must_sum[d] + (should_hits[d] ? sum[d] : 0.0f), d});
      } else if (should_hits[d]) {
        hits.push_back({sum[d], d});
      }
    }
    std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
      return a.score != b.score ? a.score > b.score : a.doc < b.doc;
    });
    return hits;
  }

 private:
  const Corpus& c_;
  bool freqs_;
  bool norms_;
  std::vector<uint32_t> table_;
  uint64_t num_docs_;
  float avg_;
};

bool close(float a, float b, float rel) {
  return std::fabs(a - b) <= rel * std::max(std::fabs(a), std::fabs(b));
}

// `got` is the top k of `expected` (best first): scores within `rel` at each rank, and a document
// at a rank other than expected only where its own expected score ties the expected one there.
void expect_top_k(const std::vector<Hit>& got, const std::vector<Hit>& expected, size_t k,
                  float rel, const std::string& what) {
  ASSERT_EQ(got.size(), std::min(k, expected.size())) << what;
  std::map<uint32_t, float> score_of;
  for (const Hit& h : expected) score_of[h.doc] = h.score;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_TRUE(close(got[i].score, expected[i].score, rel))
        << what << " rank " << i << ": " << got[i].score << " vs " << expected[i].score;
    if (got[i].doc == expected[i].doc) continue;
    ASSERT_TRUE(rel > 0 && score_of.count(got[i].doc) &&
                close(score_of[got[i].doc], expected[i].score, rel))
        << what << " rank " << i << ": doc " << got[i].doc << " instead of " << expected[i].doc;
  }
}

QueryPtr build_query(const std::vector<Clause>& clauses, Field field, IndexRecordOption opt) {
  auto term_query = [&](const Clause& c) -> QueryPtr {
    QueryPtr q = std::make_unique<TermQuery>(Term::from_field_text(field, c.term), opt);
    if (c.boost != 1.0f) q = std::make_unique<BoostQuery>(std::move(q), c.boost);
    return q;
  };
  if (clauses.size() == 1 && clauses[0].occur == Occur::kShould) return term_query(clauses[0]);
  std::vector<std::pair<Occur, QueryPtr>> v;
  for (const Clause& c : clauses) v.emplace_back(c.occur, term_query(c));
  return std::make_unique<BooleanQuery>(std::move(v));
}

enum class Shape { kOneTerm, kShould, kMustShould, kShouldMustNot, kBoosted };

std::vector<Clause> random_clauses(std::mt19937& rng, const Corpus& c, Shape shape) {
  // Terms from the whole frequency range, now and then one the corpus lacks.
  auto term = [&]() -> std::string {
    if (rng() % 40 == 0) return "absentterm";
    const size_t r = rng() % 3 == 0 ? rng() % 20 : rng() % c.vocab.size();
    return c.vocab[r];
  };
  const size_t n = 2 + rng() % 2;
  std::vector<Clause> out;
  switch (shape) {
    case Shape::kOneTerm:
      out.push_back({term(), Occur::kShould, 1.0f});
      break;
    case Shape::kShould:
      for (size_t i = 0; i < n; ++i) out.push_back({term(), Occur::kShould, 1.0f});
      break;
    case Shape::kMustShould:
      out.push_back({c.vocab[rng() % 30], Occur::kMust, 1.0f});
      if (rng() % 2) out.push_back({c.vocab[rng() % 60], Occur::kMust, 1.0f});
      for (size_t i = 0; i < n - 1; ++i) out.push_back({term(), Occur::kShould, 1.0f});
      break;
    case Shape::kShouldMustNot:
      for (size_t i = 0; i < n; ++i) out.push_back({term(), Occur::kShould, 1.0f});
      out.push_back({c.vocab[rng() % 50], Occur::kMustNot, 1.0f});
      break;
    case Shape::kBoosted: {
      const float boosts[] = {0.5f, 2.0f, 3.25f, 1.0f};
      for (size_t i = 0; i < n; ++i) out.push_back({term(), Occur::kShould, boosts[rng() % 4]});
      break;
    }
  }
  return out;
}

class SearchBruteForce : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    corpus_ = new Corpus(make_corpus(3000, 7));
    dir_ = new TempDir();
    SchemaBuilder b;
    TextOptions freqs;
    freqs.set_indexing_options(TextFieldIndexing().set_index_option(IndexRecordOption::kWithFreqs));
    b.add_field(FieldEntry::new_text("body", freqs));
    TextOptions basic;
    basic.set_indexing_options(TextFieldIndexing().set_index_option(IndexRecordOption::kBasic));
    b.add_field(FieldEntry::new_text("plain", basic));
    TextOptions no_norms;
    no_norms.set_indexing_options(
        TextFieldIndexing().set_index_option(IndexRecordOption::kWithFreqs).set_fieldnorms(false));
    b.add_field(FieldEntry::new_text("nonorms", no_norms));
    const Schema schema = b.build();
    Index index = Index::create(MmapDirectory::open(dir_->path), schema, IndexSettings{});
    SingleSegmentIndexWriter w(index, 20'000'000);
    for (const auto& toks : corpus_->docs) {
      Document d;
      d.add_text(Field{0}, join(toks));
      d.add_text(Field{1}, join(toks));
      d.add_text(Field{2}, join(toks));
      w.add_document(d);
    }
    w.finalize();
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete corpus_;
  }

  // Runs every shape against brute force on a reader of the reopened index. The searcher's
  // statistics count deleted documents: they hold for `reader` whatever its alive set.
  void check(const Searcher& searcher, const SegmentReader& reader,
             const std::vector<bool>& deleted, Field field, IndexRecordOption opt,
             size_t queries_per_shape) {
    check_with(searcher, searcher, reader, deleted, field, opt, queries_per_shape);
  }

  // The same with statistics of `stats` (the brute force uses its document and token counts).
  void check_with(const Searcher& searcher, const Bm25StatisticsProvider& stats,
                  const SegmentReader& reader, const std::vector<bool>& deleted, Field field,
                  IndexRecordOption opt, size_t queries_per_shape) {
    ASSERT_EQ(searcher.total_num_tokens(field), corpus_->total_tokens);
    ASSERT_EQ(searcher.total_num_docs(), corpus_->docs.size());
    const bool norms = reader.schema().get_field_entry(field).has_fieldnorms();
    const BruteForce brute(*corpus_, has_freqs(opt), norms,
                           Stats{stats.total_num_docs(), stats.total_num_tokens(field)});
    std::mt19937 rng(11 + field.id);
    for (Shape shape : {Shape::kOneTerm, Shape::kShould, Shape::kMustShould, Shape::kShouldMustNot,
                        Shape::kBoosted}) {
      for (size_t q = 0; q < queries_per_shape; ++q) {
        const std::vector<Clause> clauses = random_clauses(rng, *corpus_, shape);
        const QueryPtr query = build_query(clauses, field, opt);
        const WeightPtr weight =
            query->weight(EnableScoring::enabled(searcher.schema(), stats, &searcher));
        const std::vector<Hit> expected = brute.run(clauses, deleted);
        const float rel = shape == Shape::kOneTerm ? 0.0f : 1e-6f;
        // Every document for_each reports, best first: the unpruned top k.
        std::vector<Hit> all;
        weight->for_each(reader, [&](uint32_t doc, float score) {
          if (reader.is_alive(doc)) all.push_back({score, doc});
        });
        std::sort(all.begin(), all.end(), [](const Hit& a, const Hit& b) {
          return a.score != b.score ? a.score > b.score : a.doc < b.doc;
        });
        for (size_t k : {size_t{1}, size_t{10}, size_t{1000}}) {
          const std::string what = query->debug_string() + " k=" + std::to_string(k);
          std::vector<Hit> got;
          for (const auto& [score, addr] :
               TopDocs::with_limit(k).collect_segment(*weight, 0, reader)) {
            ASSERT_EQ(addr.segment_ord, 0u);
            got.push_back({score, addr.doc_id});
          }
          expect_top_k(got, expected, k, rel, what);
          expect_top_k(got, all, k, rel, what + " (for_each)");
        }
        ASSERT_EQ(weight->count(reader), expected.size()) << query->debug_string();
      }
    }
  }

  static Corpus* corpus_;
  static TempDir* dir_;
};

Corpus* SearchBruteForce::corpus_ = nullptr;
TempDir* SearchBruteForce::dir_ = nullptr;

TEST_F(SearchBruteForce, TopDocsEqualBm25ComputedFromTheTokens) {
  const Index index = Index::open_in_dir(dir_->path);
  const Searcher searcher = index.reader().searcher();
  ASSERT_EQ(searcher.segment_readers().size(), 1u);
  const SegmentReader& reader = searcher.segment_reader(0);
  ASSERT_EQ(reader.max_doc(), corpus_->docs.size());
  const std::vector<bool> none(corpus_->docs.size(), false);
  check(searcher, reader, none, Field{0}, IndexRecordOption::kWithFreqs, 200);
}

TEST_F(SearchBruteForce, FieldWithoutFrequenciesScoresEveryMatchAsOneOccurrence) {
  // No stored block maxima: pruning must rely on decoded blocks or the weight's bound.
  const Index index = Index::open_in_dir(dir_->path);
  const Searcher searcher = index.reader().searcher();
  const std::vector<bool> none(corpus_->docs.size(), false);
  check(searcher, searcher.segment_reader(0), none, Field{1}, IndexRecordOption::kBasic, 60);
}

TEST_F(SearchBruteForce, DeletedDocumentsOfAnExtraAliveSetNeverAppear) {
  const Index index = Index::open_in_dir(dir_->path);
  const Searcher searcher = index.reader().searcher();
  std::mt19937 rng(3);
  std::vector<bool> deleted(corpus_->docs.size(), false);
  std::vector<uint32_t> ids;
  // A third of the documents, and the first forty.
  for (uint32_t d = 0; d < deleted.size(); ++d) {
    if (rng() % 3 == 0 || d < 40) {
      deleted[d] = true;
      ids.push_back(d);
    }
  }
  const SegmentReader reader = SegmentReader::open_with_custom_alive_set(
      index.searchable_segments()[0],
      AliveBitSet::for_test_from_deleted_docs(ids, static_cast<uint32_t>(deleted.size())));
  ASSERT_EQ(reader.num_docs(), deleted.size() - ids.size());
  check(searcher, reader, deleted, Field{0}, IndexRecordOption::kWithFreqs, 80);
}

TEST_F(SearchBruteForce, StatisticsOfAWholeIndexBoundTheStoredBlockMaxima) {
  // The segment's blocks keep their best (length, frequency) pair for its own average length;
  // with the average of a larger index that pair need not be the best any more.
  const Index index = Index::open_in_dir(dir_->path);
  const Searcher searcher = index.reader().searcher();
  const std::vector<bool> none(corpus_->docs.size(), false);
  for (const double tokens_factor : {3.0 * 1.7, 3.0 * 0.4}) {
    const ScaledStats stats(searcher, 3, tokens_factor);
    check_with(searcher, stats, searcher.segment_reader(0), none, Field{0},
               IndexRecordOption::kWithFreqs, 60);
  }
}

TEST_F(SearchBruteForce, FieldWithoutNormsScoresEveryDocumentAsLengthOne) {
  const Index index = Index::open_in_dir(dir_->path);
  const Searcher searcher = index.reader().searcher();
  const std::vector<bool> none(corpus_->docs.size(), false);
  check(searcher, searcher.segment_reader(0), none, Field{2}, IndexRecordOption::kWithFreqs, 60);
}

}  // namespace search_brute_force_test
}  // namespace
}  // namespace quorva::lumivar
