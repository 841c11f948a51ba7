// The system table cleanup under knob values set in this process's environment by its ctest entry
// (knobs are read once per process): with the cleanup switched off, deleted tables still lose
// their documents (their `_tables` rows stay); a delete concurrency of 0 is refused at the step
// that uses it.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdlib>
#include <string>

#include "application/database_workers.h"
#include "base/log/log.h"
#include "common/bootstrap_model/table_metadata.h"
#include "database/bootstrap_model/table.h"
#include "database/tests/retention_test_util.h"
#include "database/tests/sqlite_database_test.h"
#include "model/initialize.h"
#include "storage/local.h"

namespace quorva::application {
namespace {

namespace bm = database::bootstrap_model;
using common::bootstrap_model::TableState;
using database::testing::create_table;
using database::testing::eventually;
using database::testing::insert_doc;
using database::testing::int_object;

constexpr auto kDay = std::chrono::hours(24);

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

class CleanupKnobsTest : public database::testing::SqliteDatabaseTest {
 protected:
  void SetUp() override {
    SqliteDatabaseTest::SetUp();
    run(model::initialize_application_system_tables(*db_));
  }
  database::DatabaseOptions database_options() override {
    auto [tx, rx] = database::retention::deleted_tablet_channel();
    receiver_.emplace(std::move(rx));
    database::DatabaseOptions options;
    options.deleted_tablet_sender = std::move(tx);
    return options;
  }
  // A table of `n` documents, deleted; its tablet.
  value::TabletId deleted_table(const std::string& name, int n) {
    run(create_table(*db_, name));
    {
      database::Transaction tx = begin();
      for (int i = 0; i < n; ++i) run(insert_doc(tx, name, int_object({{"n", i}})));
      commit(std::move(tx));
    }
    const value::TabletId tablet = db_->latest_snapshot()
                                       .table_mapping()
                                       .namespace_view(value::TableNamespace::global())
                                       .id(value::TableName::from_str(name))
                                       .tablet_id;
    database::Transaction tx = begin();
    run(bm::TableModel(tx).delete_active_table(value::TableNamespace::global(),
                                               value::TableName::from_str(name)));
    commit(std::move(tx));
    return tablet;
  }
  void tick() {
    run(create_table(*db_, "ticks"));
    database::Transaction tx = begin();
    run(insert_doc(tx, "ticks", int_object({{"n", 1}})));
    commit(std::move(tx));
  }
  TableState state_of(const value::TabletId& tablet) {
    database::Transaction tx = begin();
    return run(bm::TableModel(tx).get_table_metadata(tablet)).value().state;
  }
  DatabaseWorkers start_workers() {
    return start_database_workers(
        rt_, *db_, store_,
        storage::LocalDirStorage::for_use_case(rt_, dir_.path() + "/storage",
                                               storage::StorageUseCase::Exports),
        std::move(*receiver_), runtime::ShutdownSignal::empty());
  }
  std::optional<database::retention::DeletedTabletReceiver> receiver_;
};

// Cleanup off: the receiver is dropped at the start. Every deleted table, not only the first,
// still loses its documents; the closed channel is said once and the rows stay Deleting.
TEST_F(CleanupKnobsTest, CleanupOffStillDeletesTheDocumentsOfEveryDeletedTable) {
  if (env("MAX_SESSION_CLEANUP_DURATION_HOURS") != "0") GTEST_SKIP() << "for the cleanup-off entry";
  const std::vector<value::TabletId> tablets = {
      deleted_table("first", 30), deleted_table("second", 30), deleted_table("third", 30)};
  reopen();
  log::CapturedLogs logs;
  DatabaseWorkers workers = start_workers();
  const std::string path = dir_.path() + "/db.sqlite3";
  for (const auto& tablet : tablets) {
    EXPECT_EQ(database::testing::raw_documents(path, tablet).size(), 30u);
  }
  rt_->advance(kDay * 15);
  tick();
  ASSERT_TRUE(run(eventually(
      *rt_,
      [&] {
        for (const auto& tablet : tablets) {
          if (!database::testing::raw_documents(path, tablet).empty()) return false;
        }
        return true;
      },
      kDay)));
  EXPECT_TRUE(logs.contains("Forcibly disabling system table cleanup"));
  size_t closed = 0;
  for (const auto& r : logs.records()) {
    if (r.message.find("deleted-tablet channel closed") != std::string::npos) ++closed;
  }
  EXPECT_EQ(closed, 1u);
  for (const auto& tablet : tablets) EXPECT_EQ(state_of(tablet), TableState::Deleting);
  run(workers.shutdown());
}

// A delete concurrency of 0 would wait for ever on the first chunk: each cycle fails at the
// session request step with a clear error; the hard deletion of deleted tables still runs.
TEST_F(CleanupKnobsTest, ZeroDeleteConcurrencyIsRefused) {
  if (env("SESSION_CLEANUP_DELETE_CONCURRENCY") != "0") GTEST_SKIP() << "for the concurrency entry";
  const value::TabletId doomed = deleted_table("doomed", 5);
  reopen();
  log::CapturedLogs logs;
  DatabaseWorkers workers = start_workers();
  rt_->advance(kDay * 15);
  tick();
  ASSERT_TRUE(run(eventually(
      *rt_,
      [&] {
        return logs.contains("SESSION_CLEANUP_DELETE_CONCURRENCY must be at least 1") &&
               !db_->latest_snapshot().table_mapping().id_exists(doomed);
      },
      kDay)));
  EXPECT_TRUE(logs.contains("SystemTableCleanupWorker died"));
  EXPECT_TRUE(database::testing::raw_documents(dir_.path() + "/db.sqlite3", doomed).empty());
  run(workers.shutdown());
}

}  // namespace
}  // namespace quorva::application
