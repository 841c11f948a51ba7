// The index backfill and document retention through the whole database, on SQLite opened as our
// driver opens it, against raw sqlite3 doing the same work on a page-for-page copy of the file:
//
//   backfill:  one new index on `n` over a table of N documents of about 200 bytes, from its
//              commit as `Backfilling` until the backfill worker has made it `Backfilled` (the
//              chunk rate raised so that the rate limiter never waits). Peer: the table read by
//              its `by_id` index in pages of 500 (the statement our driver runs for an index
//              range), each row's new key built from the document's `n` and its id's key, and the
//              same rows inserted in transactions of 1024. Rows per second.
//   retention: a table of N documents with three indexes, each document replaced once; one
//              document retention run deleting every superseded revision (the deletion rate
//              limit raised). Peer: the document log walked in timestamp order in chunks of
//              DOCUMENT_RETENTION_DELETE_CHUNK entries, each chunk's superseded revisions deleted
//              in one transaction by the statement our driver runs. Rows per second.
//
//   backfill_compare [documents] [directory]   (defaults: 100000; a new directory under /var/tmp)
// Prints the figures of each side and, last, one comparison line per workload.
#include <sqlite3.h>
#include <stdlib.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "common/bootstrap_model/index_config.h"
#include "common/bootstrap_model/index_metadata.h"
#include "common/document/pending_document.h"
#include "common/knobs/knobs.h"
#include "common/runtime/task_names.h"
#include "common/types/indexed_fields.h"
#include "database/bootstrap_model/index.h"
#include "database/bootstrap_model/table.h"
#include "database/database.h"
#include "database/database_index_workers/index_worker.h"
#include "database/retention/document_retention.h"
#include "database/retention/retention.h"
#include "runtime/prod.h"
#include "sqlite/schema.h"
#include "sqlite/sqlite_persistence.h"
#include "value/field_name.h"
#include "value/pending_value.h"
#include "value/sorting.h"

namespace {

namespace db = quorva::database;
namespace value = quorva::value;
namespace cbm = quorva::common::bootstrap_model;
using quorva::common::types::RepeatableTimestamp;
using quorva::runtime::Future;
using Clock = std::chrono::steady_clock;

const std::string kText(160, 'q');  // with the other fields, a document of about 200 bytes
const value::TableNamespace kGlobal = value::TableNamespace::global();

value::QuorvaObject document(int64_t n, bool ok) {
  value::FieldMap m;
  m.insert_or_assign(value::FieldName::from_str("n"),
                     value::QuorvaValue::float64(static_cast<double>(n)));
  m.insert_or_assign(value::FieldName::from_str("text"), value::QuorvaValue::string(kText));
  m.insert_or_assign(value::FieldName::from_str("ok"), value::QuorvaValue::boolean(ok));
  return value::QuorvaObject::try_from(std::move(m));
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- Ours --------------------------------------------------------------------------------------

struct Ours {
  std::shared_ptr<quorva::runtime::ProdRuntime> rt;
  quorva::common::persistence::PersistencePtr store;
  std::optional<db::Database> database;

  template <typename T>
  T run(Future<T> f) {
    return rt->block_on("main", std::move(f));
  }
  void close() {
    if (database.has_value()) run(database->shutdown());
    database.reset();
    store.reset();
  }
};

Ours open_ours(std::shared_ptr<quorva::runtime::ProdRuntime> rt, const std::string& path) {
  Ours out{rt, nullptr, std::nullopt};
  out.store = out.run(quorva::sqlite::SqlitePersistence::open(path, rt));
  out.database.emplace(out.run(db::Database::load(out.store, rt, db::DatabaseOptions{})));
  return out;
}

// The table, with the enabled index `by_n` on `n` when asked.
Future<void> create_table(db::Database database, std::string name, bool with_index) {
  db::Transaction tx = co_await database.begin_system();
  const auto table = value::TableName::from_str(name);
  co_await db::bootstrap_model::TableModel(tx).insert_table_metadata(kGlobal, table);
  if (with_index) {
    cbm::DeveloperIndexMetadata index{
        quorva::common::types::GenericIndexName<value::TableName>::create(table, "by_n"),
        db::bootstrap_model::enabled_database_index_config(
            quorva::common::types::IndexedFields({value::FieldPath::from_str("n")}))};
    co_await db::bootstrap_model::IndexModel(tx)._add_index(kGlobal, std::move(index));
  }
  const char* source = "bench_create_table";
  co_await database.commit_with_write_source(std::move(tx), source);
}

// Documents [from, to) of the table in one commit; their ids are appended to `ids`.
Future<void> insert_batch(db::Database database, std::string name, int64_t from, int64_t to,
                          std::vector<value::ResolvedDocumentId>* ids) {
  db::Transaction tx = co_await database.begin_system();
  const value::TabletIdAndTableNumber tablet =
      tx.table_mapping().namespace_view(kGlobal).id(value::TableName::from_str(name));
  for (int64_t n = from; n < to; ++n) {
    value::ResolvedDocumentId id = tx.id_generator().generate_resolved(tablet);
    auto creation_time = tx.take_next_creation_time();
    value::PendingValue pending(value::QuorvaValue(document(n, true)));
    auto doc =
        quorva::common::document::PendingDocument::make(id, creation_time, std::move(pending));
    ids->push_back(co_await tx.insert_pending_document(std::move(doc)));
  }
  const char* source = "bench_insert";
  co_await database.commit_with_write_source(std::move(tx), source);
}

// Replaces documents [from, to) of `ids` in one commit (a changed `ok`, the same `n`).
Future<void> replace_batch(db::Database database, const std::vector<value::ResolvedDocumentId>* ids,
                           size_t from, size_t to) {
  db::Transaction tx = co_await database.begin_system();
  for (size_t i = from; i < to; ++i) {
    co_await tx.replace_inner((*ids)[i], document(static_cast<int64_t>(i), false));
  }
  const char* source = "bench_replace";
  co_await database.commit_with_write_source(std::move(tx), source);
}

std::vector<value::ResolvedDocumentId> fill(Ours& ours, const std::string& table, int64_t count,
                                            bool with_index) {
  ours.run(create_table(*ours.database, table, with_index));
  std::vector<value::ResolvedDocumentId> ids;
  ids.reserve(static_cast<size_t>(count));
  for (int64_t from = 0; from < count; from += 1000) {
    ours.run(insert_batch(*ours.database, table, from, std::min(count, from + 1000), &ids));
  }
  return ids;
}

// A `Backfilling` index `by_n` on `n` of the table, added in one commit.
Future<value::ResolvedDocumentId> add_backfilling_index(db::Database database, std::string name) {
  db::Transaction tx = co_await database.begin_system();
  std::vector<value::FieldPath> paths{value::FieldPath::from_str("n")};
  cbm::DatabaseIndexBackfillState backfill{tx.begin_timestamp(), false, false};
  cbm::IndexConfig config{cbm::IndexConfig::Database{
      cbm::DatabaseIndexSpec{quorva::common::types::IndexedFields::try_from(std::move(paths))},
      cbm::DatabaseIndexState::backfilling(backfill), std::nullopt}};
  cbm::DeveloperIndexMetadata index{
      quorva::common::types::IndexName::create(value::TableName::from_str(name), "by_n"),
      std::move(config)};
  value::ResolvedDocumentId id =
      co_await db::bootstrap_model::IndexModel(tx).add_application_index(kGlobal, std::move(index));
  const char* source = "bench_add_index";
  co_await database.commit_with_write_source(std::move(tx), source);
  co_return id;
}

bool is_backfilled(const db::Database& database, const value::ResolvedDocumentId& id) {
  for (const auto& index : database.latest_snapshot().index_registry.all_indexes()) {
    if (index->id() != id) continue;
    const auto* config = std::get_if<cbm::IndexConfig::Database>(&index->value().config.v);
    return config != nullptr &&
           std::holds_alternative<cbm::DatabaseIndexState::Backfilled>(config->on_disk_state.v);
  }
  return false;
}

// Adds the index and waits until it is backfilled: the seconds that took, and the index's id.
Future<std::pair<double, std::array<uint8_t, 16>>> our_backfill(db::Database database,
                                                                std::string table) {
  const auto start = Clock::now();
  const value::ResolvedDocumentId id = co_await add_backfilling_index(database, table);
  while (!is_backfilled(database, id)) {
    co_await database.runtime()->wait(std::chrono::milliseconds(1));
  }
  co_return std::make_pair(seconds_since(start), id.developer_id.internal_id().bytes());
}

// One document retention run up to `bound`; the seconds it took.
Future<double> our_retention(quorva::common::persistence::PersistencePtr store,
                             quorva::runtime::RuntimePtr rt, RepeatableTimestamp bound) {
  const auto start = Clock::now();
  auto limiter = db::retention::new_document_deletion_limiter(rt);
  RepeatableTimestamp cursor = RepeatableTimestamp::min();
  const RepeatableTimestamp end = bound.pred();
  while (cursor.ts() < end.ts()) {
    auto [reached, items] = co_await db::retention::delete_documents(store, bound, cursor, limiter);
    (void)items;
    cursor = reached;
  }
  co_return seconds_since(start);
}

// ---- Peer --------------------------------------------------------------------------------------

void check(int rc, sqlite3* conn, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(conn));
    std::exit(1);
  }
}

sqlite3* open_raw(const std::string& path) {
  sqlite3* conn = nullptr;
  check(sqlite3_open_v2(path.c_str(), &conn,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr),
        conn, "open");
  sqlite3_extended_result_codes(conn, 1);
  sqlite3_busy_timeout(conn, 5000);
  return conn;
}

sqlite3_stmt* prepare(sqlite3* conn, std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  check(sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &s, nullptr), conn,
        "prepare");
  return s;
}

// Binds bytes as a blob, an empty one too (sqlite3 binds an empty buffer without data as NULL,
// which compares with nothing).
void bind_bytes(sqlite3_stmt* s, int at, const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) {
    sqlite3_bind_zeroblob(s, at, 0);
  } else {
    sqlite3_bind_blob(s, at, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  }
}

void step_done(sqlite3* conn, sqlite3_stmt* s) {
  check(sqlite3_step(s), conn, "step");
  sqlite3_reset(s);
}

// A page-for-page copy of a store (taken through sqlite3's backup, consistent while it is open).
void copy_store(const std::string& from, const std::string& to) {
  std::filesystem::remove(to);
  sqlite3* src = open_raw(from);
  sqlite3* dst = open_raw(to);
  sqlite3_backup* backup = sqlite3_backup_init(dst, "main", src, "main");
  if (backup == nullptr) check(SQLITE_ERROR, dst, "backup");
  check(sqlite3_backup_step(backup, -1), dst, "backup step");
  check(sqlite3_backup_finish(backup), dst, "backup finish");
  sqlite3_close(dst);
  sqlite3_close(src);
}

// The one number a query returns, with `blob` bound to its parameter when given.
int64_t count_rows(const std::string& path, const char* sql,
                   const std::array<uint8_t, 16>* blob = nullptr) {
  sqlite3* conn = open_raw(path);
  sqlite3_stmt* s = prepare(conn, sql);
  if (blob != nullptr) sqlite3_bind_blob(s, 1, blob->data(), 16, SQLITE_STATIC);
  check(sqlite3_step(s), conn, "count");
  const int64_t n = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  sqlite3_close(conn);
  return n;
}

// The `n` of a stored document's JSON.
double field_n(const unsigned char* json, int size) {
  const std::string_view text(reinterpret_cast<const char*>(json), static_cast<size_t>(size));
  const size_t at = text.find("\"n\":");
  if (at == std::string_view::npos) return 0;
  return std::strtod(text.data() + at + 4, nullptr);
}

// The index read of our driver, one page after `cursor`.
constexpr std::string_view kIndexPage =
    "SELECT B.key, B.ts, B.document_id, C.table_id, C.json_value, C.prev_ts\n"
    "FROM indexes B\n"
    "LEFT JOIN documents C\n"
    "ON B.ts = C.ts\n"
    "AND B.table_id = C.table_id\n"
    "AND B.document_id = C.id\n"
    "WHERE B.index_id = ?1 AND B.ts <= ?2 AND B.key > ?3\n"
    "AND B.deleted IS FALSE\n"
    "AND B.ts = (\n"
    "    SELECT MAX(X.ts) FROM indexes X\n"
    "    WHERE X.index_id = B.index_id AND X.key = B.key AND X.ts <= ?2\n"
    ")\n"
    "ORDER BY B.key ASC\n"
    "LIMIT 500\n";

struct PeerBackfill {
  int64_t rows = 0;
  double seconds = 0;
};

// Reads the table by its `by_id` index at `read_ts` and writes the rows of a new index on `n`.
PeerBackfill peer_backfill(const std::string& path, const std::array<uint8_t, 16>& by_id,
                           int64_t read_ts) {
  sqlite3* conn = open_raw(path);
  namespace schema = quorva::sqlite::schema;
  sqlite3_stmt* page = prepare(conn, kIndexPage);
  sqlite3_stmt* begin = prepare(conn, schema::kBegin);
  sqlite3_stmt* commit = prepare(conn, schema::kCommit);
  sqlite3_stmt* insert = prepare(conn, schema::kInsertIndex);
  std::array<uint8_t, 16> new_index{};
  std::mt19937_64 rng(7);
  for (auto& b : new_index) b = static_cast<uint8_t>(rng());

  struct Row {
    std::vector<uint8_t> key;
    std::vector<uint8_t> table_id;
    std::vector<uint8_t> document_id;
  };
  const auto start = Clock::now();
  std::vector<uint8_t> cursor;  // empty: before every key
  std::vector<Row> pending;
  PeerBackfill out;
  auto flush = [&] {
    step_done(conn, begin);
    for (const Row& r : pending) {
      sqlite3_bind_blob(insert, 1, new_index.data(), 16, SQLITE_STATIC);
      sqlite3_bind_int64(insert, 2, read_ts);
      sqlite3_bind_blob(insert, 3, r.key.data(), static_cast<int>(r.key.size()), SQLITE_STATIC);
      sqlite3_bind_int64(insert, 4, 0);
      sqlite3_bind_blob(insert, 5, r.table_id.data(), static_cast<int>(r.table_id.size()),
                        SQLITE_STATIC);
      sqlite3_bind_blob(insert, 6, r.document_id.data(), static_cast<int>(r.document_id.size()),
                        SQLITE_STATIC);
      step_done(conn, insert);
    }
    step_done(conn, commit);
    out.rows += static_cast<int64_t>(pending.size());
    pending.clear();
  };
  for (;;) {
    sqlite3_bind_blob(page, 1, by_id.data(), 16, SQLITE_STATIC);
    sqlite3_bind_int64(page, 2, read_ts);
    bind_bytes(page, 3, cursor);
    size_t got = 0;
    int rc;
    while ((rc = sqlite3_step(page)) == SQLITE_ROW) {
      ++got;
      const auto* key = static_cast<const uint8_t*>(sqlite3_column_blob(page, 0));
      const int key_size = sqlite3_column_bytes(page, 0);
      cursor.assign(key, key + key_size);
      if (sqlite3_column_type(page, 4) == SQLITE_NULL) continue;
      Row r;
      value::write_sort_key(value::QuorvaValue::float64(
                                field_n(sqlite3_column_text(page, 4), sqlite3_column_bytes(page, 4))),
                            r.key);
      r.key.insert(r.key.end(), key, key + key_size);  // the id's key ends every key
      const auto* table = static_cast<const uint8_t*>(sqlite3_column_blob(page, 3));
      r.table_id.assign(table, table + sqlite3_column_bytes(page, 3));
      const auto* doc = static_cast<const uint8_t*>(sqlite3_column_blob(page, 2));
      r.document_id.assign(doc, doc + sqlite3_column_bytes(page, 2));
      pending.push_back(std::move(r));
      if (pending.size() == 1024) flush();
    }
    check(rc, conn, "page");
    sqlite3_reset(page);
    if (got < 500) break;
  }
  if (!pending.empty()) flush();
  out.seconds = seconds_since(start);
  for (sqlite3_stmt* s : {page, begin, commit, insert}) sqlite3_finalize(s);
  sqlite3_close(conn);
  return out;
}

struct PeerRetention {
  int64_t deleted = 0;
  double seconds = 0;
};

// Walks the log below `bound` in chunks of `chunk` entries and deletes each chunk's superseded
// revisions (and tombstones) in one transaction.
PeerRetention peer_retention(const std::string& path, int64_t bound, size_t chunk) {
  sqlite3* conn = open_raw(path);
  namespace schema = quorva::sqlite::schema;
  sqlite3_stmt* page = prepare(conn,
                               "SELECT ts, table_id, id, deleted, prev_ts FROM documents\n"
                               "WHERE (ts, table_id, id) > (?1, ?2, ?3) AND ts < ?4\n"
                               "ORDER BY ts, table_id, id LIMIT ?5\n");
  sqlite3_stmt* begin = prepare(conn, schema::kBegin);
  sqlite3_stmt* commit = prepare(conn, schema::kCommit);
  sqlite3_stmt* del = prepare(conn, schema::kDeleteDocument);
  struct Target {
    std::vector<uint8_t> table_id, id;
    int64_t ts;
  };
  const auto start = Clock::now();
  PeerRetention out;
  int64_t last_ts = -1;
  std::vector<uint8_t> last_table, last_id;
  for (;;) {
    sqlite3_bind_int64(page, 1, last_ts);
    bind_bytes(page, 2, last_table);
    bind_bytes(page, 3, last_id);
    sqlite3_bind_int64(page, 4, bound);
    sqlite3_bind_int64(page, 5, static_cast<int64_t>(chunk));
    std::vector<Target> targets;
    size_t got = 0;
    int rc;
    while ((rc = sqlite3_step(page)) == SQLITE_ROW) {
      ++got;
      last_ts = sqlite3_column_int64(page, 0);
      const auto* table = static_cast<const uint8_t*>(sqlite3_column_blob(page, 1));
      last_table.assign(table, table + sqlite3_column_bytes(page, 1));
      const auto* id = static_cast<const uint8_t*>(sqlite3_column_blob(page, 2));
      last_id.assign(id, id + sqlite3_column_bytes(page, 2));
      if (sqlite3_column_type(page, 4) != SQLITE_NULL) {
        targets.push_back(Target{last_table, last_id, sqlite3_column_int64(page, 4)});
      }
      if (sqlite3_column_int64(page, 3) != 0) targets.push_back(Target{last_table, last_id, last_ts});
    }
    check(rc, conn, "page");
    sqlite3_reset(page);
    if (!targets.empty()) {
      step_done(conn, begin);
      for (const Target& t : targets) {
        sqlite3_bind_blob(del, 1, t.table_id.data(), static_cast<int>(t.table_id.size()),
                          SQLITE_STATIC);
        sqlite3_bind_blob(del, 2, t.id.data(), static_cast<int>(t.id.size()), SQLITE_STATIC);
        sqlite3_bind_int64(del, 3, t.ts);
        step_done(conn, del);
        out.deleted += sqlite3_changes(conn);
      }
      step_done(conn, commit);
    }
    if (got < chunk) break;
  }
  out.seconds = seconds_since(start);
  for (sqlite3_stmt* s : {page, begin, commit, del}) sqlite3_finalize(s);
  sqlite3_close(conn);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t count = argc > 1 ? std::max<int64_t>(1000, std::atoll(argv[1])) : 100000;
  std::string dir;
  if (argc > 2) {
    dir = argv[2];
    std::filesystem::create_directories(dir);
  } else {
    std::string tmpl = "/var/tmp/quorva-backfill-bench-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return 1;
    dir = tmpl;
  }
  // Neither side waits for its rate limiter (unless the caller set the knobs).
  setenv("INDEX_BACKFILL_CHUNK_RATE", "1000000", 0);
  setenv("DOCUMENT_RETENTION_RATE_LIMIT", "1000000000", 0);
  quorva::log::set_default_level(quorva::log::Level::warn);

  auto exec = quorva::runtime::init_executor();
  auto rt = quorva::runtime::ProdRuntime::make(exec);

  // Backfill.
  const std::string ours_backfill = dir + "/ours-backfill.sqlite3";
  const std::string peer_backfill_path = dir + "/peer-backfill.sqlite3";
  std::filesystem::remove(ours_backfill);
  double ours_backfill_s = 0;
  std::array<uint8_t, 16> new_index{};
  PeerBackfill peer_b;
  {
    Ours ours = open_ours(rt, ours_backfill);
    fill(ours, "docs", count, false);
    auto [ts, snapshot] = ours.database->latest_ts_and_snapshot();
    const value::TabletId tablet =
        snapshot.table_mapping().namespace_view(kGlobal).id(value::TableName::from_str("docs")).tablet_id;
    std::array<uint8_t, 16> by_id{};
    for (const auto& index : snapshot.index_registry.all_indexes()) {
      if (index->value().name.table() == tablet &&
          index->value().name.descriptor().as_str() == "by_id") {
        by_id = index->id().developer_id.internal_id().bytes();
      }
    }
    copy_store(ours_backfill, peer_backfill_path);
    auto worker = rt->spawn(quorva::runtime::task_names::kIndexWorker,
                            db::database_index_workers::IndexWorker::create(
                                rt, ours.store, ours.database->retention_manager(),
                                *ours.database, "quorva", nullptr));
    std::tie(ours_backfill_s, new_index) = ours.run(our_backfill(*ours.database, "docs"));
    worker->shutdown();
    try {
      ours.run(worker->join());
    } catch (const std::exception&) {
      // Stopped.
    }
    ours.close();
    peer_b = peer_backfill(peer_backfill_path, by_id, static_cast<int64_t>(ts.ts().nanos()));
  }
  const int64_t ours_rows =
      count_rows(ours_backfill, "SELECT COUNT(*) FROM indexes WHERE index_id = ?", &new_index);

  // Retention.
  const std::string ours_retention = dir + "/ours-retention.sqlite3";
  const std::string peer_retention_path = dir + "/peer-retention.sqlite3";
  std::filesystem::remove(ours_retention);
  double ours_retention_s = 0;
  PeerRetention peer_r;
  {
    Ours ours = open_ours(rt, ours_retention);
    std::vector<value::ResolvedDocumentId> ids = fill(ours, "items", count, true);
    for (size_t from = 0; from < ids.size(); from += 1000) {
      ours.run(replace_batch(*ours.database, &ids, from, std::min(ids.size(), from + 1000)));
    }
    const RepeatableTimestamp bound = ours.database->latest_ts_and_snapshot().first;
    copy_store(ours_retention, peer_retention_path);
    ours_retention_s = ours.run(our_retention(ours.store, rt, bound));
    ours.close();
    peer_r = peer_retention(peer_retention_path, static_cast<int64_t>(bound.ts().nanos()),
                            quorva::common::knobs::DOCUMENT_RETENTION_DELETE_CHUNK.get().get());
  }
  const int64_t ours_left = count_rows(ours_retention, "SELECT COUNT(*) FROM documents");
  const int64_t peer_left = count_rows(peer_retention_path, "SELECT COUNT(*) FROM documents");
  exec->shutdown();
  if (argc <= 2) std::filesystem::remove_all(dir);

  const double ob = static_cast<double>(count) / ours_backfill_s;
  const double pb = static_cast<double>(peer_b.rows) / peer_b.seconds;
  const double orr = static_cast<double>(peer_r.deleted) / ours_retention_s;
  const double pr = static_cast<double>(peer_r.deleted) / peer_r.seconds;
  std::printf("backfill: ours %lld rows in %.2f s, peer %lld rows in %.2f s\n",
              static_cast<long long>(ours_rows), ours_backfill_s,
              static_cast<long long>(peer_b.rows), peer_b.seconds);
  std::printf("retention: ours %.2f s (%lld documents rows left), peer %lld rows deleted in "
              "%.2f s (%lld left)\n",
              ours_retention_s, static_cast<long long>(ours_left),
              static_cast<long long>(peer_r.deleted), peer_r.seconds,
              static_cast<long long>(peer_left));
  if (ours_rows != peer_b.rows || ours_left != peer_left) {
    std::fprintf(stderr, "the two sides did not do the same work\n");
    return 1;
  }
  std::printf("retention: ours %.0f, peer %.0f, ratio %.2f (rows/s, higher is better)\n", orr, pr,
              orr / pr);
  std::printf("backfill: ours %.0f, peer %.0f, ratio %.2f (rows/s, higher is better)\n", ob, pb,
              ob / pb);
  return 0;
}
