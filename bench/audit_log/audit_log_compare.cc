// Audit log entries through `DeploymentAuditLogModel` against raw sqlite3 storing and reading
// the same rows, both on SQLite files opened as our driver opens them (no PRAGMAs).
//
//   insert: 20,000 events cycling six kinds (update_environment_variable, delete_documents with
//           20 ids, snapshot_import of three tables, request_export, build_indexes,
//           usage_limit_exceeded), written as an admin (member, token and app client), 50 events
//           per committed transaction. Peer: the same rows (action, metadata JSON made in the
//           timed loop, the five actor and request fields, creation time) in a table indexed on
//           the creation time and on (action, creation time), 50 rows per transaction.
//   list:   every entry of one action from time 0 by `list_events_from_time`, pages of 100, each
//           page in its own transaction. Peer: keyset pages `SELECT ... LIMIT 100` over the
//           (action, creation time) index, each row's metadata parsed by our JSON reader.
//
//   audit_log_compare [events] [directory]   (defaults: 20000; a new directory under /var/tmp)
// Prints the figures of each side and, last, one comparison line per measurement.
#include <sqlite3.h>
#include <stdlib.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/log/log.h"
#include "common/identity/identity.h"
#include "database/database.h"
#include "model/deployment_audit_log/events.h"
#include "model/initialize.h"
#include "runtime/prod.h"
#include "sqlite/sqlite_persistence.h"
#include "value/value_json.h"

namespace {

namespace db = quorva::database;
namespace value = quorva::value;
namespace dal = quorva::model::deployment_audit_log;
namespace ev = dal::audit_events;
using quorva::runtime::Future;
using Clock = std::chrono::steady_clock;

constexpr size_t kPerTransaction = 50;
constexpr uint64_t kPage = 100;

quorva::common::identity::Identity admin() {
  quorva::common::identity::AdminIdentity a;
  a.instance_name = "app";
  a.principal.who = quorva::common::identity::AdminIdentityPrincipal::Member{{42}};
  a.token_id = 9;
  a.app_client_id = "quorva-cli";
  return quorva::common::identity::Identity::InstanceAdmin{std::move(a)};
}

const dal::RequestMetadata kRequest{"127.0.0.1", "quorva-bench/1.0"};

std::vector<dal::DeploymentAuditLogEvent> make_events(size_t count) {
  using quorva::model::snapshot_imports::ImportFormat;
  using quorva::model::snapshot_imports::ImportMode;
  using quorva::model::snapshot_imports::ImportRequestor;
  quorva::model::usage_limits::UsageLimitConfig limit;
  limit.limit = 1000;
  ev::BuildIndexes build;
  build.added_indexes.push_back(dal::value_to_index_metadata(value::QuorvaValue(
      value::object_from_internal_json(quorva::json::parse(
          R"({"name":"messages.by_author","type":"database","fields":["author","sent"],"staged":false})")))));
  ev::SnapshotImport import;
  import.table_names[dal::ComponentPath::root()] = {value::TableName::from_str("messages"),
                                                    value::TableName::from_str("users")};
  import.table_names[dal::ComponentPath::from_str("chat")] = {value::TableName::from_str("rooms")};
  import.table_count = 3;
  import.import_mode = ImportMode::Replace;
  import.import_format = ImportFormat{ImportFormat::Zip{}};
  import.requestor = ImportRequestor{ImportRequestor::SnapshotImport{}};
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) ids.push_back("k57" + std::to_string(1000000 + i) + "qvz8r4m2x6tdc9w0hpb");
  std::vector<dal::DeploymentAuditLogEvent> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    switch (i % 6) {
      case 0:
        out.push_back({ev::UpdateEnvironmentVariable{dal::EnvVarName::from_str("API_KEY")}});
        break;
      case 1:
        out.push_back({ev::DeleteDocuments{std::nullopt, dal::ComponentPath::root(), "messages", ids}});
        break;
      case 2:
        out.push_back({import});
        break;
      case 3:
        out.push_back({ev::RequestExport{"export" + std::to_string(i), std::nullopt,
                                         dal::ComponentPath::root(), "zip", "snapshotExport"}});
        break;
      case 4:
        out.push_back({build});
        break;
      default:
        out.push_back({ev::UsageLimitExceeded{"limit" + std::to_string(i % 7), limit}});
        break;
    }
  }
  return out;
}

// ---- Ours --------------------------------------------------------------------------------------

Future<double> our_inserts(db::Database database, const std::vector<dal::DeploymentAuditLogEvent>& events) {
  auto start = Clock::now();
  for (size_t i = 0; i < events.size(); i += kPerTransaction) {
    db::Transaction tx = co_await database.begin(admin());
    std::vector<dal::DeploymentAuditLogEvent> batch(
        events.begin() + static_cast<std::ptrdiff_t>(i),
        events.begin() + static_cast<std::ptrdiff_t>(std::min(events.size(), i + kPerTransaction)));
    (void)co_await dal::DeploymentAuditLogModel(tx).insert(std::move(batch), kRequest);
    const char* source = "bench_audit_log";
    co_await database.commit_with_write_source(std::move(tx), source);
  }
  co_return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Listed {
  double seconds = 0;
  size_t entries = 0;
};

Future<Listed> our_list(db::Database database, dal::DeploymentAuditLogEventKind kind) {
  Listed out;
  auto start = Clock::now();
  std::optional<quorva::common::query::Cursor> cursor;
  for (;;) {
    db::Transaction tx = co_await database.begin(admin());
    dal::DeploymentAuditLogPage page =
        co_await dal::DeploymentAuditLogModel(tx).list_events_from_time(0, kind, kPage, cursor);
    out.entries += page.entries.size();
    if (!page.cursor.has_value()) break;
    cursor = std::move(page.cursor);
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  co_return out;
}

// ---- Peer --------------------------------------------------------------------------------------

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

void step_done(sqlite3* conn, sqlite3_stmt* s) {
  check(sqlite3_step(s), conn, "step");
  sqlite3_reset(s);
}

void bind_text(sqlite3_stmt* s, int i, const std::optional<std::string>& t) {
  if (t.has_value()) {
    sqlite3_bind_text(s, i, t->data(), static_cast<int>(t->size()), SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_null(s, i);
  }
}

class Peer {
 public:
  explicit Peer(const std::string& path) {
    check(sqlite3_open_v2(path.c_str(), &conn_,
                          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr),
          conn_, "open");
    check(sqlite3_exec(conn_,
                       "CREATE TABLE audit (id INTEGER PRIMARY KEY, created REAL NOT NULL, "
                       "action TEXT NOT NULL, metadata TEXT NOT NULL, member_id INTEGER, "
                       "token_id INTEGER, app_client_id TEXT, client_ip TEXT, "
                       "client_user_agent TEXT);"
                       "CREATE INDEX audit_by_created ON audit (created);"
                       "CREATE INDEX audit_by_action ON audit (action, created);",
                       nullptr, nullptr, nullptr),
          conn_, "schema");
    begin_ = prepare(conn_, "BEGIN");
    commit_ = prepare(conn_, "COMMIT");
    insert_ = prepare(conn_,
                      "INSERT INTO audit (created, action, metadata, member_id, token_id, "
                      "app_client_id, client_ip, client_user_agent) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    page_ = prepare(conn_,
                    "SELECT id, created, metadata, member_id, token_id, app_client_id, client_ip, "
                    "client_user_agent FROM audit WHERE action = ?1 AND (created > ?2 OR "
                    "(created = ?2 AND id > ?3)) ORDER BY action, created, id LIMIT 100");
  }
  ~Peer() {
    for (sqlite3_stmt* s : {begin_, commit_, insert_, page_}) sqlite3_finalize(s);
    sqlite3_close(conn_);
  }

  double insert(const std::vector<dal::DeploymentAuditLogEvent>& events) {
    auto start = Clock::now();
    const std::optional<std::string> app = "quorva-cli";
    for (size_t i = 0; i < events.size(); i += kPerTransaction) {
      step_done(conn_, begin_);
      for (size_t j = i; j < std::min(events.size(), i + kPerTransaction); ++j) {
        const std::string metadata = value::json_serialize(events[j].metadata());
        const std::string_view action = events[j].action();
        sqlite3_bind_double(insert_, 1, static_cast<double>(1700000000000 + ++created_));
        sqlite3_bind_text(insert_, 2, action.data(), static_cast<int>(action.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert_, 3, metadata.data(), static_cast<int>(metadata.size()),
                          SQLITE_STATIC);
        sqlite3_bind_int64(insert_, 4, 42);
        sqlite3_bind_int64(insert_, 5, 9);
        bind_text(insert_, 6, app);
        bind_text(insert_, 7, kRequest.client_ip);
        bind_text(insert_, 8, kRequest.client_user_agent);
        step_done(conn_, insert_);
      }
      step_done(conn_, commit_);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  Listed list(std::string_view action) {
    Listed out;
    auto start = Clock::now();
    double created = -1;
    int64_t id = 0;
    for (;;) {
      step_done(conn_, begin_);
      sqlite3_bind_text(page_, 1, action.data(), static_cast<int>(action.size()), SQLITE_STATIC);
      sqlite3_bind_double(page_, 2, created);
      sqlite3_bind_int64(page_, 3, id);
      size_t rows = 0;
      while (sqlite3_step(page_) == SQLITE_ROW) {
        id = sqlite3_column_int64(page_, 0);
        created = sqlite3_column_double(page_, 1);
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(page_, 2));
        const quorva::json::Value metadata =
            quorva::json::parse(std::string_view(text, sqlite3_column_bytes(page_, 2)));
        if (!metadata.is_object()) std::exit(1);
        ++rows;
      }
      sqlite3_reset(page_);
      step_done(conn_, commit_);
      out.entries += rows;
      if (rows < kPage) break;
    }
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return out;
  }

 private:
  sqlite3* conn_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* page_ = nullptr;
  int64_t created_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? static_cast<size_t>(std::max(600, std::atoi(argv[1]))) : 20000;
  std::string dir;
  if (argc > 2) {
    dir = argv[2];
    std::filesystem::create_directories(dir);
  } else {
    std::string tmpl = "/var/tmp/quorva-audit-bench-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return 1;
    dir = tmpl;
  }
  quorva::log::set_default_level(quorva::log::Level::warn);
  const std::string ours_path = dir + "/ours.sqlite3", peer_path = dir + "/peer.sqlite3";
  std::filesystem::remove(ours_path);
  std::filesystem::remove(peer_path);

  auto exec = quorva::runtime::init_executor();
  auto rt = quorva::runtime::ProdRuntime::make(exec);
  auto store = rt->block_on("main", quorva::sqlite::SqlitePersistence::open(ours_path, rt));
  std::optional<db::Database> database;
  database.emplace(rt->block_on("main", db::Database::load(store, rt, db::DatabaseOptions{})));
  rt->block_on("main", quorva::model::initialize_application_system_tables(*database));

  const std::vector<dal::DeploymentAuditLogEvent> events = make_events(count);
  const auto kind = dal::DeploymentAuditLogEventKind::DeleteDocuments;
  double ours_insert = 0, peer_insert = 0;
  Listed ours_listed, peer_listed;
  {
    Peer peer(peer_path);
    peer_insert = peer.insert(events);
    ours_insert = rt->block_on("main", our_inserts(*database, events));
    peer_listed = peer.list(dal::action_name(kind));
    ours_listed = rt->block_on("main", our_list(*database, kind));
  }
  rt->block_on("main", database->shutdown());
  database.reset();
  store.reset();
  exec->shutdown();
  if (ours_listed.entries != peer_listed.entries) {
    std::fprintf(stderr, "listed %zu entries, peer %zu\n", ours_listed.entries, peer_listed.entries);
    return 1;
  }

  const double oi = static_cast<double>(count) / ours_insert;
  const double pi = static_cast<double>(count) / peer_insert;
  const double ol = static_cast<double>(ours_listed.entries) / ours_listed.seconds;
  const double pl = static_cast<double>(peer_listed.entries) / peer_listed.seconds;
  std::printf("insert: %zu events in transactions of %zu: ours %.2f s, peer %.2f s\n", count,
              kPerTransaction, ours_insert, peer_insert);
  std::printf("list: %zu entries of one action in pages of %llu: ours %.3f s, peer %.3f s\n",
              ours_listed.entries, static_cast<unsigned long long>(kPage), ours_listed.seconds,
              peer_listed.seconds);
  if (argc <= 2) std::filesystem::remove_all(dir);
  std::printf("audit log insert: ours %.0f, peer %.0f, ratio %.2f (events/s, higher is better)\n",
              oi, pi, oi / pi);
  std::printf("audit log list: ours %.0f, peer %.0f, ratio %.2f (entries/s, higher is better)\n",
              ol, pl, ol / pl);
  return 0;
}
