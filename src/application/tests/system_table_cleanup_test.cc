// The system table cleanup worker's steps over a whole database on SQLite.
#include "application/system_table_cleanup/system_table_cleanup.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include "application/database_workers.h"
#include "base/log/log.h"
#include "common/bootstrap_model/table_metadata.h"
#include "common/runtime/task_names.h"
#include "database/bootstrap_model/index_backfills.h"
#include "database/bootstrap_model/table.h"
#include "database/tests/index_worker_test_util.h"
#include "database/tests/retention_test_util.h"
#include "database/tests/sqlite_database_test.h"
#include "model/initialize.h"
#include "model/session_requests/session_requests.h"

namespace quorva::application::system_table_cleanup {
namespace {

namespace bm = database::bootstrap_model;
using common::bootstrap_model::TableState;
using database::testing::create_table;
using database::testing::eventually;
using database::testing::insert_doc;
using database::testing::int_object;
using model::session_requests::SessionRequestOutcome;
using model::session_requests::SessionRequestRecord;

constexpr auto kDay = std::chrono::hours(24);

class CleanupTest : public database::testing::SqliteDatabaseTest {
 protected:
  void SetUp() override {
    SqliteDatabaseTest::SetUp();
    run(model::initialize_application_system_tables(*db_));
  }
  SystemTableCleanupWorker worker() { return SystemTableCleanupWorker(rt_, *db_); }
  value::TabletId create_hidden(const std::string& name) {
    database::Transaction tx = begin();
    auto id = run(bm::TableModel(tx)._insert_table_metadata(
        value::TableNamespace::global(), value::TableName::from_str(name), std::nullopt,
        TableState::Hidden));
    commit(std::move(tx));
    return id.tablet_id;
  }
  TableState state_of(const value::TabletId& tablet) {
    database::Transaction tx = begin();
    return run(bm::TableModel(tx).get_table_metadata(tablet)).value().state;
  }
  void tick() {
    run(create_table(*db_, "ticks"));
    database::Transaction tx = begin();
    run(insert_doc(tx, "ticks", int_object({{"n", 1}})));
    commit(std::move(tx));
  }
};

TEST(HiddenTableAge, StrictlyOlderThanTheLimitGoes) {
  const double limit = 2.0 * 604800.0 * 1000.0;  // 14 days in ms
  const double created = 1'700'000'000'000.0;
  struct Case {
    double now;
    bool expired;
  };
  for (const Case& c : std::vector<Case>{{created + limit, false},
                                         {created + limit + 1, true},
                                         {created - 5, false}}) {
    EXPECT_EQ(hidden_table_expired(common::document::CreationTime::try_from(c.now),
                                   common::document::CreationTime::try_from(created), limit),
              c.expired)
        << c.now - created;
  }
}

TEST_F(CleanupTest, HiddenTablesOlderThanTwiceTheImportAgeAreDeleted) {
  const value::TabletId old_hidden = create_hidden("old_import");
  run(create_table(*db_, "active_table"));
  rt_->advance(kDay * 13);
  tick();
  const value::TabletId young_hidden = create_hidden("young_import");
  run(worker().cleanup_hidden_tables());
  EXPECT_EQ(state_of(old_hidden), TableState::Hidden);  // 13 days: kept
  rt_->advance(kDay * 2);
  tick();
  run(worker().cleanup_hidden_tables());
  EXPECT_EQ(state_of(old_hidden), TableState::Deleting);
  EXPECT_EQ(state_of(young_hidden), TableState::Hidden);
  database::Transaction tx = begin();
  EXPECT_TRUE(tx.table_mapping()
                  .namespace_view(value::TableNamespace::global())
                  .name_exists(value::TableName::from_str("active_table")));
}

TEST_F(CleanupTest, FinishedIndexBackfillRowsAreDeleted) {
  run(create_table(*db_, "items"));
  const value::ResolvedDocumentId building =
      run(database::testing::add_backfilling_index(*db_, "items", "by_n", {"n"}));
  database::Transaction tx = begin();
  const auto snapshot = db_->latest_snapshot();
  const value::TabletId items = snapshot.table_mapping()
                                    .namespace_view(value::TableNamespace::global())
                                    .id(value::TableName::from_str("items"))
                                    .tablet_id;
  const common::types::IndexId enabled = snapshot.index_registry.must_get_by_id(items).id();
  bm::IndexBackfillModel model(tx);
  run(model.initialize_backfill(enabled, std::nullopt, tx.begin_timestamp().ts()));
  run(model.initialize_backfill(common::types::IndexId(building.developer_id.internal_id()),
                                std::nullopt, tx.begin_timestamp().ts()));
  commit(std::move(tx));
  log::CapturedLogs logs;
  run(worker().cleanup_index_backfills());
  EXPECT_TRUE(logs.contains("Deleted 1 finished index backfills"));
  EXPECT_TRUE(run(database::testing::backfill_record(*db_, building)).has_value());
}

TEST_F(CleanupTest, SessionRequestsOlderThanTheRetentionGoInChunks) {
  for (uint32_t start = 0; start < 1000; start += 250) {
    database::Transaction tx = begin();
    for (uint32_t i = start; i < start + 250; ++i) {
      SessionRequestRecord record{
          sync_types::SessionId::from_str("2b4f36ad-7c4e-4fd1-9ad2-0c1f5e8f9a10"), i,
          SessionRequestOutcome{SessionRequestOutcome::Mutation{
              value::JsonPackedValue<value::PendingValue>::from_stored_text("1"), {}}},
          common::identity::InertIdentity::Unknown{}};
      run(model::session_requests::SessionRequestModel(tx).record_session_request(
          std::move(record), common::identity::Identity::system()));
    }
    commit(std::move(tx));
  }
  const value::TableName table = model::session_requests::SessionRequestsTable::table_name();
  auto limiter = std::make_shared<runtime::RateLimiter>(rt_, runtime::Quota::per_second(256));
  // Nothing is old enough yet: one empty read, no commit.
  {
    log::CapturedLogs logs;
    const auto cutoff = common::document::CreationTime::try_from(
        db_->now_ts_for_reads().sub(sync_types::Duration::from_secs(336 * 3600)).ts());
    auto cursor = run(worker().cleanup_system_table(table, std::nullopt, cutoff, limiter));
    EXPECT_EQ(cursor.has_value(), false);
    EXPECT_FALSE(logs.contains("deleted "));
  }
  rt_->advance(kDay * 15);
  tick();
  log::CapturedLogs logs;
  const auto cutoff = common::document::CreationTime::try_from(
      db_->now_ts_for_reads().sub(sync_types::Duration::from_secs(336 * 3600)).ts());
  auto cursor = run(worker().cleanup_system_table(table, std::nullopt, cutoff, limiter));
  ASSERT_TRUE(cursor.has_value());
  size_t commits = 0;
  size_t rows = 0;
  for (const auto& r : logs.records()) {
    if (r.message.rfind("deleted ", 0) == 0 && r.message.find(" documents from _session_requests") != std::string::npos) {
      ++commits;
      rows += std::stoul(r.message.substr(8));
    }
  }
  EXPECT_EQ(commits, 16u);  // 15 of 64 rows and one of 40
  EXPECT_EQ(rows, 1000u);
  // From the cursor nothing is left.
  logs.clear();
  auto again = run(worker().cleanup_system_table(table, cursor, cutoff, limiter));
  EXPECT_EQ(again->id, cursor->id);
  EXPECT_FALSE(logs.contains("deleted "));
}

// A table deleted before a restart: retention removes its documents once the document bound has
// passed its deletion, then the cleanup removes its `_tables` row.
class DeletedTableTest : public CleanupTest {
 protected:
  database::DatabaseOptions database_options() override {
    auto [tx, rx] = database::retention::deleted_tablet_channel();
    receiver_.emplace(std::move(rx));
    database::DatabaseOptions options;
    options.deleted_tablet_sender = std::move(tx);
    return options;
  }
  std::optional<database::retention::DeletedTabletReceiver> receiver_;
};

TEST_F(DeletedTableTest, DocumentsThenTheTablesRowGo) {
  run(create_table(*db_, "doomed"));
  {
    database::Transaction tx = begin();
    for (int i = 0; i < 20; ++i) run(insert_doc(tx, "doomed", int_object({{"n", i}})));
    commit(std::move(tx));
  }
  const value::TabletId doomed = db_->latest_snapshot()
                                     .table_mapping()
                                     .namespace_view(value::TableNamespace::global())
                                     .id(value::TableName::from_str("doomed"))
                                     .tablet_id;
  {
    database::Transaction tx = begin();
    run(bm::TableModel(tx).delete_active_table(value::TableNamespace::global(),
                                               value::TableName::from_str("doomed")));
    commit(std::move(tx));
  }
  reopen();
  auto workers = start_database_workers(rt_, *db_, store_, std::move(*receiver_),
                                        runtime::ShutdownSignal::empty());
  const std::string path = dir_.path() + "/db.sqlite3";
  EXPECT_EQ(database::testing::raw_documents(path, doomed).size(), 20u);
  rt_->advance(kDay * 15);
  tick();
  ASSERT_TRUE(run(eventually(
      *rt_, [&] { return !db_->latest_snapshot().table_mapping().id_exists(doomed); }, kDay)));
  EXPECT_TRUE(database::testing::raw_documents(path, doomed).empty());
  run(workers.shutdown());
}

}  // namespace
}  // namespace quorva::application::system_table_cleanup
