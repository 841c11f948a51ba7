// A JSON-lines import (rows of about 110 bytes without `_id`) into a new table of our database on
// a SQLite file, through the snapshot import's own steps, against the SQLite shell loading the
// same file into a fresh file with our `documents` and `indexes` tables.
//
//   ours: the file stored in the snapshot-import store (a local directory), the import started,
//         its summary pass (parse, read to the end, plan) timed on its own; then `perform_import`
//         and the in-progress step to Completed: every row written in checkpointed batches into
//         a hidden table with its two indexes, finalized.
//   peer: Debian's `sqlite3` shell on a fresh file (default journal) with the `documents` and
//         `indexes` tables of our SQLite store: `.import` of the file (`.mode ascii`, one field a
//         line), then in one transaction per line a `documents` row (a random 16-byte id,
//         `json(body)`) and two `indexes` rows (by id, by creation time).
//
//   import_compare [rows] [directory]   (defaults: 1000000; a new directory under /var/tmp)
// Prints the figures of each side and, last, the comparison line.
#include <stdlib.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "application/snapshot_import/import_run.h"
#include "application/snapshot_import/in_progress.h"
#include "application/snapshot_import/uploaded.h"
#include "application/table_summary_worker.h"
#include "base/log/log.h"
#include "common/identity/identity.h"
#include "database/bootstrap_model/table.h"
#include "database/database.h"
#include "model/initialize.h"
#include "model/snapshot_imports/snapshot_imports.h"
#include "runtime/prod.h"
#include "sqlite/schema.h"
#include "sqlite/sqlite_persistence.h"
#include "storage/local.h"

namespace {

namespace db = quorva::database;
namespace si = quorva::application::snapshot_import;
namespace snap = quorva::model::snapshot_imports;
namespace storage = quorva::storage;
using quorva::common::identity::Identity;
using quorva::runtime::Future;
using quorva::value::TableName;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Rows of about 110 bytes: a name, an e-mail address, two numbers, a flag and two tags.
std::string make_rows(size_t count) {
  std::string out;
  out.reserve(count * 112);
  uint64_t x = 0x9e3779b97f4a7c15ull;
  char line[256];
  for (size_t i = 0; i < count; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const int n = std::snprintf(
        line, sizeof line,
        "{\"name\":\"user %07zu\",\"email\":\"u%07zu@quorva.test\",\"age\":%u,"
        "\"score\":%.4f,\"active\":%s,\"tags\":[\"t%u\",\"g%u\"]}\n",
        i, i, static_cast<unsigned>(18 + x % 70), static_cast<double>(x % 10000) / 10000.0,
        (x & 1) ? "true" : "false", static_cast<unsigned>(x % 97), static_cast<unsigned>(x % 13));
    out.append(line, static_cast<size_t>(n));
  }
  return out;
}

struct Ours {
  double summary_seconds = 0;
  double import_seconds = 0;
  int64_t rows_written = 0;
  std::string state;
};

snap::ParsedSnapshotImport record(const db::Database& database, quorva::value::DeveloperDocumentId id,
                                  quorva::runtime::ProdRuntime& rt) {
  auto body = [&]() -> Future<snap::ParsedSnapshotImport> {
    db::Transaction tx = co_await database.begin_system();
    co_return co_await snap::SnapshotImportModel(tx).must_get(id);
  };
  return rt.block_on("record", body());
}

Ours run_ours(const db::Database& database, storage::StoragePtr store,
              storage::FullyQualifiedObjectKey key, quorva::runtime::ProdRuntime& rt) {
  Ours out;
  snap::ImportFormat format{snap::ImportFormat::JsonLines{TableName::from_str("people")}};
  const auto id = rt.block_on(
      "start", si::start_stored_import(database, Identity::system(), format,
                                       snap::ImportMode::Replace,
                                       quorva::common::components::ComponentPath::root(),
                                       std::move(key), snap::ImportRequestor{snap::ImportRequestor::SnapshotImport{}}));
  auto start = Clock::now();
  rt.block_on("summary", si::handle_uploaded_state(database, store, record(database, id, rt), 0));
  out.summary_seconds = since(start);
  auto waiting = record(database, id, rt);
  if (!std::holds_alternative<snap::ImportState::WaitingForConfirmation>(waiting.value().state.v)) {
    out.state = waiting.value().state.debug_string();
    return out;
  }
  start = Clock::now();
  rt.block_on("confirm", si::perform_import(database, Identity::system(), id));
  rt.block_on("import", si::handle_in_progress_state(database, store, record(database, id, rt), 0));
  out.import_seconds = since(start);
  auto done = record(database, id, rt).into_value();
  if (const auto* c = std::get_if<snap::ImportState::Completed>(&done.state.v)) {
    out.rows_written = c->num_rows_written;
  } else {
    out.state = done.state.debug_string();
  }
  return out;
}

// The table summaries bootstrapped (the summary pass counts the tables it replaces).
bool wait_for_summaries(const db::Database& database, quorva::runtime::ProdRuntime& rt) {
  for (int i = 0; i < 600; ++i) {
    auto probe = [&]() -> Future<bool> {
      db::Transaction tx = co_await database.begin_system();
      auto n = co_await db::bootstrap_model::TableModel(tx).count(
          quorva::value::TableNamespace::global(), TableName::from_str("_snapshot_imports"));
      co_return n.has_value();
    };
    if (rt.block_on("probe", probe())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

double run_peer(const std::string& dir, const std::string& rows_path) {
  const std::string script = dir + "/peer.sql", file = dir + "/peer.sqlite3";
  {
    std::ofstream s(script);
    s << quorva::sqlite::schema::kDocumentsBatch << quorva::sqlite::schema::kIndexesBatch
      << ".mode ascii\n"
         ".separator \"\\037\" \"\\n\"\n"
         "BEGIN;\n"
         "CREATE TEMP TABLE lines (body TEXT);\n"
         ".import " << rows_path << " lines\n"
         "CREATE TEMP TABLE rows AS SELECT rowid AS n, randomblob(16) AS id, body FROM lines;\n"
         "INSERT INTO documents SELECT id, 1000 + n, x'00112233445566778899aabbccddeeff', "
         "json(body), 0, NULL FROM rows;\n"
         "INSERT INTO indexes SELECT x'0102030405060708090a0b0c0d0e0f10', 1000 + n, id, 0, "
         "x'00112233445566778899aabbccddeeff', id FROM rows;\n"
         "INSERT INTO indexes SELECT x'1112131415161718191a1b1c1d1e1f20', 1000 + n, "
         "CAST(printf('%.17g', 1.7e12 + n) AS BLOB) || id, 0, "
         "x'00112233445566778899aabbccddeeff', id FROM rows;\n"
         "COMMIT;\n"
         "SELECT count(*) FROM documents;\n";
  }
  std::filesystem::remove(file);
  const std::string cmd = "sqlite3 " + file + " < " + script + " > " + dir + "/peer.out";
  auto start = Clock::now();
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "sqlite3 failed: %s\n", cmd.c_str());
    std::exit(1);
  }
  const double seconds = since(start);
  std::ifstream out(dir + "/peer.out");
  std::string counted;
  std::getline(out, counted);
  std::printf("peer: sqlite3 wrote %s documents\n", counted.c_str());
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? static_cast<size_t>(std::max(1000, std::atoi(argv[1]))) : 1000000;
  std::string dir;
  if (argc > 2) {
    dir = argv[2];
    std::filesystem::create_directories(dir);
  } else {
    std::string tmpl = "/var/tmp/quorva-import-bench-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return 1;
    dir = tmpl;
  }
  quorva::log::set_default_level(quorva::log::Level::warn);
  const std::string rows = make_rows(count);
  const std::string rows_path = dir + "/rows.jsonl";
  {
    std::ofstream f(rows_path, std::ios::binary);
    f << rows;
  }
  std::printf("rows: %zu, %.1f bytes each\n", count,
              static_cast<double>(rows.size()) / static_cast<double>(count));

  const double peer_seconds = run_peer(dir, rows_path);

  const std::string ours_path = dir + "/ours.sqlite3";
  std::filesystem::remove(ours_path);
  auto exec = quorva::runtime::init_executor();
  auto rt = quorva::runtime::ProdRuntime::make(exec);
  Ours ours;
  {
    auto persistence = rt->block_on("main", quorva::sqlite::SqlitePersistence::open(ours_path, rt));
    std::optional<db::Database> database;
    database.emplace(rt->block_on("main", db::Database::load(persistence, rt, db::DatabaseOptions{})));
    rt->block_on("main", quorva::model::initialize_application_system_tables(*database));
    auto summaries = quorva::application::TableSummaryWorker::start(
        rt, *database, persistence, quorva::runtime::ShutdownSignal::empty());
    if (!wait_for_summaries(*database, *rt)) {
      std::fprintf(stderr, "table summaries never bootstrapped\n");
      return 1;
    }
    auto store = storage::LocalDirStorage::for_use_case(rt, dir + "/imports",
                                                        storage::StorageUseCase::SnapshotImports);
    auto key = storage::ObjectKey::try_from("rows.jsonl");
    rt->block_on("put", store->put_object(key, storage::Bytes(std::string(rows))));
    ours = run_ours(*database, store, store->fully_qualified_key(key), *rt);
    rt->block_on("main", summaries.shutdown());
    rt->block_on("main", database->shutdown());
  }
  exec->shutdown();
  if (!ours.state.empty() || ours.rows_written != static_cast<int64_t>(count)) {
    std::fprintf(stderr, "our import ended %s with %lld rows\n", ours.state.c_str(),
                 static_cast<long long>(ours.rows_written));
    return 1;
  }
  const double ors = static_cast<double>(count) / ours.import_seconds;
  const double prs = static_cast<double>(count) / peer_seconds;
  std::printf("ours: summary pass %.2f s (%.0f rows/s), import to completed %.2f s\n",
              ours.summary_seconds, static_cast<double>(count) / ours.summary_seconds,
              ours.import_seconds);
  std::printf("peer: sqlite3 .import and one transaction %.2f s\n", peer_seconds);
  if (argc <= 2) std::filesystem::remove_all(dir);
  const std::string size = count % 1000000 == 0   ? std::to_string(count / 1000000) + "M"
                           : count % 1000 == 0    ? std::to_string(count / 1000) + "k"
                                                  : std::to_string(count);
  std::printf("import jsonl %s: ours %.0f, peer %.0f, ratio %.2f (rows/s, higher is better)\n",
              size.c_str(), ors, prs, ors / prs);
  return 0;
}
