// Text segments against the peers, on the corpus of scripts/fetch-corpus (one document a line)
// taken several times.
//   segment_compare build <docs.txt> [copies]   one segment of the corpus: ours (the
//       single-segment writer into a memory-mapped folder, the fields of a text index: three fast
//       fields and the search text with positions and norms under quorva_en, nothing stored),
//       SQLite FTS5 (contentless, detail=full, one transaction) and Xapian (TermGenerator with
//       positions, one commit), each into a fresh folder on disk.
//   segment_compare ours <docs.txt> [copies]    ours alone (for profiles).
//   segment_compare merge <docs.txt> [copies]   the corpus as `copies` segments with 10% of
//       their documents deleted: merging them into one against building one segment of the
//       survivors.
#include <sqlite3.h>
#include <unistd.h>
#include <xapian.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "lumivar/core/index.h"
#include "lumivar/directory/mmap_directory.h"
#include "lumivar/indexer/merger.h"
#include "lumivar/indexer/segment_writer.h"
#include "text_search/quorva_en.h"

namespace lv = quorva::lumivar;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/segment-compare-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    path = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

struct TextSchema {
  lv::Schema schema;
  lv::Field internal_id, ts, creation_time, search;
};

TextSchema text_schema() {
  lv::SchemaBuilder b;
  TextSchema s;
  s.internal_id = b.add_field(lv::FieldEntry::new_bytes("internal_id", lv::BytesOptions{false, false, true, false}));
  s.ts = b.add_field(lv::FieldEntry::new_u64("ts", lv::NumericOptions{false, false, lv::Cardinality::kSingleValue, false}));
  s.creation_time =
      b.add_field(lv::FieldEntry::new_f64("creation_time", lv::NumericOptions{false, false, lv::Cardinality::kSingleValue, false}));
  lv::TextOptions text;
  text.set_indexing_options(lv::TextFieldIndexing()
                                .set_tokenizer(quorva::text_search::kQuorvaEnName)
                                .set_index_option(lv::IndexRecordOption::kWithFreqsAndPositions));
  s.search = b.add_field(lv::FieldEntry::new_text("user/search/body", text));
  s.schema = b.build();
  return s;
}

lv::Index new_index(const std::string& dir, const TextSchema& s) {
  lv::Index index = lv::Index::create(lv::MmapDirectory::open(dir), s.schema, lv::IndexSettings{});
  lv::TokenizerManager t = index.tokenizers();
  t.register_analyzer(quorva::text_search::kQuorvaEnName, quorva::text_search::quorva_en());
  return index;
}

lv::Document text_document(const TextSchema& s, uint64_t i, const std::string& text) {
  lv::Document d;
  std::vector<uint8_t> id(16, 0);
  for (int k = 0; k < 8; ++k) id[static_cast<size_t>(k)] = static_cast<uint8_t>(i >> (8 * k));
  d.add_bytes(s.internal_id, std::move(id));
  d.add_u64(s.ts, i);
  d.add_f64(s.creation_time, static_cast<double>(i));
  d.add_text(s.search, text);
  return d;
}

// Builds one segment of `docs` (indexes into the corpus); returns the seconds taken.
double build_ours(const std::string& dir, const std::vector<std::string>& corpus, const std::vector<size_t>& docs) {
  const TextSchema s = text_schema();
  const auto start = Clock::now();
  lv::Index index = new_index(dir, s);
  lv::SingleSegmentIndexWriter w(index, 10'000'000);
  for (size_t i = 0; i < docs.size(); ++i) w.add_document(text_document(s, i, corpus[docs[i]]));
  w.finalize();
  return seconds_since(start);
}

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
}

double build_fts5(const std::string& dir, const std::vector<std::string>& corpus, size_t copies) {
  const auto start = Clock::now();
  sqlite3* db = nullptr;
  check(sqlite3_open((dir + "/fts.db").c_str(), &db), db);
  check(sqlite3_exec(db, "CREATE VIRTUAL TABLE t USING fts5(body, content='', detail=full)", nullptr, nullptr, nullptr), db);
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO t(rowid, body) VALUES (?, ?)", -1, &st, nullptr), db);
  int64_t row = 1;
  for (size_t c = 0; c < copies; ++c) {
    for (const std::string& text : corpus) {
      sqlite3_bind_int64(st, 1, row++);
      sqlite3_bind_text(st, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
      check(sqlite3_step(st), db);
      sqlite3_reset(st);
    }
  }
  sqlite3_finalize(st);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  sqlite3_close(db);
  return seconds_since(start);
}

double build_xapian(const std::string& dir, const std::vector<std::string>& corpus, size_t copies) {
  // One commit at the end: no automatic flush on the way.
  ::setenv("XAPIAN_FLUSH_THRESHOLD", "1000000000", 1);
  const auto start = Clock::now();
  Xapian::WritableDatabase db(dir + "/xapian", Xapian::DB_CREATE_OR_OVERWRITE);
  Xapian::TermGenerator tg;
  for (size_t c = 0; c < copies; ++c) {
    for (const std::string& text : corpus) {
      Xapian::Document doc;
      tg.set_document(doc);
      tg.index_text(text);
      db.add_document(doc);
    }
  }
  db.commit();
  db.close();
  return seconds_since(start);
}

void line(const char* topic, double ours, double peer, const char* unit) {
  std::printf("%s: ours %.2f, peer %.2f, ratio %.2f (%s, higher is better)\n", topic, ours, peer, ours / peer, unit);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s build|merge <docs.txt> [copies]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const size_t copies = argc > 3 ? std::stoul(argv[3]) : 4;
  std::vector<std::string> corpus;
  {
    std::ifstream in(argv[2]);
    std::string l;
    while (std::getline(in, l)) corpus.push_back(l);
  }
  size_t bytes = 0;
  for (const auto& d : corpus) bytes += d.size();
  const double mb = static_cast<double>(bytes * copies) / 1e6;
  const double ndocs = static_cast<double>(corpus.size() * copies);
  std::printf("corpus: %zu documents x %zu, %.1f MB\n", corpus.size(), copies, mb);

  if (mode == "build") {
    std::vector<size_t> all;
    for (size_t c = 0; c < copies; ++c) {
      for (size_t i = 0; i < corpus.size(); ++i) all.push_back(i);
    }
    double ours, fts5, xapian;
    {
      TempDir d;
      ours = build_ours(d.path, corpus, all);
    }
    {
      TempDir d;
      fts5 = build_fts5(d.path, corpus, copies);
    }
    {
      TempDir d;
      xapian = build_xapian(d.path, corpus, copies);
    }
    std::printf("docs/s: ours %.0f, fts5 %.0f, xapian %.0f\n", ndocs / ours, ndocs / fts5, ndocs / xapian);
    line("segment build vs fts5", mb / ours, mb / fts5, "MB/s");
    line("segment build vs xapian", mb / ours, mb / xapian, "MB/s");
    return 0;
  }
  if (mode == "ours") {  // ours alone, for profiling
    std::vector<size_t> all;
    for (size_t c = 0; c < copies; ++c) {
      for (size_t i = 0; i < corpus.size(); ++i) all.push_back(i);
    }
    TempDir d;
    const double s = build_ours(d.path, corpus, all);
    std::printf("ours: %.2f s, %.2f MB/s\n", s, mb / s);
    return 0;
  }
  if (mode == "merge") {
    const TextSchema s = text_schema();
    std::vector<TempDir> dirs(copies);
    std::vector<lv::Segment> segments;
    std::vector<std::optional<lv::AliveBitSet>> alive;
    std::vector<size_t> survivors;
    std::mt19937 rng(7);
    for (size_t c = 0; c < copies; ++c) {
      lv::Index index = new_index(dirs[c].path, s);
      lv::SingleSegmentIndexWriter w(index, 10'000'000);
      for (size_t i = 0; i < corpus.size(); ++i) w.add_document(text_document(s, c * corpus.size() + i, corpus[i]));
      segments.push_back(w.finalize().searchable_segments().at(0));
      lv::BitSet keep = lv::BitSet::with_max_value_and_full(static_cast<uint32_t>(corpus.size()));
      for (uint32_t i = 0; i < corpus.size(); ++i) {
        if (rng() % 10 == 0) {
          keep.remove(i);
        } else {
          survivors.push_back(i);
        }
      }
      alive.push_back(lv::AliveBitSet::from_bitset(keep));
    }
    double merge_s, build_s;
    {
      TempDir out;
      const auto start = Clock::now();
      lv::merge_filtered_segments(segments, lv::IndexSettings{}, alive, lv::MmapDirectory::open(out.path));
      merge_s = seconds_since(start);
    }
    {
      TempDir out;
      build_s = build_ours(out.path, corpus, survivors);
    }
    const double n = static_cast<double>(survivors.size());
    std::printf("survivors: %zu documents; merge %.2f s, build %.2f s\n", survivors.size(), merge_s, build_s);
    line("segment merge vs build", n / merge_s, n / build_s, "docs/s");
    return 0;
  }
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
