// Top-10 BM25 search against Xapian and SQLite FTS5 on the paragraphs of scripts/fetch-corpus.
//   text_search_compare <paragraphs.txt> [queries]
// Every paragraph is tokenized once with the "default" analyzer; the same tokens go to ours (one
// segment in a memory-mapped folder, frequencies and field norms), Xapian (one posting per
// token, BM25Weight(1.2, 0, 1, 0.75, 0.5), OP_OR, get_mset(0, 10)) and FTS5 (the tokens joined
// by blanks, unicode61 with diacritics kept, MATCH '"a" OR "b"' ORDER BY bm25(t) LIMIT 10).
// For 1, 2 and 3 terms: `queries` OR queries (1000 by default) of distinct terms drawn by
// document frequency with a fixed seed, one thread, a warm pass and then a timed pass.
// Xapian's minimum normalised length (0.5) gives every paragraph shorter than half the average
// one the same length norm, and breaks the ties by document id: the top-10 overlap with ours
// stays near 0.6 for one term (with a minimum near 0 it is 1.0).
//   text_search_compare ours <paragraphs.txt> [queries]   ours alone, for profiles.
#include <sqlite3.h>
#include <unistd.h>
#include <xapian.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "lumivar/collector/top_docs.h"
#include "lumivar/core/index.h"
#include "lumivar/core/segment_reader.h"
#include "lumivar/directory/mmap_directory.h"
#include "lumivar/indexer/segment_writer.h"
#include "lumivar/query/boolean_query.h"
#include "lumivar/query/term_query.h"
#include "lumivar/reader/index_reader.h"

namespace lv = quorva::lumivar;

namespace {

using Clock = std::chrono::steady_clock;

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/text-search-compare-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    path = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

using Tokens = std::vector<std::string>;
using Query = std::vector<std::string>;
// A searcher: the document ordinals (0-based, corpus order) of a query's top 10, best first.
using Search = std::function<std::vector<uint32_t>(const Query&)>;

std::string join(const Tokens& t) {
  std::string s;
  for (const std::string& x : t) (s.empty() ? s : s += ' ') += x;
  return s;
}

// --- ours

struct Ours {
  lv::Schema schema;
  lv::Field body;
  std::optional<lv::Searcher> searcher;

  Ours(const std::string& dir, const std::vector<Tokens>& docs) {
    lv::SchemaBuilder b;
    lv::TextOptions text;
    text.set_indexing_options(
        lv::TextFieldIndexing().set_index_option(lv::IndexRecordOption::kWithFreqs));
    body = b.add_field(lv::FieldEntry::new_text("body", text));
    schema = b.build();
    {
      lv::Index index =
          lv::Index::create(lv::MmapDirectory::open(dir), schema, lv::IndexSettings{});
      lv::SingleSegmentIndexWriter w(index, 100'000'000);
      for (const Tokens& t : docs) {
        lv::Document d;
        // The very tokens, as a pre-tokenized text.
        lv::PreTokenizedString p;
        for (size_t i = 0; i < t.size(); ++i) {
          lv::Token tok;
          tok.position = i;
          tok.text = t[i];
          p.tokens.push_back(std::move(tok));
        }
        d.add_pre_tokenized_text(body, std::move(p));
        w.add_document(d);
      }
      w.finalize();
    }
    const lv::Index index = lv::Index::open_in_dir(dir);
    searcher.emplace(index.reader().searcher());
  }

  std::vector<uint32_t> search(const Query& q) const {
    lv::QueryPtr query;
    if (q.size() == 1) {
      query = std::make_unique<lv::TermQuery>(lv::Term::from_field_text(body, q[0]),
                                              lv::IndexRecordOption::kWithFreqs);
    } else {
      std::vector<std::pair<lv::Occur, lv::QueryPtr>> clauses;
      for (const std::string& t : q) {
        clauses.emplace_back(lv::Occur::kShould,
                             std::make_unique<lv::TermQuery>(lv::Term::from_field_text(body, t),
                                                             lv::IndexRecordOption::kWithFreqs));
      }
      query = std::make_unique<lv::BooleanQuery>(std::move(clauses));
    }
    const lv::WeightPtr weight = query->weight(lv::EnableScoring::enabled_from_searcher(*searcher));
    std::vector<uint32_t> out;
    for (const auto& [score, addr] :
         lv::TopDocs::with_limit(10).collect_segment(*weight, 0, searcher->segment_reader(0))) {
      out.push_back(addr.doc_id);
    }
    return out;
  }
};

// --- Xapian

struct XapianPeer {
  Xapian::Database db;
  explicit XapianPeer(const std::string& dir, const std::vector<Tokens>& docs) {
    ::setenv("XAPIAN_FLUSH_THRESHOLD", "1000000000", 1);
    {
      Xapian::WritableDatabase w(dir + "/xapian", Xapian::DB_CREATE_OR_OVERWRITE);
      for (const Tokens& t : docs) {
        Xapian::Document doc;
        for (size_t i = 0; i < t.size(); ++i)
          doc.add_posting(t[i], static_cast<Xapian::termpos>(i + 1));
        w.add_document(doc);
      }
      w.commit();
    }
    db = Xapian::Database(dir + "/xapian");
  }

  std::vector<uint32_t> search(const Query& q) const {
    Xapian::Enquire enquire(db);
    enquire.set_weighting_scheme(Xapian::BM25Weight(1.2, 0, 1, 0.75, 0.5));
    enquire.set_query(Xapian::Query(Xapian::Query::OP_OR, q.begin(), q.end()));
    const Xapian::MSet m = enquire.get_mset(0, 10);
    std::vector<uint32_t> out;
    for (auto it = m.begin(); it != m.end(); ++it) out.push_back(*it - 1);
    return out;
  }
};

// --- FTS5

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
}

struct Fts5Peer {
  sqlite3* db = nullptr;
  sqlite3_stmt* query = nullptr;

  Fts5Peer(const std::string& dir, const std::vector<Tokens>& docs) {
    check(sqlite3_open((dir + "/fts.db").c_str(), &db), db);
    check(sqlite3_exec(
              db,
              "CREATE VIRTUAL TABLE t USING fts5(body, tokenize = 'unicode61 remove_diacritics 0')",
              nullptr, nullptr, nullptr),
          db);
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO t(rowid, body) VALUES (?, ?)", -1, &st, nullptr), db);
    for (size_t i = 0; i < docs.size(); ++i) {
      const std::string text = join(docs[i]);
      sqlite3_bind_int64(st, 1, static_cast<int64_t>(i + 1));
      sqlite3_bind_text(st, 2, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      check(sqlite3_step(st), db);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    check(sqlite3_prepare_v2(db, "SELECT rowid FROM t WHERE t MATCH ? ORDER BY bm25(t) LIMIT 10",
                             -1, &query, nullptr),
          db);
  }
  ~Fts5Peer() {
    sqlite3_finalize(query);
    sqlite3_close(db);
  }

  std::vector<uint32_t> search(const Query& q) const {
    std::string match;
    for (const std::string& t : q) (match.empty() ? match : match += " OR ") += "\"" + t + "\"";
    sqlite3_bind_text(query, 1, match.data(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
    std::vector<uint32_t> out;
    int rc;
    while ((rc = sqlite3_step(query)) == SQLITE_ROW)
      out.push_back(static_cast<uint32_t>(sqlite3_column_int64(query, 0) - 1));
    check(rc, db);
    sqlite3_reset(query);
    return out;
  }
};

// --- queries and timing

std::vector<Query> draw_queries(const std::vector<Tokens>& docs, size_t terms, size_t count,
                                unsigned seed) {
  std::unordered_map<std::string, uint32_t> df;
  for (const Tokens& t : docs) {
    std::set<std::string> seen(t.begin(), t.end());
    for (const std::string& x : seen) ++df[x];
  }
  std::vector<std::string> vocab;
  std::vector<double> weight;
  for (const auto& [t, n] : df) vocab.push_back(t);
  std::sort(vocab.begin(), vocab.end());
  for (const std::string& t : vocab) weight.push_back(df[t]);
  std::mt19937 rng(seed);
  std::discrete_distribution<size_t> pick(weight.begin(), weight.end());
  std::vector<Query> out;
  while (out.size() < count) {
    Query q;
    while (q.size() < terms) {
      const std::string& t = vocab[pick(rng)];
      if (std::find(q.begin(), q.end(), t) == q.end()) q.push_back(t);
    }
    out.push_back(std::move(q));
  }
  return out;
}

struct Timing {
  double qps = 0;
  double p99_us = 0;
  std::vector<std::vector<uint32_t>> results;
};

Timing run(const Search& search, const std::vector<Query>& queries) {
  for (const Query& q : queries) search(q);  // warm pass
  Timing t;
  std::vector<double> lat;
  const auto start = Clock::now();
  for (const Query& q : queries) {
    const auto s = Clock::now();
    t.results.push_back(search(q));
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
  }
  const double total = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(lat.begin(), lat.end());
  t.qps = static_cast<double>(queries.size()) / total;
  t.p99_us = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  return t;
}

double overlap(const Timing& ours, const Timing& peer) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = 0; i < peer.results.size(); ++i) {
    if (peer.results[i].empty()) continue;
    size_t common = 0;
    for (uint32_t d : peer.results[i])
      common += std::count(ours.results[i].begin(), ours.results[i].end(), d);
    sum += static_cast<double>(common) / static_cast<double>(peer.results[i].size());
    ++n;
  }
  return n ? sum / static_cast<double>(n) : 0;
}

void line(const std::string& topic, double ours, double peer, double ratio, const char* unit) {
  std::printf("%s: ours %.2f, peer %.2f, ratio %.2f (%s, higher is better)\n", topic.c_str(), ours,
              peer, ratio, unit);
}

}  // namespace

int main(int argc, char** argv) {
  const bool ours_only = argc > 1 && std::string(argv[1]) == "ours";
  const int a = ours_only ? 2 : 1;
  if (argc <= a) {
    std::fprintf(stderr, "usage: %s [ours] <paragraphs.txt> [queries]\n", argv[0]);
    return 2;
  }
  const size_t num_queries = argc > a + 1 ? std::stoul(argv[a + 1]) : 1000;
  std::vector<Tokens> docs;
  size_t bytes = 0;
  {
    const lv::TextAnalyzer analyzer = *lv::TokenizerManager::default_manager().get("default");
    std::ifstream in(argv[a]);
    std::string l;
    while (std::getline(in, l)) {
      bytes += l.size();
      Tokens t;
      lv::BoxTokenStream s = analyzer.token_stream(l);
      while (const lv::Token* tok = s->next()) t.push_back(tok->text);
      docs.push_back(std::move(t));
    }
  }
  std::printf("corpus: %zu paragraphs, %.1f MB\n", docs.size(), static_cast<double>(bytes) / 1e6);
  TempDir dir;
  const Ours ours(dir.path, docs);
  std::optional<XapianPeer> xapian;
  std::optional<Fts5Peer> fts5;
  if (!ours_only) {
    xapian.emplace(dir.path, docs);
    fts5.emplace(dir.path, docs);
  }
  for (size_t terms : {1, 2, 3}) {
    const std::vector<Query> queries =
        draw_queries(docs, terms, num_queries, 42 + static_cast<unsigned>(terms));
    const Timing o = run([&](const Query& q) { return ours.search(q); }, queries);
    const std::string n = std::to_string(terms) + (terms == 1 ? " term" : " terms");
    if (ours_only) {
      std::printf("ours %s: %.0f queries/s, p99 %.1f us\n", n.c_str(), o.qps, o.p99_us);
      continue;
    }
    const Timing x = run([&](const Query& q) { return xapian->search(q); }, queries);
    const Timing f = run([&](const Query& q) { return fts5->search(q); }, queries);
    line("text search " + n + " vs xapian", o.qps, x.qps, o.qps / x.qps, "queries/s");
    line("text search " + n + " vs fts5", o.qps, f.qps, o.qps / f.qps, "queries/s");
    line("text search p99 " + n + " vs xapian", o.p99_us, x.p99_us, x.p99_us / o.p99_us,
         "us, ratio peer/ours");
    const double ov = overlap(o, x);
    line("text search top-10 overlap " + n, ov, 1.0, ov, "share of Xapian's top 10 in ours");
  }
  return 0;
}
