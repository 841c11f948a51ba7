// The table summary worker over a whole database on SQLite.
#include "application/table_summary_worker.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "common/persistence/global_key.h"
#include "database/tests/retention_test_util.h"
#include "database/tests/sqlite_database_test.h"

namespace quorva::application {
namespace {
namespace table_summary_worker_test {

using database::testing::create_table;
using database::testing::eventually;
using database::testing::insert_doc;
using database::testing::int_object;
using std::chrono::seconds;

TEST(TableSummaryWorker, JitteredMaxAgeStaysWithinTheSpread) {
  auto rt = runtime::TestRuntime::make(3);
  for (int i = 0; i < 200; ++i) {
    const double s =
        std::chrono::duration<double>(TableSummaryWorker::jittered_max_age(*rt)).count();
    EXPECT_GE(s, 13500.0 - 0.01);
    EXPECT_LT(s, 15300.0 + 0.01);
  }
}

class TableSummaryWorkerTest : public database::testing::SqliteDatabaseTest {
 protected:
  size_t checkpoints(const log::CapturedLogs& logs) {
    size_t n = 0;
    for (const auto& r : logs.records()) {
      if (r.message.rfind("Writing table summary checkpoint at ts ", 0) == 0) ++n;
    }
    return n;
  }
  void insert_one() {
    database::Transaction tx = begin();
    run(insert_doc(tx, "items", int_object({{"n", 1}})));
    commit(std::move(tx));
  }
  bool wait_until(std::function<bool()> condition, runtime::Duration limit) {
    return run(eventually(*rt_, std::move(condition), limit));
  }
};

TEST_F(TableSummaryWorkerTest, BootstrapsThenCheckpointsOnlyWhenDue) {
  run(create_table(*db_, "items"));
  for (int i = 0; i < 5; ++i) insert_one();
  log::CapturedLogs logs;
  TableSummaryClient client =
      TableSummaryWorker::start(rt_, *db_, store_, runtime::ShutdownSignal::empty());
  ASSERT_TRUE(
      wait_until([&] { return logs.contains("Table summary bootstrap finished"); }, seconds(120)));
  // Published, stored and installed.
  ASSERT_NE(db_->table_shapes(), nullptr);
  EXPECT_TRUE(run(store_->reader()->get_persistence_global(
                      common::persistence::PersistenceGlobalKey::TableSummary))
                  .has_value());
  EXPECT_EQ(db_->latest_snapshot().table_count(value::TableNamespace::global(),
                                               value::TableName::from_str("items")),
            5u);
  const size_t after_bootstrap = checkpoints(logs);

  // Idle: nothing is due for a while.
  wait_until([] { return false; }, seconds(300));
  EXPECT_EQ(checkpoints(logs), after_bootstrap);
  // One commit: due once the last checkpoint is TABLE_SUMMARY_MAX_AGE_WITH_WRITES (600 s) old.
  insert_one();
  ASSERT_TRUE(wait_until([&] { return checkpoints(logs) > after_bootstrap; }, seconds(900)));
  EXPECT_EQ(db_->latest_snapshot().table_count(value::TableNamespace::global(),
                                               value::TableName::from_str("items")),
            6u);

  // A shutdown request ends the worker without finishing its wait.
  run(client.shutdown());
  EXPECT_TRUE(logs.contains("Shutting down table summary worker..."));
  run(client.shutdown());  // nothing left to stop
}

}  // namespace table_summary_worker_test
}  // namespace
}  // namespace quorva::application
