// Our SQLite persistence against raw sqlite3 doing the same work on the same kind of file:
//
//   write: N commits of one 1 KB document and 4 index rows, one transaction per commit, through
//          `SqlitePersistence::write` on the production runtime; the peer runs the same INSERTs
//          with prepared statements between "BEGIN DEFERRED" and "COMMIT" on a file with the same
//          schema and the same (default) settings, with the document text serialised beforehand.
//   scan:  a 1,000-key index range read through `index_scan` (rows decoded into documents); the
//          peer steps the same SQL statement raw over the same file, reading every column.
//   page:  the first page of ten rows of a 100-key range (`index_scan` with a size hint of 10,
//          as a query's `take(10)` reads it): how long our read holds the store's connection
//          (from taking its mutex to letting it go), against the peer stepping the same ten rows
//          raw with a statement it keeps prepared, copying out every column. The whole read (the
//          pool's hand-offs included) is printed beside it.
//
//   sqlite_compare [commits] [directory] [pages]   (defaults: 10000, a new directory under /var/tmp;
//   "pages" reads our pages alone for a while after the writes, for profiling them)
// Prints the figures of each side and, last, one comparison line per benchmark.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../support/store_writes.h"
#include "common/document/creation_time.h"
#include "common/document/resolved_document.h"
#include "common/interval/interval.h"
#include "runtime/prod.h"
#include "sqlite/hold_timer.h"
#include "sqlite/schema.h"
#include "sqlite/sqlite_persistence.h"
#include "value/field_name.h"
#include "value/value_json.h"

namespace {

namespace cp = quorva::common::persistence;
namespace value = quorva::value;
using quorva::runtime::Future;
using quorva::sqlite::SqlitePersistence;
using Clock = std::chrono::steady_clock;

constexpr int kIndexes = 4;
constexpr int kScanKeys = 1000;
constexpr int kScanRounds = 50;  // per turn; the sides take 4 turns each
constexpr int kPageRows = 10;
constexpr int kPageSpan = 100;    // keys in the range a page is the start of
constexpr int kPageReads = 2000;  // per turn

using quorva::bench::doc_id;
using quorva::bench::index_id;
using quorva::bench::tablet;

// Index key of document i in index j: the index number, i big-endian, then the id bytes.
std::vector<uint8_t> key(int j, int i) {
  std::vector<uint8_t> k = {static_cast<uint8_t>(j), static_cast<uint8_t>(i >> 24),
                            static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                            static_cast<uint8_t>(i)};
  auto id = doc_id(i).developer_id.internal_id().bytes();
  k.insert(k.end(), id.begin(), id.end());
  return k;
}

struct Commit {
  std::vector<cp::DocumentLogEntry> documents;
  std::vector<cp::PersistenceIndexEntry> indexes;
  std::string json;  // the peer's copy of the document text
};

std::vector<Commit> make_commits(int n) {
  std::vector<Commit> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    value::FieldMap m;
    m.insert_or_assign(value::FieldName::from_str("n"), value::QuorvaValue::int64(i));
    m.insert_or_assign(
        value::FieldName::from_str("text"),
        value::QuorvaValue::string(std::string(900, static_cast<char>('a' + i % 26))));
    m.insert_or_assign(value::FieldName::from_str("ok"), value::QuorvaValue::boolean(true));
    auto d = quorva::common::document::ResolvedDocument::make(
        doc_id(i), quorva::common::document::CreationTime::try_from(1.7e12 + i),
        value::QuorvaObject::try_from(std::move(m)));
    Commit c;
    c.json = value::json_serialize(d.value());
    auto ts = cp::Timestamp::from_u64(static_cast<uint64_t>(i) + 1);
    auto iid = doc_id(i).internal_document_id();
    c.documents.push_back(cp::DocumentLogEntry{ts, iid, std::move(d), std::nullopt});
    for (int j = 0; j < kIndexes; ++j) {
      c.indexes.push_back(cp::PersistenceIndexEntry{
          ts, index_id(j), quorva::common::index::IndexKeyBytes(key(j, i)), iid});
    }
    out.push_back(std::move(c));
  }
  return out;
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

sqlite3_stmt* prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  check(sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s, nullptr), db,
        "prepare");
  return s;
}

void step_done(sqlite3* db, sqlite3_stmt* s) {
  check(sqlite3_step(s), db, "step");
  sqlite3_reset(s);
}

// The peer: the same rows, statements and settings, by hand.
class PeerWriter {
 public:
  explicit PeerWriter(const std::string& path) {
    check(
        sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr),
        db_, "open");
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, 5000);
    namespace schema = quorva::sqlite::schema;
    for (const char* batch : {schema::kDocumentsBatch, schema::kIndexesBatch, schema::kGlobalsBatch,
                              schema::kDocumentsByTableTsBatch}) {
      check(sqlite3_exec(db_, batch, nullptr, nullptr, nullptr), db_, "schema");
    }
    begin_ = prepare(db_, schema::kBegin);
    commit_ = prepare(db_, schema::kCommit);
    ins_doc_ = prepare(db_, schema::kInsertDocument);
    ins_idx_ = prepare(db_, schema::kInsertIndex);
  }
  ~PeerWriter() {
    for (sqlite3_stmt* s : {begin_, commit_, ins_doc_, ins_idx_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }

  // Seconds for commits [from, to).
  double write(const std::vector<Commit>& commits, size_t from, size_t to) {
    auto start = Clock::now();
    for (size_t i = from; i < to; ++i) {
      const Commit& c = commits[i];
      step_done(db_, begin_);
      const cp::DocumentLogEntry& d = c.documents[0];
      sqlite3_bind_blob(ins_doc_, 1, d.id.internal_id().bytes().data(), 16, SQLITE_STATIC);
      sqlite3_bind_int64(ins_doc_, 2, static_cast<int64_t>(d.ts.nanos()));
      sqlite3_bind_blob(ins_doc_, 3, d.id.table().bytes.data(), 16, SQLITE_STATIC);
      sqlite3_bind_text(ins_doc_, 4, c.json.data(), static_cast<int>(c.json.size()), SQLITE_STATIC);
      sqlite3_bind_int64(ins_doc_, 5, 0);
      sqlite3_bind_null(ins_doc_, 6);
      step_done(db_, ins_doc_);
      for (const cp::PersistenceIndexEntry& r : c.indexes) {
        sqlite3_bind_blob(ins_idx_, 1, r.index_id.bytes().data(), 16, SQLITE_STATIC);
        sqlite3_bind_int64(ins_idx_, 2, static_cast<int64_t>(r.ts.nanos()));
        sqlite3_bind_blob(ins_idx_, 3, r.key.bytes().data(), static_cast<int>(r.key.len()),
                          SQLITE_STATIC);
        sqlite3_bind_int64(ins_idx_, 4, 0);
        sqlite3_bind_blob(ins_idx_, 5, r.value->table().bytes.data(), 16, SQLITE_STATIC);
        sqlite3_bind_blob(ins_idx_, 6, r.value->internal_id().bytes().data(), 16, SQLITE_STATIC);
        step_done(db_, ins_idx_);
      }
      step_done(db_, commit_);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* ins_doc_ = nullptr;
  sqlite3_stmt* ins_idx_ = nullptr;
};

Future<double> our_writes(std::shared_ptr<SqlitePersistence> p, const std::vector<Commit>& commits,
                          size_t from, size_t to) {
  auto start = Clock::now();
  for (size_t i = from; i < to; ++i) {
    co_await p->write(commits[i].documents, commits[i].indexes, cp::ConflictStrategy::Error);
  }
  co_return std::chrono::duration<double>(Clock::now() - start).count();
}

// The statement our index scan runs for a range with an end and no cursor yet.
constexpr const char* kScanSql =
    "SELECT B.key, B.ts, B.document_id, C.table_id, C.json_value, C.prev_ts\n"
    "FROM indexes B\n"
    "LEFT JOIN documents C\n"
    "ON B.ts = C.ts\n"
    "AND B.table_id = C.table_id\n"
    "AND B.document_id = C.id\n"
    "WHERE B.index_id = ?1 AND B.ts <= ?2 AND B.key >= ?3 AND B.key < ?4\n"
    "AND B.deleted IS FALSE\n"
    "AND B.ts = (\n"
    "    SELECT MAX(X.ts) FROM indexes X\n"
    "    WHERE X.index_id = B.index_id AND X.key = B.key AND X.ts <= ?2\n"
    ")\n"
    "ORDER BY B.key ASC\n"
    "LIMIT ?5\n";

double peer_scans(const std::string& path, int64_t read_ts) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr),
        db, "open");
  auto start_key = key(1, 0), end_key = key(1, kScanKeys);
  size_t sink = 0;
  auto start = Clock::now();
  for (int round = 0; round < kScanRounds; ++round) {
    // Prepared afresh each time (our read takes its statement from the connection's cache).
    sqlite3_stmt* s = prepare(db, kScanSql);
    auto idx = index_id(1);
    sqlite3_bind_blob(s, 1, idx.bytes().data(), 16, SQLITE_STATIC);
    sqlite3_bind_int64(s, 2, read_ts);
    sqlite3_bind_blob(s, 3, start_key.data(), static_cast<int>(start_key.size()), SQLITE_STATIC);
    sqlite3_bind_blob(s, 4, end_key.data(), static_cast<int>(end_key.size()), SQLITE_STATIC);
    sqlite3_bind_int64(s, 5, kScanKeys);
    int rows = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
      sink += static_cast<size_t>(sqlite3_column_bytes(s, 0)) + sqlite3_column_int64(s, 1) +
              static_cast<size_t>(sqlite3_column_bytes(s, 2)) +
              static_cast<size_t>(sqlite3_column_bytes(s, 3)) +
              static_cast<size_t>(sqlite3_column_bytes(s, 4)) + sqlite3_column_int64(s, 5);
      const unsigned char* text = sqlite3_column_text(s, 4);
      sink += text != nullptr ? text[0] : 0;
      ++rows;
    }
    sqlite3_finalize(s);
    if (rows != kScanKeys) {
      std::fprintf(stderr, "peer scan read %d rows\n", rows);
      std::exit(1);
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  sqlite3_close(db);
  if (sink == 0) std::fprintf(stderr, " ");
  return kScanRounds / secs;
}

Future<double> our_scans(std::shared_ptr<SqlitePersistence> p, cp::Timestamp read_ts) {
  auto noop = std::make_shared<cp::NoopRetentionValidator>();
  namespace iv = quorva::common::interval;
  auto start = Clock::now();
  for (int round = 0; round < kScanRounds; ++round) {
    iv::Interval interval(iv::StartIncluded(iv::BinaryKey(key(1, 0))),
                          iv::End::excluded(iv::BinaryKey(key(1, kScanKeys))));
    auto stream = p->index_scan(index_id(1), tablet(), read_ts, std::move(interval), cp::Order::Asc,
                                kScanKeys, noop);
    int rows = 0;
    while (auto item = co_await stream->next()) ++rows;
    if (rows != kScanKeys) {
      std::fprintf(stderr, "our scan read %d rows\n", rows);
      std::exit(1);
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  co_return kScanRounds / secs;
}

// Page starts, spread over the file so that consecutive reads touch different pages of it.
int page_start(int read, int n) { return (read * 7919) % (n - kPageSpan); }

// The peer's page: kScanSql with a limit of ten, prepared once and bound afresh for each page.
// Seconds per page.
double peer_pages(const std::string& path, int64_t read_ts, int n) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr),
        db, "open");
  sqlite3_stmt* s = prepare(db, kScanSql);
  auto idx = index_id(1);
  std::string copied;
  auto start = Clock::now();
  for (int read = 0; read < kPageReads; ++read) {
    const int from = page_start(read, n);
    auto start_key = key(1, from), end_key = key(1, from + kPageSpan);
    sqlite3_bind_blob(s, 1, idx.bytes().data(), 16, SQLITE_STATIC);
    sqlite3_bind_int64(s, 2, read_ts);
    sqlite3_bind_blob(s, 3, start_key.data(), static_cast<int>(start_key.size()), SQLITE_STATIC);
    sqlite3_bind_blob(s, 4, end_key.data(), static_cast<int>(end_key.size()), SQLITE_STATIC);
    sqlite3_bind_int64(s, 5, kPageRows);
    int rows = 0;
    copied.clear();
    while (sqlite3_step(s) == SQLITE_ROW) {
      copied.append(static_cast<const char*>(sqlite3_column_blob(s, 0)),
                    static_cast<size_t>(sqlite3_column_bytes(s, 0)));
      copied.append(reinterpret_cast<const char*>(sqlite3_column_text(s, 4)),
                    static_cast<size_t>(sqlite3_column_bytes(s, 4)));
      copied.append(static_cast<const char*>(sqlite3_column_blob(s, 2)),
                    static_cast<size_t>(sqlite3_column_bytes(s, 2)));
      copied.append(static_cast<const char*>(sqlite3_column_blob(s, 3)),
                    static_cast<size_t>(sqlite3_column_bytes(s, 3)));
      copied.push_back(static_cast<char>(sqlite3_column_int64(s, 1) + sqlite3_column_int64(s, 5)));
      ++rows;
    }
    sqlite3_reset(s);
    if (rows != kPageRows) {
      std::fprintf(stderr, "peer page read %d rows\n", rows);
      std::exit(1);
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  sqlite3_finalize(s);
  sqlite3_close(db);
  return secs / kPageReads;
}

// Our page: the first ten items of an index scan with a size hint of ten; the stream is dropped
// then, as a query that took ten documents drops it. Seconds per page.
Future<double> our_pages(std::shared_ptr<SqlitePersistence> p, cp::Timestamp read_ts, int n) {
  auto noop = std::make_shared<cp::NoopRetentionValidator>();
  namespace iv = quorva::common::interval;
  auto start = Clock::now();
  for (int read = 0; read < kPageReads; ++read) {
    const int from = page_start(read, n);
    iv::Interval interval(iv::StartIncluded(iv::BinaryKey(key(1, from))),
                          iv::End::excluded(iv::BinaryKey(key(1, from + kPageSpan))));
    auto stream = p->index_scan(index_id(1), tablet(), read_ts, std::move(interval), cp::Order::Asc,
                                kPageRows, noop);
    int rows = 0;
    while (rows < kPageRows) {
      if (!co_await stream->next()) break;
      ++rows;
    }
    if (rows != kPageRows) {
      std::fprintf(stderr, "our page read %d rows\n", rows);
      std::exit(1);
    }
  }
  co_return std::chrono::duration<double>(Clock::now() - start).count() / kPageReads;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  if (n < kScanKeys + 1) n = kScanKeys + 1;
  std::string dir;
  if (argc > 2) {
    dir = argv[2];
    std::filesystem::create_directories(dir);
  } else {
    std::string tmpl = "/var/tmp/quorva-sqlite-bench-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return 1;
    dir = tmpl;
  }
  auto commits = make_commits(n);
  auto exec = quorva::runtime::init_executor();
  auto rt = quorva::runtime::ProdRuntime::make(exec);

  std::string ours_path = dir + "/ours.sqlite3", peer_path = dir + "/peer.sqlite3";
  std::filesystem::remove(ours_path);
  std::filesystem::remove(peer_path);
  // Both files sit in one directory; the two sides take turns in blocks of 500 commits so that
  // changes in the disk's flush latency fall on both alike.
  auto p = rt->block_on("main", SqlitePersistence::open(ours_path, rt));
  double ours_secs = 0, peer_secs = 0;
  {
    PeerWriter peer(peer_path);
    constexpr size_t kBlock = 500;
    for (size_t from = 0; from < commits.size(); from += kBlock) {
      size_t to = std::min(commits.size(), from + kBlock);
      peer_secs += peer.write(commits, from, to);
      ours_secs += rt->block_on("main", our_writes(p, commits, from, to));
    }
  }
  double ours_w = static_cast<double>(n) / ours_secs, peer_w = static_cast<double>(n) / peer_secs;
  std::printf("write: ours %.0f commits/s, peer %.0f commits/s (%d commits)\n", ours_w, peer_w, n);

  auto read_ts = cp::Timestamp::from_u64(static_cast<uint64_t>(n));
  if (argc > 3 && std::string(argv[3]) == "pages") {
    quorva::sqlite::hold_timer::set_enabled(true);
    double secs = 0;
    for (int turn = 0; turn < 20; ++turn) secs += rt->block_on("main", our_pages(p, read_ts, n));
    std::printf("page: ours holds the connection %.1f us, %.1f us per whole read\n",
                median(quorva::sqlite::hold_timer::take_micros()), secs / 20 * 1e6);
    return 0;
  }
  // Both sides read the same file, warmed once each, then take turns.
  rt->block_on("main", our_scans(p, read_ts));
  peer_scans(ours_path, static_cast<int64_t>(read_ts.nanos()));
  double ours_scan_secs = 0, peer_scan_secs = 0;
  for (int turn = 0; turn < 4; ++turn) {
    peer_scan_secs += kScanRounds / peer_scans(ours_path, static_cast<int64_t>(read_ts.nanos()));
    ours_scan_secs += kScanRounds / rt->block_on("main", our_scans(p, read_ts));
  }
  double ours_s = 4 * kScanRounds / ours_scan_secs, peer_s = 4 * kScanRounds / peer_scan_secs;
  std::printf("scan: ours %.1f scans/s, peer %.1f scans/s (%d keys)\n", ours_s, peer_s, kScanKeys);

  // Pages: both sides warmed once, then four turns each; our holds are timed inside the store.
  rt->block_on("main", our_pages(p, read_ts, n));
  peer_pages(ours_path, static_cast<int64_t>(read_ts.nanos()), n);
  std::vector<double> peer_page_secs, our_page_secs, holds;
  for (int turn = 0; turn < 4; ++turn) {
    peer_page_secs.push_back(peer_pages(ours_path, static_cast<int64_t>(read_ts.nanos()), n));
    quorva::sqlite::hold_timer::set_enabled(true);
    our_page_secs.push_back(rt->block_on("main", our_pages(p, read_ts, n)));
    quorva::sqlite::hold_timer::set_enabled(false);
    std::vector<double> turn_holds = quorva::sqlite::hold_timer::take_micros();
    holds.insert(holds.end(), turn_holds.begin(), turn_holds.end());
  }
  std::sort(holds.begin(), holds.end());
  const double hold_us = median(holds);
  const double hold_p90 = holds.empty() ? 0 : holds[holds.size() * 9 / 10];
  const double peer_page_us = median(peer_page_secs) * 1e6;
  const double our_page_us = median(our_page_secs) * 1e6;
  std::printf(
      "page: ours holds the connection %.1f us (median of %zu pages, p90 %.1f us), %.1f us per "
      "whole read; peer %.1f us per page (%d rows)\n",
      hold_us, holds.size(), hold_p90, our_page_us, peer_page_us, kPageRows);

  p.reset();
  if (argc <= 2) std::filesystem::remove_all(dir);
  std::printf("sqlite write: ours %.0f, peer %.0f, ratio %.2f (commits/s, higher is better)\n",
              ours_w, peer_w, ours_w / peer_w);
  std::printf("sqlite scan: ours %.1f, peer %.1f, ratio %.2f (scans/s, higher is better)\n", ours_s,
              peer_s, ours_s / peer_s);
  std::printf(
      "sqlite page hold: ours %.1f us, peer %.1f us, ratio %.2f (connection time for a page of %d "
      "rows; peer / ours, higher is better)\n",
      hold_us, peer_page_us, peer_page_us / hold_us, kPageRows);
  return 0;
}
