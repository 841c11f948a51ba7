// The migration worker as the application starts it: not awaited, and stopped by shutdown even
// while it sleeps after a failure.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "application/application.h"
#include "application/tests/application_fixture.h"
#include "base/log/log.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/system_query/system_query.h"
#include "migrations_model/database_globals.h"
#include "value/value_json.h"

namespace quorva::application {
namespace {
namespace migration_start_test {

using model::testing::Driver;

// `_backend_state` read as plain objects, whatever their layout.
struct RawBackendState {
  struct Metadata {
    value::QuorvaObject object;
    using Serialized = value::QuorvaObject;
    static Metadata from_serialized(value::QuorvaObject o) { return {std::move(o)}; }
  };
  static value::TableName table_name() { return value::TableName::from_str("_backend_state"); }
  static std::vector<database::SystemIndex<RawBackendState>> indexes() { return {}; }
};

class MigrationStartTest : public testing::ApplicationFixture {
 protected:
  // A store as an older build left it: version `v`, the backend state in its old form.
  void make_old_store(int64_t v) {
    database::Transaction tx = begin();
    const auto global = value::TableNamespace::global();
    auto state = run(database::query_system(tx, global,
                                            database::SystemIndex<RawBackendState>::by_id())
                         .unique());
    database::bootstrap_model::SystemMetadataModel model(tx, global);
    (void)run(model.replace((*state)->id(),
                            value::json_deserialize(R"({"state": "running"})").into_object()));
    migrations_model::DatabaseGlobalsModel globals(tx);
    auto row = run(globals.database_globals());
    run(globals.replace_database_globals(std::move(row).map([&](auto g) {
      g.version = v;
      return g;
    })));
    commit(std::move(tx));
  }
  int64_t version() {
    database::Transaction tx = begin();
    return run(migrations_model::DatabaseGlobalsModel(tx).database_globals())->version;
  }
  static bool eventually(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
};

TEST_P(MigrationStartTest, AnOldStoreIsMigratedWhileTheServerRuns) {
  make_old_store(116);
  Application app = run(Application::create(inputs(storages())));
  EXPECT_TRUE(eventually([&] { return version() == 129; }));
  run(app.shutdown());
}

TEST_P(MigrationStartTest, ShutdownEndsTheWorkerWhileItSleeps) {
  make_old_store(115);
  log::CapturedLogs logs;
  Application app = run(Application::create(inputs(storages())));
  ASSERT_TRUE(eventually([&] { return logs.contains("Migration worker failed, sleeping"); }));
  const auto started = std::chrono::steady_clock::now();
  run(app.shutdown());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(version(), 115);
}

INSTANTIATE_TEST_SUITE_P(Drivers, MigrationStartTest,
                         ::testing::Values(Driver::Sqlite, Driver::Postgres),
                         model::testing::driver_test_name);

}  // namespace migration_start_test
}  // namespace
}  // namespace quorva::application
