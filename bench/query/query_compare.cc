// A filtered index range query through the query engine against raw sqlite3 doing the same read:
//
//   ours: in a fresh transaction of a `Database` on a SQLite file, the query
//         `docs.by_n` with 5000 <= n < 15000, filtered by `b == 1`, run to its end with
//         `ResolvedQuery::next` (the default page size): 10,000 index rows read, 5,000 documents
//         returned. A second configuration passes the largest prefetch hint (pages of 1,024 rows).
//   peer: raw sqlite3 on the same file steps the statement our SQLite store runs for an index
//         range (newest revision of each key at the read timestamp, joined with its document) over
//         the same key range in one go, decodes each document's JSON into a value with the same
//         decoder and applies the same filter.
//
//   query_compare [documents] [directory]   (defaults: 20000, a new directory under /var/tmp)
// Prints the figures of each side and, last, the comparison line.
#include <sqlite3.h>
#include <stdlib.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "common/bootstrap_model/index_metadata.h"
#include "common/document/pending_document.h"
#include "common/query/query.h"
#include "common/types/indexed_fields.h"
#include "database/bootstrap_model/index.h"
#include "database/bootstrap_model/table.h"
#include "database/database.h"
#include "database/query/mod.h"
#include "runtime/prod.h"
#include "sqlite/sqlite_persistence.h"
#include "value/field_name.h"
#include "value/pending_value.h"
#include "value/sorting.h"
#include "value/value_json.h"

namespace {

namespace db = quorva::database;
namespace value = quorva::value;
namespace cq = quorva::common::query;
using quorva::runtime::Future;
using Clock = std::chrono::steady_clock;

constexpr int64_t kRangeRows = 10000;
constexpr int kRounds = 10;  // per turn; the sides take 4 turns each
constexpr int kPerCommit = 1000;
const std::string kText(200, 't');

value::QuorvaObject document(int64_t n) {
  value::FieldMap m;
  m.insert_or_assign(value::FieldName::from_str("n"), value::QuorvaValue::int64(n));
  m.insert_or_assign(value::FieldName::from_str("b"), value::QuorvaValue::int64(n % 2));
  m.insert_or_assign(value::FieldName::from_str("name"),
                     value::QuorvaValue::string("user-" + std::to_string(n)));
  m.insert_or_assign(value::FieldName::from_str("text"), value::QuorvaValue::string(kText));
  return value::QuorvaObject::try_from(std::move(m));
}

bool passes(const value::QuorvaValue& doc) {
  const value::QuorvaObject* o = doc.as_object();
  const value::QuorvaValue* b = o != nullptr ? o->get("b") : nullptr;
  return b != nullptr && b->as_int64() == 1;
}

// ---- Setup -------------------------------------------------------------------------------------

value::TableName docs_table() { return value::TableName::from_str("docs"); }

Future<void> create_docs_table(db::Database database) {
  db::Transaction tx = co_await database.begin_system();
  const auto ns = value::TableNamespace::global();
  co_await db::bootstrap_model::TableModel(tx).insert_table_metadata(ns, docs_table());
  quorva::common::bootstrap_model::DeveloperIndexMetadata index{
      quorva::common::types::IndexName::create(docs_table(), "by_n"),
      db::bootstrap_model::enabled_database_index_config(
          quorva::common::types::IndexedFields({value::FieldPath::from_str("n")}))};
  co_await db::bootstrap_model::IndexModel(tx)._add_index(ns, std::move(index));
  const char* source = "create_docs_table";
  co_await database.commit_with_write_source(std::move(tx), source);
}

Future<void> insert_docs(db::Database database, int64_t from, int64_t to) {
  db::Transaction tx = co_await database.begin_system();
  const value::TabletIdAndTableNumber tablet =
      tx.table_mapping().namespace_view(value::TableNamespace::global()).id(docs_table());
  for (int64_t n = from; n < to; ++n) {
    value::ResolvedDocumentId id = tx.id_generator().generate_resolved(tablet);
    auto creation_time = tx.take_next_creation_time();
    value::PendingValue pending(value::QuorvaValue(document(n)));
    co_await tx.insert_pending_document(
        quorva::common::document::PendingDocument::make(id, creation_time, std::move(pending)));
  }
  const char* source = "insert_docs";
  co_await database.commit_with_write_source(std::move(tx), source);
}

// What the peer needs to read the same rows: the index id, the read timestamp and the key range.
struct PeerRange {
  std::array<uint8_t, 16> index_id{};
  int64_t read_ts = 0;
  std::vector<uint8_t> start, end;
};

std::vector<uint8_t> key_prefix(int64_t n) {
  std::vector<std::optional<value::QuorvaValue>> values;
  values.emplace_back(value::QuorvaValue::int64(n));
  value::SortKeyBuffer key = value::values_to_bytes(values);
  return std::vector<uint8_t>(key.begin(), key.end());
}

Future<PeerRange> peer_range(db::Database database, int64_t lo, int64_t hi) {
  db::Transaction tx = co_await database.begin_system();
  const value::TabletIdAndTableNumber tablet =
      tx.table_mapping().namespace_view(value::TableNamespace::global()).id(docs_table());
  const auto* index = tx.index().index_registry().get_enabled(
      quorva::common::types::TabletIndexName::create(tablet.tablet_id, "by_n"));
  if (index == nullptr) throw quorva::errors::Error("docs.by_n is not enabled");
  PeerRange r;
  r.index_id = index->id().bytes();
  r.read_ts = static_cast<int64_t>(tx.begin_timestamp().ts().nanos());
  r.start = key_prefix(lo);
  r.end = key_prefix(hi);
  co_return r;
}

// ---- Ours --------------------------------------------------------------------------------------

cq::Query the_query(int64_t lo, int64_t hi) {
  std::vector<cq::IndexRangeExpression> bounds;
  const auto n = value::FieldPath::from_str("n");
  bounds.push_back(cq::IndexRangeExpression::gte(n, value::QuorvaValue::int64(lo)));
  bounds.push_back(cq::IndexRangeExpression::lt(n, value::QuorvaValue::int64(hi)));
  return cq::Query::index_range(cq::IndexRange{
                                    quorva::common::types::IndexName::create(docs_table(), "by_n"),
                                    std::move(bounds), cq::Order::Asc})
      .filter(cq::Expression::eq(
          cq::Expression::field(value::FieldPath::from_str("b")),
          cq::Expression::literal(quorva::common::types::MaybeValue(value::QuorvaValue::int64(1)))));
}

// One run of the query in a fresh transaction; the documents it returned.
Future<int64_t> our_query(db::Database database, const cq::Query& query,
                          std::optional<uint64_t> prefetch) {
  db::Transaction tx = co_await database.begin_system();
  db::query::ResolvedQuery q = db::query::ResolvedQuery::new_bounded(
      tx, value::TableNamespace::global(), query, db::query::QueryPaging::unpaged(), std::nullopt,
      db::query::TableFilter::ExcludePrivateSystemTables);
  int64_t count = 0;
  for (;;) {
    std::optional<quorva::common::document::ResolvedDocument> doc =
        co_await q.next(tx, prefetch);
    if (!doc.has_value()) break;
    if (!passes(doc->value())) throw quorva::errors::Error("a document failed the filter");
    ++count;
  }
  co_return count;
}

Future<double> our_rounds(db::Database database, cq::Query query, int rounds,
                          std::optional<uint64_t> prefetch) {
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    int64_t count = co_await our_query(database, query, prefetch);
    if (count != kRangeRows / 2) {
      std::fprintf(stderr, "our query returned %lld documents\n", static_cast<long long>(count));
      std::exit(1);
    }
  }
  co_return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- Peer --------------------------------------------------------------------------------------

void check(int rc, sqlite3* conn, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(conn));
    std::exit(1);
  }
}

// The statement our store runs for an index range with both bounds and no cursor yet.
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

class PeerReader {
 public:
  explicit PeerReader(const std::string& path) {
    check(sqlite3_open_v2(path.c_str(), &conn_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                          nullptr),
          conn_, "open");
    sqlite3_busy_timeout(conn_, 5000);
  }
  ~PeerReader() { sqlite3_close(conn_); }

  // One run: every row of the range decoded, the filter applied; the documents that passed.
  int64_t run(const PeerRange& r) {
    sqlite3_stmt* s = nullptr;
    check(sqlite3_prepare_v2(conn_, kScanSql, -1, &s, nullptr), conn_, "prepare");
    sqlite3_bind_blob(s, 1, r.index_id.data(), 16, SQLITE_STATIC);
    sqlite3_bind_int64(s, 2, r.read_ts);
    sqlite3_bind_blob(s, 3, r.start.data(), static_cast<int>(r.start.size()), SQLITE_STATIC);
    sqlite3_bind_blob(s, 4, r.end.data(), static_cast<int>(r.end.size()), SQLITE_STATIC);
    sqlite3_bind_int64(s, 5, kRangeRows + 1);
    int64_t rows = 0, passed = 0;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 4));
      const int len = sqlite3_column_bytes(s, 4);
      if (text == nullptr) {
        std::fprintf(stderr, "peer: index row without a document\n");
        std::exit(1);
      }
      value::QuorvaValue doc = value::json_deserialize(std::string_view(text, len));
      if (passes(doc)) ++passed;
      ++rows;
    }
    check(rc, conn_, "step");
    sqlite3_finalize(s);
    if (rows != kRangeRows) {
      std::fprintf(stderr, "peer read %lld rows\n", static_cast<long long>(rows));
      std::exit(1);
    }
    return passed;
  }

  double rounds(const PeerRange& r, int n) {
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      if (run(r) != kRangeRows / 2) {
        std::fprintf(stderr, "peer query returned a wrong count\n");
        std::exit(1);
      }
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  sqlite3* conn_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  const int64_t documents = std::max<int64_t>(argc > 1 ? std::atoll(argv[1]) : 20000, kRangeRows);
  const int64_t lo = (documents - kRangeRows) / 2, hi = lo + kRangeRows;
  std::string dir;
  if (argc > 2) {
    dir = argv[2];
    std::filesystem::create_directories(dir);
  } else {
    std::string tmpl = "/var/tmp/quorva-query-bench-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return 1;
    dir = tmpl;
  }
  // Only warnings and errors: the figures are the output.
  quorva::log::set_default_level(quorva::log::Level::warn);
  const std::string path = dir + "/ours.sqlite3";
  std::filesystem::remove(path);

  auto exec = quorva::runtime::init_executor();
  auto rt = quorva::runtime::ProdRuntime::make(exec);
  auto store = rt->block_on("main", quorva::sqlite::SqlitePersistence::open(path, rt));
  std::optional<db::Database> database;
  database.emplace(rt->block_on("main", db::Database::load(store, rt, db::DatabaseOptions{})));
  rt->block_on("main", create_docs_table(*database));
  for (int64_t from = 0; from < documents; from += kPerCommit) {
    rt->block_on("main", insert_docs(*database, from, std::min(documents, from + kPerCommit)));
  }
  const PeerRange range = rt->block_on("main", peer_range(*database, lo, hi));
  const cq::Query query = the_query(lo, hi);

  // Seconds of each side per configuration: the default page size, then 1,024-row pages.
  const std::optional<uint64_t> prefetch[2] = {std::nullopt, 1024};
  double ours_secs[2] = {0, 0}, peer_secs[2] = {0, 0};
  {
    PeerReader peer(path);
    // Both sides warm up once, then take turns.
    rt->block_on("main", our_rounds(*database, query, 1, std::nullopt));
    peer.rounds(range, 1);
    for (int turn = 0; turn < 4; ++turn) {
      for (int c = 0; c < 2; ++c) {
        peer_secs[c] += peer.rounds(range, kRounds);
        ours_secs[c] += rt->block_on("main", our_rounds(*database, query, kRounds, prefetch[c]));
      }
    }
  }
  rt->block_on("main", database->shutdown());
  database.reset();
  store.reset();
  exec->shutdown();
  if (argc <= 2) std::filesystem::remove_all(dir);

  double ours[2], peer[2];
  for (int c = 0; c < 2; ++c) {
    ours[c] = 4 * kRounds / ours_secs[c];
    peer[c] = 4 * kRounds / peer_secs[c];
  }
  std::printf("query: ours %.1f queries/s (%.2f ms) with the default page size, %.1f queries/s "
              "(%.2f ms) with 1,024-row pages; peer %.1f queries/s (%.2f ms); %lld index rows, "
              "%lld documents returned\n",
              ours[0], 1000 / ours[0], ours[1], 1000 / ours[1], peer[0], 1000 / peer[0],
              static_cast<long long>(kRangeRows), static_cast<long long>(kRangeRows / 2));
  std::printf("query 1024-row pages: ours %.1f, peer %.1f, ratio %.2f (queries/s, higher is "
              "better)\n",
              ours[1], peer[1], ours[1] / peer[1]);
  std::printf("query: ours %.1f, peer %.1f, ratio %.2f (queries/s, higher is better)\n", ours[0],
              peer[0], ours[0] / peer[0]);
  return 0;
}
