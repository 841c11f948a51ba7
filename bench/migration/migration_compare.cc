// Migration 119 through the whole database, on SQLite opened as our driver opens it: N cron jobs of
// the layout before version 119 in 10 namespaces (the root and nine components), none with a
// next-run row; `perform_migration(119)` from its start to its commit, in rows per second.
//   vs sqlite:  raw sqlite3 on a file of its own holding the same row JSON: one transaction, a
//               prepared scan of the jobs, each row parsed with our JSON reader, a point SELECT
//               on an indexed `cron_job_id`, a prepared INSERT of the next-run JSON.
//   vs inserts: our database inserting the same N next-run objects in one transaction through
//               `SystemMetadataModel::insert`, then committing.
// Also printed: the whole run of the migration worker from version 116 to 129 over such a store.
//
//   migration_compare [jobs] [directory]   (defaults: 10000; a new directory under /var/tmp)
#include <sqlite3.h>
#include <stdlib.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/log/log.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/database.h"
#include "database/system_query/system_query.h"
#include "migrations_model/database_globals.h"
#include "migrations_model/migr_119/cron_jobs/cron_jobs.h"
#include "migrations_model/migrations.h"
#include "model/cron_jobs/cron_jobs.h"
#include "model/initialize.h"
#include "model/migrations/migration_worker.h"
#include "model/system_tables.h"
#include "runtime/prod.h"
#include "sqlite/sqlite_persistence.h"
#include "value/value_json.h"

namespace {

namespace db = quorva::database;
namespace value = quorva::value;
namespace mm = quorva::migrations_model;
using quorva::runtime::Future;
using Clock = std::chrono::steady_clock;

constexpr int kNamespaces = 10;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

value::TableNamespace namespace_at(int i) {
  if (i == 0) return value::TableNamespace::global();
  std::array<uint8_t, 16> id{};
  id[0] = 0x51;
  id[15] = static_cast<uint8_t>(i);
  return value::TableNamespace::by_component(
      quorva::common::components::ComponentId::child(10001, id));
}

std::string job_json(int n) {
  return R"({"name": "job)" + std::to_string(n) +
         R"(", "cronSpec": {"udfPath": "crons:run", "udfArgs": null, "cronSchedule": {"type": "interval", "seconds": {"$integer": "EA4AAAAAAAA="}}}, "state": {"type": "pending"}, "prevTs": null, "nextTs": {"$integer": "AAAAAAAAAAA="}})";
}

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

// The system tables, the cron tables in every namespace, and `jobs` old-layout jobs spread over
// them; returns each job's id text.
Future<std::vector<std::pair<int, std::string>>> populate(db::Database database, int jobs) {
  co_await quorva::model::initialize_application_system_tables(database);
  {
    db::Transaction tx = co_await database.begin_system();
    for (int i = 1; i < kNamespaces; ++i) {
      for (const db::ErasedSystemTablePtr& table :
           {db::erased_system_table<quorva::model::cron_jobs::CronJobsTable>(),
            db::erased_system_table<quorva::model::cron_jobs::CronNextRunTable>()}) {
        (void)co_await quorva::model::initialize_application_system_table(
            tx, *table, namespace_at(i), quorva::model::DEFAULT_TABLE_NUMBERS());
      }
    }
    (void)co_await database.commit_with_write_source(std::move(tx), "bench_tables");
  }
  std::vector<std::pair<int, std::string>> ids;
  for (int start = 0; start < jobs; start += 1000) {
    db::Transaction tx = co_await database.begin_system();
    for (int n = start; n < std::min(jobs, start + 1000); ++n) {
      int ns = n % kNamespaces;
      auto id = co_await db::bootstrap_model::SystemMetadataModel(tx, namespace_at(ns))
                    .insert(value::TableName::from_str("_cron_jobs"),
                            value::json_deserialize(job_json(n)).into_object());
      ids.emplace_back(ns, id.developer_id.encode());
    }
    (void)co_await database.commit_with_write_source(std::move(tx), "bench_jobs");
  }
  co_return ids;
}

// `_backend_state` read as plain objects, whatever their layout.
struct Raw {
  struct Metadata {
    value::QuorvaObject object;
    using Serialized = value::QuorvaObject;
    static Metadata from_serialized(value::QuorvaObject o) { return {std::move(o)}; }
  };
  static value::TableName table_name() { return value::TableName::from_str("_backend_state"); }
  static std::vector<db::SystemIndex<Raw>> indexes() { return {}; }
};

Future<void> set_old_version(db::Database database) {
  db::Transaction tx = co_await database.begin_system();
  mm::DatabaseGlobalsModel globals(tx);
  auto row = co_await globals.database_globals();
  co_await globals.replace_database_globals(std::move(row).map([](mm::DatabaseGlobals g) {
    g.version = 116;
    return g;
  }));
  // The backend state as the older layout held it.
  auto state = co_await db::query_system(tx, value::TableNamespace::global(),
                                         db::SystemIndex<Raw>::by_id())
                   .unique();
  (void)co_await db::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
      .replace((*state)->id(), value::json_deserialize(R"({"state": "running"})").into_object());
  (void)co_await database.commit_with_write_source(std::move(tx), "bench_version");
}

Future<void> insert_next_runs(db::Database database,
                              const std::vector<std::pair<int, std::string>>& ids) {
  db::Transaction tx = co_await database.begin_system();
  for (const auto& [ns, id] : ids) {
    mm::migr_119::cron_jobs::CronNextRun run{value::DeveloperDocumentId::from_str(id),
                                             mm::migr_119::cron_jobs::CronJobState::pending(),
                                             std::nullopt,
                                             quorva::sync_types::Timestamp::from_u64(0)};
    (void)co_await db::bootstrap_model::SystemMetadataModel(tx, namespace_at(ns))
        .insert(value::TableName::from_str("_cron_next_run"), run.to_object());
  }
  (void)co_await database.commit_with_write_source(std::move(tx), "bench_inserts");
}

// ---- raw sqlite3

void check(int rc, sqlite3* conn, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(conn));
    std::exit(1);
  }
}
sqlite3_stmt* prepare(sqlite3* conn, const char* sql) {
  sqlite3_stmt* s = nullptr;
  check(sqlite3_prepare_v2(conn, sql, -1, &s, nullptr), conn, "prepare");
  return s;
}

double peer(const std::string& path, const std::vector<std::pair<int, std::string>>& ids) {
  std::filesystem::remove(path);
  sqlite3* conn = nullptr;
  check(sqlite3_open_v2(path.c_str(), &conn,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr),
        conn, "open");
  check(sqlite3_exec(conn,
                     "CREATE TABLE jobs (id TEXT PRIMARY KEY, ns INTEGER, json TEXT);"
                     "CREATE TABLE next_run (id INTEGER PRIMARY KEY, ns INTEGER, cron_job_id TEXT,"
                     " json TEXT);"
                     "CREATE INDEX next_run_by_job ON next_run (ns, cron_job_id);",
                     nullptr, nullptr, nullptr),
        conn, "schema");
  sqlite3_exec(conn, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = prepare(conn, "INSERT INTO jobs VALUES (?, ?, ?)");
  for (size_t n = 0; n < ids.size(); ++n) {
    std::string json = job_json(static_cast<int>(n));
    sqlite3_bind_text(ins, 1, ids[n].second.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(ins, 2, ids[n].first);
    sqlite3_bind_text(ins, 3, json.c_str(), -1, SQLITE_TRANSIENT);
    check(sqlite3_step(ins), conn, "insert job");
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(conn, "COMMIT", nullptr, nullptr, nullptr);

  const auto start = Clock::now();
  sqlite3_exec(conn, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* scan = prepare(conn, "SELECT id, ns, json FROM jobs ORDER BY ns, id");
  sqlite3_stmt* lookup = prepare(conn, "SELECT id FROM next_run WHERE ns = ? AND cron_job_id = ?");
  sqlite3_stmt* write = prepare(conn, "INSERT INTO next_run (ns, cron_job_id, json) VALUES (?, ?, ?)");
  size_t rows = 0;
  while (sqlite3_step(scan) == SQLITE_ROW) {
    std::string id(reinterpret_cast<const char*>(sqlite3_column_text(scan, 0)));
    int ns = sqlite3_column_int(scan, 1);
    std::string text(reinterpret_cast<const char*>(sqlite3_column_text(scan, 2)));
    quorva::json::Value job = quorva::json::parse(text);
    (void)job;
    sqlite3_bind_int(lookup, 1, ns);
    sqlite3_bind_text(lookup, 2, id.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(lookup) != SQLITE_ROW) {
      std::string next = R"({"cronJobId": ")" + id +
                         R"(", "state": {"type": "pending"}, "prevTs": null, "nextTs": 0})";
      sqlite3_bind_int(write, 1, ns);
      sqlite3_bind_text(write, 2, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(write, 3, next.c_str(), -1, SQLITE_TRANSIENT);
      check(sqlite3_step(write), conn, "insert next run");
      sqlite3_reset(write);
    }
    sqlite3_reset(lookup);
    ++rows;
  }
  sqlite3_exec(conn, "COMMIT", nullptr, nullptr, nullptr);
  const double secs = seconds_since(start);
  sqlite3_finalize(scan);
  sqlite3_finalize(lookup);
  sqlite3_finalize(write);
  sqlite3_close(conn);
  return static_cast<double>(rows) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  const int jobs = argc > 1 ? std::atoi(argv[1]) : 10000;
  std::string dir;
  if (argc > 2) {
    dir = argv[2];
    std::filesystem::create_directories(dir);
  } else {
    char tmpl[] = "/var/tmp/quorva-migration-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  quorva::log::set_default_level(quorva::log::Level::warn);
  auto exec = quorva::runtime::init_executor();
  auto rt = quorva::runtime::ProdRuntime::make(exec);

  // Ours: the step over a populated store.
  Ours ours = open_ours(rt, dir + "/ours.sqlite3");
  auto ids = ours.run(populate(*ours.database, jobs));
  auto start = Clock::now();
  ours.run(mm::MigrationExecutor(*ours.database, rt).perform_migration(119));
  const double step_secs = seconds_since(start);
  const double ours_rate = jobs / step_secs;
  std::printf("migration 119: %d jobs in %.3f s, %.0f rows/s\n", jobs, step_secs, ours_rate);
  ours.close();

  // Our inserts of the same next-run objects.
  Ours inserts = open_ours(rt, dir + "/inserts.sqlite3");
  auto insert_ids = inserts.run(populate(*inserts.database, jobs));
  start = Clock::now();
  inserts.run(insert_next_runs(*inserts.database, insert_ids));
  const double insert_rate = jobs / seconds_since(start);
  std::printf("inserts: %d next-run rows, %.0f rows/s\n", jobs, insert_rate);
  inserts.close();

  // The whole worker run from 116.
  Ours full = open_ours(rt, dir + "/full.sqlite3");
  (void)full.run(populate(*full.database, jobs));
  full.run(set_old_version(*full.database));
  start = Clock::now();
  full.run(quorva::model::migrations::MigrationWorker::go(
      quorva::model::migrations::MigrationWorker(rt, *full.database, nullptr, nullptr)));
  std::printf("migration 116 -> 129: %d jobs in %.3f s\n", jobs, seconds_since(start));
  full.close();

  const double peer_rate = peer(dir + "/peer.sqlite3", ids);
  std::printf("sqlite: %.0f rows/s\n", peer_rate);

  std::printf("migration 119 vs sqlite: ours %.0f, peer %.0f, ratio %.3f (rows/s, higher is better)\n",
              ours_rate, peer_rate, ours_rate / peer_rate);
  std::printf("migration 119 vs inserts: ours %.0f, peer %.0f, ratio %.3f (rows/s, higher is better)\n",
              ours_rate, insert_rate, ours_rate / insert_rate);
  return 0;
}
