// The physical floor of the connector exports on SQLite: the rows of the table with the most
// rows, read from the server's file (after the server stopped) with libsqlite3 alone, in pages of
// 1,024 with a keyset cursor, each row's `json_value` copied out.
//   streaming_export_peer <db.sqlite3> by_id          documents_by_table_and_id order
//   streaming_export_peer <db.sqlite3> by_ts <min ts>  the rows written after <min ts>, ts order
// Prints "rows <n> seconds <s> bytes <b>".
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(sqlite3* db, const char* what) {
  std::fprintf(stderr, "streaming_export_peer: %s: %s\n", what, db ? sqlite3_errmsg(db) : "");
  std::exit(1);
}

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) die(db, sql);
  return s;
}

std::vector<unsigned char> blob(sqlite3_stmt* s, int column) {
  const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(s, column));
  return std::vector<unsigned char>(p, p + sqlite3_column_bytes(s, column));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: streaming_export_peer <db.sqlite3> by_id | by_ts <min ts>\n");
    return 2;
  }
  const std::string mode = argv[2];
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) die(db, "open");

  // Not timed: which table.
  sqlite3_stmt* biggest = prepare(
      db, "SELECT table_id FROM documents GROUP BY table_id ORDER BY count(*) DESC LIMIT 1");
  if (sqlite3_step(biggest) != SQLITE_ROW) die(db, "no documents");
  const std::vector<unsigned char> table = blob(biggest, 0);
  sqlite3_finalize(biggest);

  const bool by_ts = mode == "by_ts";
  const int64_t min_ts = by_ts && argc > 3 ? std::strtoll(argv[3], nullptr, 10) : 0;
  sqlite3_stmt* first =
      by_ts
          ? prepare(
                db,
                "SELECT ts, id, json_value FROM documents INDEXED BY documents_by_table_ts_and_id "
                "WHERE table_id = ?1 AND ts > ?2 ORDER BY ts, id LIMIT 1024")
          : prepare(db,
                    "SELECT id, ts, json_value FROM documents INDEXED BY documents_by_table_and_id "
                    "WHERE table_id = ?1 ORDER BY id, ts LIMIT 1024");
  sqlite3_stmt* next =
      by_ts
          ? prepare(
                db,
                "SELECT ts, id, json_value FROM documents INDEXED BY documents_by_table_ts_and_id "
                "WHERE table_id = ?1 AND (ts, id) > (?2, ?3) ORDER BY ts, id LIMIT 1024")
          : prepare(db,
                    "SELECT id, ts, json_value FROM documents INDEXED BY documents_by_table_and_id "
                    "WHERE table_id = ?1 AND (id, ts) > (?2, ?3) ORDER BY id, ts LIMIT 1024");

  const auto start = std::chrono::steady_clock::now();
  uint64_t rows = 0;
  uint64_t bytes = 0;
  std::vector<std::string> page;
  std::vector<unsigned char> last_id;
  int64_t last_ts = min_ts;
  bool started = false;
  for (;;) {
    sqlite3_stmt* s = started ? next : first;
    sqlite3_reset(s);
    sqlite3_bind_blob(s, 1, table.data(), static_cast<int>(table.size()), SQLITE_STATIC);
    if (by_ts) {
      sqlite3_bind_int64(s, 2, last_ts);
      if (started)
        sqlite3_bind_blob(s, 3, last_id.data(), static_cast<int>(last_id.size()), SQLITE_STATIC);
    } else if (started) {
      sqlite3_bind_blob(s, 2, last_id.data(), static_cast<int>(last_id.size()), SQLITE_STATIC);
      sqlite3_bind_int64(s, 3, last_ts);
    }
    page.clear();
    int rc;
    std::vector<unsigned char> id;
    int64_t ts = 0;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      if (by_ts) {
        ts = sqlite3_column_int64(s, 0);
        id = blob(s, 1);
      } else {
        id = blob(s, 0);
        ts = sqlite3_column_int64(s, 1);
      }
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 2));
      page.emplace_back(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(s, 2)));
      bytes += page.back().size();
    }
    if (rc != SQLITE_DONE) die(db, "step");
    if (page.empty()) break;
    rows += page.size();
    last_id = std::move(id);
    last_ts = ts;
    started = true;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("rows %llu seconds %.6f bytes %llu\n", static_cast<unsigned long long>(rows), seconds,
              static_cast<unsigned long long>(bytes));
  sqlite3_finalize(first);
  sqlite3_finalize(next);
  sqlite3_close(db);
  return 0;
}
