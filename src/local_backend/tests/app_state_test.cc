// The application assembly over a whole store (a SQLite file, or a database of its own in the
// Postgres test cluster): what a fresh start creates, what a restart keeps or changes, the
// storage mismatches that abort a start, the beacon task and the proxy warning.
#include "local_backend/app_state.h"

#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "base/log/log.h"
#include "base/sentry/tests/loopback_receiver.h"
#include "common/runtime/task_manager.h"
#include "common/runtime/task_names.h"
#include "database/tests/store_process_test_util.h"
#include "isolate/v8_init.h"
#include "migrations_model/database_globals.h"
#include "model/backend_state/backend_state.h"
#include "model/system_tables.h"

namespace quorva::local_backend {
namespace {
namespace app_state_test {

using database::testing::Driver;

const std::string kSecret = "4361726e697461732c206c69746572616c6c79206d65616e696e6720226c6974";

// How many "beacon_worker" tasks this process has started.
uint64_t beacon_tasks_started() {
  for (const auto& [name, figures] : runtime::collect_task_metrics()) {
    if (name == runtime::task_names::kBeaconWorker) return figures.instrumented_count;
  }
  return 0;
}

class AppAssemblyTest : public ::testing::TestWithParam<Driver> {
 protected:
  static void SetUpTestSuite() {
    // The script engine switches the process to UTC while it has one thread only.
    isolate::initialize_v8();
    // Every start below that does not switch the beacon off sends it here.
    sink_ = new sentry::testing::LoopbackReceiver();
    const std::string url = "http://127.0.0.1:" + std::to_string(sink_->port());
    setenv("BEACON_BASE_URL", url.c_str(), 1);
  }

  void SetUp() override { location_ = database::testing::new_store(GetParam(), dir_); }
  // Another empty store beside the test's own.
  database::testing::StoreLocation fresh_store(const std::string& tag) const {
    if (GetParam() == Driver::Postgres) return database::testing::new_store(GetParam(), dir_);
    std::string file = tag;
    for (char& ch : file) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return {Driver::Sqlite, dir_.path() + "/" + file + ".sqlite3"};
  }

  LocalConfig config(const std::string& storage_dir) const {
    LocalConfig c;
    c.instance_name = "app";
    c.instance_secret = kSecret;
    c.local_storage = storage_dir;
    c.port = 4100;
    c.site_proxy_port = 4101;
    c.disable_beacon = true;
    return c;
  }
  std::string storage(const std::string& name) const { return dir_.path() + "/" + name; }

  // One start of the deployment on the test's store.
  LocalAppState start(LocalConfig c) {
    common::persistence::PersistencePtr persistence = open();
    return rt_->block_on("test", make_app(rt_, std::move(c), persistence, ShutdownBroadcast(),
                                          runtime::ShutdownSignal::empty()));
  }
  // A start that must fail; its error's chain.
  std::string failed_start(LocalConfig c) {
    try {
      LocalAppState state = start(std::move(c));
      stop(std::move(state));
    } catch (const errors::Error& e) {
      return e.chain();
    }
    ADD_FAILURE() << "the start succeeded";
    return "";
  }
  // Shuts the deployment down and lets go of it, so that its store can be opened again.
  void stop(LocalAppState state) { rt_->block_on("test", state.shutdown()); }

  common::persistence::PersistencePtr open() {
    // A SQLite file that a stopped database lets go of a moment later: retry the claim.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
      try {
        return rt_->block_on("test", database::testing::open_persistence(location_, rt_));
      } catch (const errors::Error&) {
        if (std::chrono::steady_clock::now() > deadline) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }

  migrations_model::DatabaseGlobals globals(const LocalAppState& state) {
    return rt_->block_on("test", read_globals(state.application.database()));
  }
  static runtime::Future<migrations_model::DatabaseGlobals> read_globals(database::Database db) {
    database::Transaction tx = co_await db.begin_system();
    migrations_model::ParsedDatabaseGlobals row =
        co_await migrations_model::DatabaseGlobalsModel(tx).database_globals();
    co_return row.value();
  }

  size_t logged(std::string_view needle) const {
    size_t n = 0;
    for (const auto& r : logs_.records()) n += r.message.find(needle) != std::string::npos;
    return n;
  }

  static inline sentry::testing::LoopbackReceiver* sink_ = nullptr;
  log::CapturedLogs logs_;
  database::testing::TempDir dir_;
  database::testing::StoreLocation location_;
  std::shared_ptr<runtime::ProdRuntime> rt_ = database::testing::prod_runtime();
};

// Hyphenated lower-case UUID text of version 4 (RFC 4122 variant).
bool is_uuid_v4(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char ch = text[i];
    if (hyphen != (ch == '-')) return false;
    if (!hyphen && !std::isdigit(static_cast<unsigned char>(ch)) && (ch < 'a' || ch > 'f')) {
      return false;
    }
  }
  return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

runtime::Future<void> check_fresh_tables(database::Database db) {
  database::Transaction tx = co_await db.begin_system();
  const value::NamespacedTableMapping tables =
      tx.table_mapping().namespace_view(value::TableNamespace::global());
  for (const auto& table : model::app_system_tables()) {
    EXPECT_TRUE(tables.name_exists(table->table_name())) << table->table_name().display();
  }
  auto backend_state = co_await model::backend_state::BackendStateModel(tx).get_backend_state();
  EXPECT_EQ(backend_state->value().user, model::backend_state::UserStopState::None);
}

TEST_P(AppAssemblyTest, FreshStartCreatesTablesRowsAndStorageTag) {
  LocalAppState state = start(config(storage("blobs")));
  EXPECT_EQ(state.instance_name, "app");
  EXPECT_EQ(state.origin, "http://127.0.0.1:4100");
  EXPECT_EQ(state.site_origin, "http://127.0.0.1:4101");
  rt_->block_on("test", check_fresh_tables(state.application.database()));

  migrations_model::DatabaseGlobals g = globals(state);
  EXPECT_EQ(g.version, 129);
  EXPECT_TRUE(is_uuid_v4(g.aws_prefix_secret)) << g.aws_prefix_secret;
  EXPECT_EQ(g.storage_type, migrations_model::StorageType::local(storage("blobs")));
  for (const char* use : {"files", "modules", "search", "exports", "snapshot_imports"}) {
    EXPECT_TRUE(std::filesystem::is_directory(storage("blobs") + "/" + use)) << use;
  }
  EXPECT_EQ(logged("Running without a proxy in release mode"), 1u);
  EXPECT_EQ(logged("storage is configured."), 1u);
  stop(std::move(state));
}

TEST_P(AppAssemblyTest, RestartKeepsTheSameDirectoryAndRecordsAnotherOne) {
  LocalAppState first = start(config(storage("a")));
  const migrations_model::DatabaseGlobals before = globals(first);
  stop(std::move(first));

  LocalAppState same = start(config(storage("a")));
  EXPECT_EQ(globals(same), before);
  stop(std::move(same));
  EXPECT_EQ(logged("Switching storage tag"), 0u);

  LocalAppState moved = start(config(storage("b")));
  migrations_model::DatabaseGlobals after = globals(moved);
  EXPECT_EQ(after.storage_type, migrations_model::StorageType::local(storage("b")));
  EXPECT_EQ(after.aws_prefix_secret, before.aws_prefix_secret);
  EXPECT_EQ(after.version, before.version);
  stop(std::move(moved));
  EXPECT_EQ(logged("Switching storage tag from local dir " + storage("a") + " to " + storage("b")),
            1u);
}

TEST_P(AppAssemblyTest, StorageKindMismatchAbortsTheStart) {
  // An S3 start records its tag, then fails opening the storages (this server has no S3 client).
  struct Case {
    std::string name;
    bool first_s3;
    std::string first_instance;
    bool then_s3;
    std::string then_instance;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"local then S3", false, "app", true, "app",
       "Database was initialized with Some(Local { dir: "},
      {"S3 then local", true, "app", false, "app", "Database was initialized with Some(S3 {"},
      {"S3 under another name", true, "app", true, "other", "Cannot use s3 storage path app-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    location_ = fresh_store(c.name);
    LocalConfig first = config(storage("blobs"));
    first.s3_storage = c.first_s3;
    first.instance_name = c.first_instance;
    if (c.first_s3) {
      EXPECT_NE(failed_start(first).find("S3"), std::string::npos);
    } else {
      stop(start(first));
    }
    LocalConfig then = config(storage("blobs"));
    then.s3_storage = c.then_s3;
    then.instance_name = c.then_instance;
    const std::string error = failed_start(then);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    if (!c.then_s3) {
      EXPECT_NE(error.find("but backend started up with Local"), std::string::npos) << error;
    }
    if (c.then_s3 && c.first_instance == c.then_instance) {
      EXPECT_NE(error.find("but backend started up with S3."), std::string::npos) << error;
    }
  }
}

TEST_P(AppAssemblyTest, BeaconTaskOnlyWhenNotSwitchedOffAndProxyWarningOnlyWithoutProxy) {
  const uint64_t started_before = beacon_tasks_started();
  const size_t seen = sink_->wait_for(0, std::chrono::milliseconds(0)).size();
  LocalConfig off = config(storage("blobs"));
  LocalAppState quiet = start(off);
  stop(std::move(quiet));
  EXPECT_EQ(beacon_tasks_started(), started_before);
  EXPECT_EQ(logged("Starting beacon coroutine"), 0u);

  LocalConfig on = config(storage("blobs"));
  on.disable_beacon = false;
  on.beacon_tag = "quorva-test";
  on.quorva_http_proxy = "http://127.0.0.1:9";
  logs_.clear();
  LocalAppState beaconing = start(on);
  EXPECT_EQ(beacon_tasks_started(), started_before + 1);
  EXPECT_EQ(logged("Running without a proxy"), 0u);
  // The beacon reads this deployment's `_db` row and goes to the configured service.
  std::vector<sentry::testing::ReceivedRequest> received = sink_->wait_for(seen + 1);
  ASSERT_GT(received.size(), seen);
  EXPECT_EQ(received.back().target, "/api/self_host_beacon");
  json::Value body = json::parse(received.back().body);
  EXPECT_EQ(body.find("migration_version")->as_number().as_i64(), std::optional<int64_t>(129));
  EXPECT_EQ(body.find("beacon_tag")->as_string(), "quorva-test");
  stop(std::move(beaconing));
}

INSTANTIATE_TEST_SUITE_P(Drivers, AppAssemblyTest,
                         ::testing::Values(Driver::Sqlite, Driver::Postgres), [](const auto& info) {
                           return database::testing::driver_name(info.param);
                         });

}  // namespace app_state_test
}  // namespace
}  // namespace quorva::local_backend
