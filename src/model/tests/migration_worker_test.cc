// The migration worker over a whole database on a SQLite file, on the test runtime (its clock
// jumps over the back-off sleeps).
#include "model/migrations/migration_worker.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sstream>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "database/bootstrap_model/system_metadata.h"
#include "metrics/reporting.h"
#include "database/system_query/system_query.h"
#include "migrations_model/database_globals.h"
#include "migrations_model/migr_124/log_sinks/log_sinks.h"
#include "model/initialize.h"
#include "model/tests/model_test_util.h"
#include "value/value_json.h"

namespace quorva::model::migrations {
namespace {
namespace migration_worker_test {

using migrations_model::DatabaseGlobalsModel;

// The counter's sample (the registry prefixes every name with the process's name).
uint64_t failures_counted() {
  std::istringstream text(metrics::QUORVA_METRICS_REGISTRY->gather_text());
  const std::string key = "migration_worker_failed_total ";
  for (std::string line; std::getline(text, line);) {
    if (line.starts_with("#")) continue;
    size_t at = line.find(key);
    if (at != std::string::npos) return std::stoull(line.substr(at + key.size()));
  }
  return 0;
}

// `_backend_state` read as plain objects, whatever their layout.
struct OldBackendState {
  struct Metadata {
    value::QuorvaObject object;
    using Serialized = value::QuorvaObject;
    static Metadata from_serialized(value::QuorvaObject o) { return {std::move(o)}; }
  };
  static value::TableName table_name() { return value::TableName::from_str("_backend_state"); }
  static std::vector<database::SystemIndex<OldBackendState>> indexes() { return {}; }
};

class MigrationWorkerTest : public testing::ModelDatabaseTest {
 protected:
  void SetUp() override {
    ModelDatabaseTest::SetUp();
    run(initialize_application_system_tables(*db_));
    // The backend state as a store from before version 125 holds it.
    database::Transaction tx = begin();
    auto state = run(database::query_system(tx, value::TableNamespace::global(),
                                            database::SystemIndex<OldBackendState>::by_id())
                         .unique());
    (void)run(database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
                  .replace((*state)->id(), value::json_deserialize(R"({"state": "running"})")
                                               .into_object()));
    commit(std::move(tx));
  }

  MigrationWorker worker() { return MigrationWorker(rt_, *db_, nullptr, nullptr); }

  int64_t version() {
    database::Transaction tx = begin();
    return run(DatabaseGlobalsModel(tx).database_globals())->version;
  }
  runtime::Future<void> set_version_async(int64_t v) {
    database::Transaction tx = co_await db_->begin_system();
    DatabaseGlobalsModel model(tx);
    auto globals = co_await model.database_globals();
    co_await model.replace_database_globals(std::move(globals).map([&](auto g) {
      g.version = v;
      return g;
    }));
    (void)co_await db_->commit_with_write_source(std::move(tx), "test");
  }
  void set_version(int64_t v) { run(set_version_async(v)); }
  sync_types::Timestamp latest() { return begin().begin_timestamp(); }

  // The captured messages of the worker and the steps, in order.
  static std::vector<std::string> lines(const log::CapturedLogs& logs) {
    std::vector<std::string> out;
    for (const auto& r : logs.records()) {
      if (r.target.starts_with("model::migrations") || r.target.starts_with("migrations_model")) {
        out.push_back(r.message);
      }
    }
    return out;
  }
};

TEST_F(MigrationWorkerTest, MigratesAnOldStoreStepByStep) {
  set_version(116);
  log::CapturedLogs logs;
  run(MigrationWorker::go(worker()));
  EXPECT_EQ(version(), 129);
  std::vector<std::string> want = {"Attempting migration"};
  for (int t = 117; t <= 129; ++t) {
    want.push_back(fmt::format("Migrating to {}", t));
    want.push_back(
        fmt::format("Executing Migration {}/129. Wait for log line 'Migrated {}'", t, t));
    want.push_back(fmt::format("Migrated {}", t));
  }
  want.push_back("db metadata version up to date at 129");
  want.push_back("Migration complete");
  EXPECT_EQ(lines(logs), want);
}

TEST_F(MigrationWorkerTest, CurrentOrNewerStoresAreLeftAlone) {
  for (int64_t v : {129, 130}) {
    set_version(v);
    log::CapturedLogs logs;
    const auto before = latest();
    run(MigrationWorker::go(worker()));
    EXPECT_EQ(latest(), before) << v;
    EXPECT_EQ(version(), v);
    std::vector<std::string> want = {
        "Attempting migration",
        v == 129 ? "db metadata version up to date at 129"
                 : "persisted db metadata version is ahead at 130, this binary is at 129",
        "Migration complete"};
    EXPECT_EQ(lines(logs), want);
  }
}

TEST_F(MigrationWorkerTest, FailuresAreCountedAndRetriedWithGrowingDelays) {
  for (int64_t bad : {115, 0}) {
    set_version(bad);
    log::CapturedLogs logs;
    const uint64_t counted = failures_counted();
    auto task = rt_->spawn("migration_worker", MigrationWorker::go(worker()));
    rt_->run_until_idle();
    EXPECT_EQ(failures_counted(), counted + 1);
    const std::string why =
        bad == 115 ? "Transition too old!" : "Persisted db metadata version 0 is not a valid version";
    EXPECT_TRUE(logs.contains(log::Level::error, "Migration worker failed, sleeping ")) << bad;
    // The first retry comes within a minute, each later one within the hour.
    rt_->advance(std::chrono::seconds(60));
    EXPECT_GE(failures_counted(), counted + 2);
    for (int i = 0; i < 8; ++i) {
      const uint64_t before = failures_counted();
      rt_->advance(std::chrono::seconds(3600));
      EXPECT_GT(failures_counted(), before) << bad;
    }
    std::vector<double> delays;
    for (const auto& r : logs.records()) {
      const std::string prefix = "Migration worker failed, sleeping ";
      if (!r.message.starts_with(prefix)) continue;
      std::string d = r.message.substr(prefix.size());
      double scale = d.ends_with("ms") ? 1e-3 : d.ends_with("µs") ? 1e-6 : d.ends_with("ns") ? 1e-9 : 1;
      delays.push_back(std::stod(d) * scale);
    }
    ASSERT_GE(delays.size(), 10u);
    EXPECT_LT(delays[0], 60.0);
    for (double d : delays) EXPECT_LT(d, 3600.0);
    EXPECT_EQ(version(), bad);
    // Once the data is fixed the next retry finishes the job and the task ends.
    set_version(128);
    rt_->advance(std::chrono::seconds(3600));
    EXPECT_EQ(version(), 129);
    EXPECT_TRUE(logs.contains(log::Level::info, "Migration complete"));
    EXPECT_TRUE(logs.contains(why)) << bad;
    EXPECT_TRUE(task->is_finished());
  }
}

TEST_F(MigrationWorkerTest, AnotherWriterMovingTheVersionFailsTheAttempt) {
  set_version(120);
  log::CapturedLogs logs;
  MigrationWorker w = worker();
  bool moved = false;
  w.after_step_for_test = [&](int64_t target) -> runtime::Future<void> {
    if (target == 121 && !moved) {
      moved = true;
      co_await set_version_async(125);
    }
  };
  run(MigrationWorker::go(std::move(w)));
  EXPECT_EQ(version(), 129);
  EXPECT_TRUE(logs.contains(
      "Persisted version changed while performing a migration: Expected 120. Got 125"));
  EXPECT_TRUE(logs.contains("Migrating to 126"));
  EXPECT_FALSE(logs.contains("Migrating to 122"));
}

TEST_F(MigrationWorkerTest, AStopBeforeTheVersionUpdateRepeatsTheStep) {
  {
    database::Transaction tx = begin();
    (void)run(database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
                  .insert(value::TableName::from_str("_log_sinks"),
                          value::json_deserialize(
                              R"({"status": {"type": "active"}, "config": {"type": "webhook",
                                  "url": "https://h.example.test/", "format": "json"}})")
                              .into_object()));
    commit(std::move(tx));
  }
  auto secret = [&]() -> runtime::Future<std::string> {
    database::Transaction tx = co_await db_->begin_system();
    namespace ls = migrations_model::migr_124::log_sinks;
    auto row = co_await ls::LogSinksModel(tx).get_by_provider(ls::SinkType::Webhook);
    co_return std::get<ls::WebhookConfig>((*row)->config).hmac_secret.value_or("");
  };
  set_version(123);
  log::CapturedLogs logs;
  MigrationWorker w = worker();
  int runs = 0;
  std::string first;
  w.after_step_for_test = [&](int64_t target) -> runtime::Future<void> {
    if (target != 124 || runs++ > 0) co_return;
    first = co_await secret();
    throw errors::Error("stopped before the version update");
  };
  run(MigrationWorker::go(std::move(w)));
  EXPECT_EQ(version(), 129);
  EXPECT_EQ(runs, 2);  // step 124 ran again after the failure
  ASSERT_EQ(first.size(), 32u);
  EXPECT_EQ(run(secret()), first);
  EXPECT_EQ(failures_counted() > 0, true);
  for (const auto& r : logs.records()) EXPECT_EQ(r.message.find(first), std::string::npos);
}

}  // namespace migration_worker_test
}  // namespace
}  // namespace quorva::model::migrations
