// Commits through the whole database (transaction, committer, write batcher, SQLite persistence)
// against raw sqlite3 storing the same rows, on the same kind of file with the same (default)
// settings, the way our SQLite driver opens it (no PRAGMAs):
//
//   1 writer:   one task commits N transactions one after the other, each inserting one 1 KB
//               document into a table with 3 database indexes (by_id, by_creation_time, by_n:
//               3 index rows). Peer: N sqlite3 transactions of one document row and 3 index rows.
//   64 writers: 64 tasks commit such transactions concurrently. Peer: the same documents in
//               sqlite3 transactions of 64 documents (and their 192 index rows) each.
//
//   commit_compare [commits] [directory]   (defaults: 2000 for 1 writer, 64 x 100 for 64 writers;
//                                           a new directory under /var/tmp)
// With COMMIT_BENCH_TABLE_SUMMARIES=1 the database keeps its table summaries (counts, sizes and
// shapes, updated by every commit) from the start; without it they are never bootstrapped.
// Prints the figures of each side and, last, one comparison line per configuration.
#include <sqlite3.h>
#include <stdlib.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "common/bootstrap_model/index_metadata.h"
#include "common/document/pending_document.h"
#include "common/identity/identity.h"
#include "common/types/indexed_fields.h"
#include "database/bootstrap_model/index.h"
#include "database/bootstrap_model/table.h"
#include "database/database.h"
#include "runtime/prod.h"
#include "sqlite/schema.h"
#include "sqlite/sqlite_persistence.h"
#include "value/field_name.h"
#include "value/pending_value.h"

namespace {

namespace db = quorva::database;
namespace value = quorva::value;
using quorva::runtime::Future;
using Clock = std::chrono::steady_clock;

constexpr int kWriters = 64;
const std::string kText(960, 'q');  // with the other fields, a document of about 1 KB

value::QuorvaObject document(int64_t n) {
  value::FieldMap m;
  m.insert_or_assign(value::FieldName::from_str("n"), value::QuorvaValue::int64(n));
  m.insert_or_assign(value::FieldName::from_str("text"), value::QuorvaValue::string(kText));
  m.insert_or_assign(value::FieldName::from_str("ok"), value::QuorvaValue::boolean(true));
  return value::QuorvaObject::try_from(std::move(m));
}

// ---- Ours --------------------------------------------------------------------------------------

// The table `docs` with the index `by_n` on `n`, besides its two built-in indexes.
Future<void> create_docs_table(db::Database database) {
  db::Transaction tx = co_await database.begin_system();
  const auto ns = value::TableNamespace::global();
  const auto table = value::TableName::from_str("docs");
  co_await db::bootstrap_model::TableModel(tx).insert_table_metadata(ns, table);
  quorva::common::bootstrap_model::DeveloperIndexMetadata index{
      quorva::common::types::GenericIndexName<value::TableName>::create(table, "by_n"),
      db::bootstrap_model::enabled_database_index_config(
          quorva::common::types::IndexedFields({value::FieldPath::from_str("n")}))};
  co_await db::bootstrap_model::IndexModel(tx)._add_index(ns, std::move(index));
  const char* source = "create_docs_table";
  co_await database.commit_with_write_source(std::move(tx), source);
}

Future<void> commit_one(db::Database database, int64_t n) {
  db::Transaction tx = co_await database.begin_system();
  const value::TabletIdAndTableNumber tablet = tx.table_mapping()
                                                   .namespace_view(value::TableNamespace::global())
                                                   .id(value::TableName::from_str("docs"));
  value::ResolvedDocumentId id = tx.id_generator().generate_resolved(tablet);
  auto creation_time = tx.take_next_creation_time();
  value::PendingValue pending(value::QuorvaValue(document(n)));
  auto doc = quorva::common::document::PendingDocument::make(id, creation_time, std::move(pending));
  co_await tx.insert_pending_document(std::move(doc));
  const char* source = "bench_commit";
  co_await database.commit_with_write_source(std::move(tx), source);
}

Future<void> writer(db::Database database, int64_t first, int count) {
  for (int i = 0; i < count; ++i) co_await commit_one(database, first + i);
}

// `writers` tasks committing `per_writer` transactions each; the seconds they took.
Future<double> our_commits(std::shared_ptr<quorva::runtime::ProdRuntime> rt, db::Database database,
                           int64_t first, int writers, int per_writer) {
  auto start = Clock::now();
  std::vector<std::unique_ptr<quorva::runtime::SpawnHandle>> handles;
  for (int w = 0; w < writers; ++w) {
    handles.push_back(
        rt->spawn("bench_writer", writer(database, first + w * per_writer, per_writer)));
  }
  for (auto& h : handles) co_await h->join();
  co_return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- Peer --------------------------------------------------------------------------------------

void check(int rc, sqlite3* conn, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(conn));
    std::exit(1);
  }
}

sqlite3_stmt* prepare(sqlite3* conn, std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  check(sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &s, nullptr), conn,
        "prepare");
  return s;
}

void step_done(sqlite3* conn, sqlite3_stmt* s) {
  check(sqlite3_step(s), conn, "step");
  sqlite3_reset(s);
}

// One peer document: its row and its three index rows, serialised beforehand.
struct PeerDoc {
  std::array<uint8_t, 16> id{};
  std::array<uint8_t, 16> table{};
  std::string json;
  std::array<std::vector<uint8_t>, 3> keys;
  std::array<std::array<uint8_t, 16>, 3> index_ids{};
};

std::vector<PeerDoc> peer_docs(int64_t count) {
  std::mt19937_64 rng(42);
  std::vector<PeerDoc> out(static_cast<size_t>(count));
  std::array<uint8_t, 16> table{};
  table.fill(7);
  for (int64_t n = 0; n < count; ++n) {
    PeerDoc& d = out[static_cast<size_t>(n)];
    for (auto& b : d.id) b = static_cast<uint8_t>(rng());
    d.table = table;
    d.json =
        "{\"_creationTime\":1700000000000.0,\"_id\":\"j57c3q8w3dnm9x2k4v6r1ts8yb5fg0ha\",\"n\":" +
        std::to_string(n) + ",\"ok\":true,\"text\":\"" + kText + "\"}";
    for (int k = 0; k < 3; ++k) {
      d.index_ids[k].fill(static_cast<uint8_t>(0x20 + k));
      std::vector<uint8_t> key;
      if (k > 0) {
        for (int s = 7; s >= 0; --s) key.push_back(static_cast<uint8_t>(n >> (8 * s)));
      }
      key.insert(key.end(), d.id.begin(), d.id.end());
      d.keys[k] = std::move(key);
    }
  }
  return out;
}

class PeerWriter {
 public:
  explicit PeerWriter(const std::string& path) {
    check(
        sqlite3_open_v2(path.c_str(), &conn_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr),
        conn_, "open");
    sqlite3_extended_result_codes(conn_, 1);
    sqlite3_busy_timeout(conn_, 5000);
    namespace schema = quorva::sqlite::schema;
    for (const char* batch : {schema::kDocumentsBatch, schema::kIndexesBatch, schema::kGlobalsBatch,
                              schema::kDocumentsByTableTsBatch}) {
      check(sqlite3_exec(conn_, batch, nullptr, nullptr, nullptr), conn_, "schema");
    }
    begin_ = prepare(conn_, schema::kBegin);
    commit_ = prepare(conn_, schema::kCommit);
    ins_doc_ = prepare(conn_, schema::kInsertDocument);
    ins_idx_ = prepare(conn_, schema::kInsertIndex);
  }
  ~PeerWriter() {
    for (sqlite3_stmt* s : {begin_, commit_, ins_doc_, ins_idx_}) sqlite3_finalize(s);
    sqlite3_close(conn_);
  }

  // Documents [from, to) in transactions of `per_tx` documents; the seconds taken.
  double write(const std::vector<PeerDoc>& docs, size_t from, size_t to, size_t per_tx) {
    auto start = Clock::now();
    for (size_t i = from; i < to; i += per_tx) {
      step_done(conn_, begin_);
      for (size_t j = i; j < std::min(to, i + per_tx); ++j) {
        const PeerDoc& d = docs[j];
        const int64_t ts = ++ts_;
        sqlite3_bind_blob(ins_doc_, 1, d.id.data(), 16, SQLITE_STATIC);
        sqlite3_bind_int64(ins_doc_, 2, ts);
        sqlite3_bind_blob(ins_doc_, 3, d.table.data(), 16, SQLITE_STATIC);
        sqlite3_bind_text(ins_doc_, 4, d.json.data(), static_cast<int>(d.json.size()),
                          SQLITE_STATIC);
        sqlite3_bind_int64(ins_doc_, 5, 0);
        sqlite3_bind_null(ins_doc_, 6);
        step_done(conn_, ins_doc_);
        for (int k = 0; k < 3; ++k) {
          sqlite3_bind_blob(ins_idx_, 1, d.index_ids[k].data(), 16, SQLITE_STATIC);
          sqlite3_bind_int64(ins_idx_, 2, ts);
          sqlite3_bind_blob(ins_idx_, 3, d.keys[k].data(), static_cast<int>(d.keys[k].size()),
                            SQLITE_STATIC);
          sqlite3_bind_int64(ins_idx_, 4, 0);
          sqlite3_bind_blob(ins_idx_, 5, d.table.data(), 16, SQLITE_STATIC);
          sqlite3_bind_blob(ins_idx_, 6, d.id.data(), 16, SQLITE_STATIC);
          step_done(conn_, ins_idx_);
        }
      }
      step_done(conn_, commit_);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  sqlite3* conn_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* ins_doc_ = nullptr;
  sqlite3_stmt* ins_idx_ = nullptr;
  int64_t ts_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int single = argc > 1 ? std::max(64, std::atoi(argv[1])) : 2000;
  const int per_writer = std::max(1, single / 20);  // 64 writers: 64 x (commits / 20)
  const int concurrent = per_writer * kWriters;
  std::string dir;
  if (argc > 2) {
    dir = argv[2];
    std::filesystem::create_directories(dir);
  } else {
    std::string tmpl = "/var/tmp/quorva-commit-bench-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return 1;
    dir = tmpl;
  }
  // Only warnings and errors: the figures are the output.
  quorva::log::set_default_level(quorva::log::Level::warn);
  const std::string ours_path = dir + "/ours.sqlite3", peer_path = dir + "/peer.sqlite3";
  std::filesystem::remove(ours_path);
  std::filesystem::remove(peer_path);

  auto exec = quorva::runtime::init_executor();
  auto rt = quorva::runtime::ProdRuntime::make(exec);
  auto store = rt->block_on("main", quorva::sqlite::SqlitePersistence::open(ours_path, rt));
  std::optional<db::Database> database;
  database.emplace(rt->block_on("main", db::Database::load(store, rt, db::DatabaseOptions{})));
  const char* summaries = std::getenv("COMMIT_BENCH_TABLE_SUMMARIES");
  const bool with_summaries = summaries != nullptr && std::string(summaries) == "1";
  if (with_summaries) rt->block_on("main", database->finish_table_summary_bootstrap());
  rt->block_on("main", create_docs_table(*database));

  const std::vector<PeerDoc> docs = peer_docs(single + concurrent);
  double ours_1 = 0, peer_1 = 0, ours_64 = 0, peer_64 = 0;
  {
    PeerWriter peer(peer_path);
    // The sides take turns in blocks so that changes in the disk's flush latency fall on both.
    constexpr int kBlocks = 4;
    int64_t next = 0;
    for (int b = 0; b < kBlocks; ++b) {
      const int from = single * b / kBlocks, to = single * (b + 1) / kBlocks;
      peer_1 += peer.write(docs, static_cast<size_t>(from), static_cast<size_t>(to), 1);
      ours_1 += rt->block_on("main", our_commits(rt, *database, next, 1, to - from));
      next += to - from;
    }
    for (int b = 0; b < kBlocks; ++b) {
      const int from = per_writer * b / kBlocks, to = per_writer * (b + 1) / kBlocks;
      if (to == from) continue;
      const size_t first = static_cast<size_t>(single + from * kWriters);
      const size_t last = static_cast<size_t>(single + to * kWriters);
      peer_64 += peer.write(docs, first, last, kWriters);
      ours_64 += rt->block_on("main", our_commits(rt, *database, next, kWriters, to - from));
      next += static_cast<int64_t>(to - from) * kWriters;
    }
  }
  rt->block_on("main", database->shutdown());
  database.reset();
  store.reset();
  exec->shutdown();

  const double o1 = single / ours_1, p1 = single / peer_1;
  const double o64 = concurrent / ours_64, p64 = concurrent / peer_64;
  std::printf("1 writer: ours %.0f commits/s, peer %.0f commits/s (%d commits)\n", o1, p1, single);
  std::printf(
      "64 writers: ours %.0f commits/s, peer %.0f documents/s in 64-row transactions "
      "(%d commits)\n",
      o64, p64, concurrent);
  if (argc <= 2) std::filesystem::remove_all(dir);
  if (with_summaries) std::printf("(table summaries kept)\n");
  std::printf("commit 1 writer: ours %.0f, peer %.0f, ratio %.2f (commits/s, higher is better)\n",
              o1, p1, o1 / p1);
  std::printf("commit 64 writers: ours %.0f, peer %.0f, ratio %.2f (commits/s, higher is better)\n",
              o64, p64, o64 / p64);
  return 0;
}
