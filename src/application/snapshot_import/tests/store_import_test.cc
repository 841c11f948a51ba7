// Imports on both drivers (a SQLite file, a database of the Postgres test cluster) on the
// production runtime, with the table summary worker running: each format and mode completes with
// its finalize timestamp, row count and one audit row; the refusals leave the old tables; a
// schema pushed at the pause point fails the import. The crash test (SQLite): a child process imports
// 200,000 rows and is killed with SIGKILL mid-write; the import, run again after the restart,
// completes with every row once (Replace, and Append with and without `_id`).
#include <gtest/gtest.h>

#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdlib>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "application/snapshot_import/import_run.h"
#include "application/snapshot_import/in_progress.h"
#include "application/snapshot_import/tests/import_db_checks.h"
#include "application/snapshot_import/uploaded.h"
#include "application/table_summary_worker.h"
#include "base/zip/tests/zip_test_files.h"
#include "database/bootstrap_model/schema.h"
#include "database/bootstrap_model/table.h"
#include "database/tests/database_test_util.h"
#include "database/tests/store_process_test_util.h"
#include "model/deployment_audit_log/deployment_audit_log.h"
#include "model/deployment_audit_log/events.h"
#include "model/tests/store_test_util.h"
#include "storage/local.h"

namespace quorva::application::snapshot_import {
namespace {
namespace store_import_test {

using common::identity::Identity;
using database::testing::Driver;
using model::snapshot_imports::ImportFormat;
using model::snapshot_imports::ImportMode;
using model::snapshot_imports::ImportRequestor;
using model::snapshot_imports::SnapshotImportModel;
using S = model::snapshot_imports::ImportState;
using value::TableName;
using value::TableNamespace;

constexpr const char* kStoreEnv = "QUORVA_IMPORT_CRASH_STORE";
constexpr const char* kImportEnv = "QUORVA_IMPORT_CRASH_ID";
constexpr const char* kImportsDirEnv = "QUORVA_IMPORT_CRASH_IMPORTS";
constexpr int kCrashRows = 200000;

ImportFormat jsonl(const std::string& table) {
  return ImportFormat{ImportFormat::JsonLines{TableName::from_str(table)}};
}

// A document id text of table `number` whose internal id ends in `n`.
std::string id_of(uint32_t number, uint32_t n) {
  std::array<uint8_t, 16> bytes{};
  bytes[0] = 0x51;
  for (int i = 0; i < 4; ++i) bytes[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return value::DeveloperDocumentId(value::TableNumber::try_from(number), value::InternalId(bytes))
      .encode();
}

// What a database on the production runtime needs for imports: the table summary worker, the
// snapshot-import store, and the steps of an import's life.
struct ImportHarness {
  database::testing::OpenDatabase& od;
  std::shared_ptr<storage::LocalDirStorage> imports;
  application::TableSummaryClient summaries;

  ImportHarness(database::testing::OpenDatabase& o, const std::string& imports_dir)
      : od(o),
        imports(storage::LocalDirStorage::for_use_case(o.rt, imports_dir,
                                                       storage::StorageUseCase::SnapshotImports)) {
    summaries = application::TableSummaryWorker::start(od.rt, *od.db, od.persistence,
                                                       runtime::ShutdownSignal::empty());
    for (int i = 0; i < 600 && !od.db->latest_snapshot().table_summaries.has_value(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(od.db->latest_snapshot().table_summaries.has_value())
        << "table summaries never bootstrapped";
  }
  ~ImportHarness() { od.run(summaries.shutdown()); }

  model::snapshot_imports::ParsedSnapshotImport record(value::DeveloperDocumentId id) {
    database::Transaction tx = od.run(od.db->begin_system());
    return od.run(SnapshotImportModel(tx).must_get(id));
  }
  // Stored, summarized and confirmed.
  value::DeveloperDocumentId confirmed(ImportFormat format, ImportMode mode,
                                       const std::string& bytes, const std::string& name) {
    auto key = storage::ObjectKey::try_from(name);
    od.run(imports->put_object(key, storage::Bytes(std::string(bytes))));
    const auto id = od.run(start_stored_import(*od.db, Identity::system(), std::move(format), mode,
                                               common::components::ComponentPath::root(),
                                               imports->fully_qualified_key(key),
                                               ImportRequestor{ImportRequestor::SnapshotImport{}}));
    od.run(handle_uploaded_state(*od.db, imports, record(id), 0));
    EXPECT_TRUE(std::holds_alternative<S::WaitingForConfirmation>(record(id).value().state.v))
        << record(id).value().state.debug_string();
    od.run(perform_import(*od.db, Identity::system(), id));
    return id;
  }
  model::snapshot_imports::SnapshotImport complete(value::DeveloperDocumentId id,
                                                   const ImportServices& services = {}) {
    od.run(handle_in_progress_state(*od.db, imports, record(id), 0, services));
    return record(id).into_value();
  }
};

class StoreImportTest : public model::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    run(database::testing::create_table(*od_->db, "notes"));
    database::Transaction tx = begin();
    for (int i = 0; i < 3; ++i) {
      (void)run(database::testing::insert_doc(tx, "notes", database::testing::int_object({{"old", i}})));
    }
    commit(std::move(tx));
    harness_.emplace(*od_, dir_.path() + "/imports");
  }
  void TearDown() override {
    harness_.reset();
    StoreTest::TearDown();
  }
  uint64_t count(const std::string& table) { return run(testing::imported_count(*od_->db, table)); }
  bool exists(const std::string& table) {
    return run(testing::imported_table_exists(*od_->db, table));
  }
  size_t audit_rows() { return run(testing::import_audit_rows(*od_->db)); }
  uint32_t number_of(const std::string& table) {
    database::Transaction tx = begin();
    return tx.table_mapping()
        .namespace_view(TableNamespace::global())
        .id(TableName::from_str(table))
        .table_number.value();
  }
  std::string next_name() { return "upload-" + std::to_string(++uploads_); }

  std::optional<ImportHarness> harness_;
  int uploads_ = 0;
};

TEST_P(StoreImportTest, FormatsAndModesComplete) {
  struct Case {
    std::string name;
    ImportFormat format;
    ImportMode mode;
    std::string bytes;
    std::string table;
    int64_t written;
    uint64_t expected;  // documents in the table afterwards
  };
  const std::string archive = zip::testing::python_zip(
      dir_.path(),
      {{"users/documents.jsonl", "{\"_id\":\"" + id_of(20001, 1) + "\",\"n\":1}\n"},
       {"_tables/documents.jsonl", "{\"name\":\"users\",\"id\":20001}\n"}});
  const Case cases[] = {
      {"csv into a new table", ImportFormat{ImportFormat::Csv{TableName::from_str("people")}},
       ImportMode::RequireEmpty, "name,age\nann,31\nbo,42\n", "people", 2, 2},
      {"jsonl append", jsonl("notes"), ImportMode::Append, "{\"a\":1}\n{\"a\":2}\n", "notes", 2, 5},
      {"json array replace", ImportFormat{ImportFormat::JsonArray{TableName::from_str("notes")}},
       ImportMode::Replace, "[{\"a\":1}]", "notes", 1, 1},
      {"zip replacing everything", ImportFormat{ImportFormat::Zip{}}, ImportMode::ReplaceAll,
       archive, "users", 1, 1},
  };
  size_t audits = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = harness_->complete(harness_->confirmed(c.format, c.mode, c.bytes, next_name()));
    const auto* completed = std::get_if<S::Completed>(&done.state.v);
    ASSERT_NE(completed, nullptr) << done.state.debug_string();
    EXPECT_GT(completed->ts, sync_types::Timestamp::min());
    EXPECT_EQ(completed->num_rows_written, c.written);
    EXPECT_EQ(count(c.table), c.expected);
    EXPECT_EQ(audit_rows(), ++audits);
  }
  // ReplaceAll took away the tables the archive did not bring; its table kept its number.
  EXPECT_FALSE(exists("notes"));
  EXPECT_FALSE(exists("people"));
  EXPECT_EQ(number_of("users"), 20001u);
}

TEST_P(StoreImportTest, RefusalsLeaveTheOldTables) {
  const std::string dup = "{\"_id\":\"" + id_of(number_of("notes"), 7) + "\"}\n";
  auto failed = harness_->complete(harness_->confirmed(jsonl("notes"), ImportMode::Replace,
                                                       dup + dup, next_name()));
  ASSERT_TRUE(std::holds_alternative<S::Failed>(failed.state.v)) << failed.state.debug_string();
  EXPECT_EQ(std::get<S::Failed>(failed.state.v).error_message,
            "Hit an error while importing: Objects in table \"notes\" have duplicate _id fields");

  // A schema pushed while the import waits before finalizing.
  ImportServices services;
  services.pause = [this](std::string_view) -> runtime::Future<void> {
    database::Transaction tx = co_await od_->db->begin_system();
    database::bootstrap_model::SchemaModel schemas(tx, TableNamespace::global());
    common::schemas::DatabaseSchema schema = common::schemas::DatabaseSchema::json_deserialize(
        R"({"tables":[{"tableName":"other","indexes":[],"documentType":{"type":"any"}}],"schemaValidation":true})");
    auto submitted = co_await schemas.submit_pending(std::move(schema));
    co_await schemas.mark_validated(submitted.first);
    (void)co_await schemas.apply(submitted.first);
    (void)co_await od_->db->commit_with_write_source(std::move(tx), "test_push");
  };
  auto changed = harness_->complete(
      harness_->confirmed(jsonl("notes"), ImportMode::Replace, "{\"a\":1}\n", next_name()), services);
  const auto* f = std::get_if<S::Failed>(&changed.state.v);
  ASSERT_NE(f, nullptr) << changed.state.debug_string();
  EXPECT_NE(f->error_message.find("schema changed"), std::string::npos) << f->error_message;
  EXPECT_EQ(count("notes"), 3u);
  EXPECT_EQ(audit_rows(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Drivers, StoreImportTest,
                         ::testing::Values(Driver::Sqlite, Driver::Postgres),
                         model::testing::driver_test_name);

// ---- the crash test -----------------------------------------------------------------------------

// The child: runs the confirmed import and reports the rows its checkpoint records as they grow.
class ImportCrashChild : public ::testing::Test {
 public:
  void TestBody() override {
    auto od = database::testing::open_database(
        database::testing::StoreLocation::decode(std::getenv(kStoreEnv)));
    {
      ImportHarness harness(od, std::getenv(kImportsDirEnv));
      const auto id = value::DeveloperDocumentId::from_str(std::getenv(kImportEnv));
      // Named: the task holds references to them.
      const auto import = harness.record(id);
      const ImportServices none;
      auto task = od.rt->spawn(
          "import", handle_in_progress_state(*od.db, harness.imports, import, 0, none));
      int64_t last = -1;
      for (;;) {
        auto row = harness.record(id).into_value();
        if (!std::holds_alternative<S::InProgress>(row.state.v)) break;
        int64_t written = 0;
        for (const auto& cp : row.checkpoints.value_or(std::vector<model::snapshot_imports::ImportTableCheckpoint>{})) {
          written += cp.num_rows_written;
        }
        if (written != last) database::testing::report("rows " + std::to_string(written));
        last = written;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      od.run(task->join());
      database::testing::report("done");
    }
    od.close();
  }
};

const bool kImportCrashChildRegistered = [] {
  if (std::getenv(kStoreEnv) == nullptr) return false;
  ::testing::RegisterTest("ImportCrashChild", "Run", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> ::testing::Test* { return new ImportCrashChild; });
  return true;
}();

struct CrashCase {
  std::string name;
  ImportMode mode;
  bool with_ids;
};

class ImportCrashTest : public ::testing::TestWithParam<std::tuple<Driver, int>> {};

TEST_P(ImportCrashTest, KilledMidWriteCompletesWithEveryRowOnce) {
  const CrashCase cases[] = {{"replace", ImportMode::Replace, false},
                             {"append", ImportMode::Append, false},
                             {"append with ids", ImportMode::Append, true}};
  const CrashCase& c = cases[std::get<1>(GetParam())];
  database::testing::TempDir dir;
  const auto location = database::testing::new_store(std::get<0>(GetParam()), dir);
  const std::string imports_dir = dir.path() + "/imports";
  value::DeveloperDocumentId id = value::DeveloperDocumentId::from_str(id_of(10001, 1));
  uint64_t existing = 0;
  {
    auto od = database::testing::open_database(location);
    od.run(model::initialize_application_system_tables(*od.db));
    od.run(database::testing::create_table(*od.db, "notes"));
    database::Transaction tx = od.run(od.db->begin_system());
    for (int i = 0; i < 3; ++i) {
      (void)od.run(database::testing::insert_doc(tx, "notes", database::testing::int_object({{"old", i}})));
    }
    const uint32_t notes = tx.table_mapping()
                               .namespace_view(TableNamespace::global())
                               .id(TableName::from_str("notes"))
                               .table_number.value();
    (void)od.run(od.db->commit_with_write_source(std::move(tx), "test"));
    existing = c.mode == ImportMode::Append ? 3 : 0;
    std::string text;
    text.reserve(kCrashRows * 48);
    for (int n = 1; n <= kCrashRows; ++n) {
      text += "{";
      if (c.with_ids) text += "\"_id\":\"" + id_of(notes, static_cast<uint32_t>(n) + 100) + "\",";
      text += "\"n\":" + std::to_string(n) + "}\n";
    }
    ImportHarness harness(od, imports_dir);
    id = harness.confirmed(jsonl("notes"), c.mode, text, "rows.jsonl");
  }
  {
    database::testing::ChildProcess child(
        "ImportCrashChild.Run", {std::string(kStoreEnv) + "=" + location.encode(),
                                 std::string(kImportEnv) + "=" + id.encode(),
                                 std::string(kImportsDirEnv) + "=" + imports_dir});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    int64_t seen = 0;
    while (auto line = child.read_line(deadline)) {
      ASSERT_NE(*line, "done") << "the import completed before the kill";
      if (line->rfind("rows ", 0) == 0) seen = std::stoll(line->substr(5));
      // Well inside the writing: some batches committed, most still to come.
      if (seen >= 40000) break;
    }
    ASSERT_GE(seen, 40000) << "the child reported no progress";
    child.kill();
    child.wait();
  }
  auto od = database::testing::open_database(location);
  {
    ImportHarness harness(od, imports_dir);
    auto done = harness.complete(id);
    const auto* completed = std::get_if<S::Completed>(&done.state.v);
    ASSERT_NE(completed, nullptr) << done.state.debug_string();
    EXPECT_EQ(completed->num_rows_written, kCrashRows);
    // Every imported row once, the old rows as the mode keeps them.
    database::Transaction tx = od.run(od.db->begin_system());
    const auto tablet = tx.table_mapping()
                            .namespace_view(TableNamespace::global())
                            .id(TableName::from_str("notes"))
                            .tablet_id;
    auto iterator = od.db->table_iterator(od.db->latest_ts_and_snapshot().first, 1000);
    auto stream = iterator.stream_documents_in_table(
        tablet, tx.index().index_registry().by_id_indexes().at(tablet), std::nullopt);
    std::set<int64_t> rows;
    uint64_t old_rows = 0, total = 0;
    while (auto doc = od.run(stream->next())) {
      ++total;
      const value::QuorvaValue* n = doc->value.value().get("n");
      if (n == nullptr) {
        ++old_rows;
        continue;
      }
      rows.insert(static_cast<int64_t>(n->as_float64().value_or(-1)));
    }
    EXPECT_EQ(old_rows, existing);
    EXPECT_EQ(total, existing + kCrashRows);
    ASSERT_EQ(rows.size(), static_cast<size_t>(kCrashRows));
    EXPECT_EQ(*rows.begin(), 1);
    EXPECT_EQ(*rows.rbegin(), kCrashRows);
  }
  od.close();
}

std::string crash_test_name(const ::testing::TestParamInfo<std::tuple<Driver, int>>& info) {
  static const char* const kNames[] = {"replace", "append", "append_with_ids"};
  return database::testing::driver_name(std::get<0>(info.param)) + "_" +
         kNames[std::get<1>(info.param)];
}

// On Postgres a case takes about three minutes: its cases run only when
// QUORVA_IMPORT_CRASH_POSTGRES=1 is set (for example
// `QUORVA_IMPORT_CRASH_POSTGRES=1 ctest -R application_snapshot_import_crash_test`).
std::vector<Driver> crash_drivers() {
  std::vector<Driver> drivers{Driver::Sqlite};
  const char* postgres = std::getenv("QUORVA_IMPORT_CRASH_POSTGRES");
  if (postgres != nullptr && std::string_view(postgres) == "1") drivers.push_back(Driver::Postgres);
  return drivers;
}

INSTANTIATE_TEST_SUITE_P(Cases, ImportCrashTest,
                         ::testing::Combine(::testing::ValuesIn(crash_drivers()),
                                            ::testing::Values(0, 1, 2)),
                         crash_test_name);

}  // namespace store_import_test
}  // namespace
}  // namespace quorva::application::snapshot_import
