// The system table cleanup worker's steps over a whole database on SQLite.
#include "application/system_table_cleanup/system_table_cleanup.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "application/database_workers.h"
#include "base/log/log.h"
#include "common/bootstrap_model/table_metadata.h"
#include "common/runtime/task_names.h"
#include "database/bootstrap_model/index_backfills.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/bootstrap_model/table.h"
#include "database/system_query/system_query.h"
#include "database/tests/index_worker_test_util.h"
#include "database/tests/retention_test_util.h"
#include "database/tests/sqlite_database_test.h"
#include "metrics/tests/metrics_util.h"
#include "model/exports/exports.h"
#include "model/initialize.h"
#include "model/modules/module_model.h"
#include "model/session_requests/session_requests.h"
#include "model/source_packages/source_packages.h"
#include "storage/local.h"

namespace quorva::application::system_table_cleanup {
namespace {
namespace system_table_cleanup_test {

namespace bm = database::bootstrap_model;
using common::bootstrap_model::TableState;
using database::testing::create_table;
using database::testing::eventually;
using database::testing::insert_doc;
using database::testing::int_object;
using model::session_requests::SessionRequestOutcome;
using model::session_requests::SessionRequestRecord;

constexpr auto kDay = std::chrono::hours(24);
constexpr int64_t kDayNs = 86'400'000'000'000;

class CleanupTest : public database::testing::SqliteDatabaseTest {
 protected:
  void SetUp() override {
    SqliteDatabaseTest::SetUp();
    run(model::initialize_application_system_tables(*db_));
    exports_ = storage::LocalDirStorage::for_use_case(rt_, dir_.path() + "/storage",
                                                      storage::StorageUseCase::Exports);
  }
  SystemTableCleanupWorker worker() { return SystemTableCleanupWorker(rt_, *db_, exports_); }
  // An `_exports` row in `state` with the given timestamp fields and archive key.
  value::ResolvedDocumentId put_export(const std::string& state,
                                       std::vector<std::pair<std::string, int64_t>> timestamps,
                                       std::optional<std::string> key = std::nullopt) {
    value::FieldMap fields;
    fields.insert_or_assign(value::FieldName::from_str("state"), value::QuorvaValue::string(state));
    for (const auto& [name, ts] : timestamps) {
      fields.insert_or_assign(value::FieldName::from_str(name), value::QuorvaValue::int64(ts));
    }
    if (key.has_value()) {
      fields.insert_or_assign(value::FieldName::from_str("zip_object_key"),
                              value::QuorvaValue::string(*key));
    }
    // The rest of a whole export document of the state, where the case does not set it.
    value::FieldMap format;
    format.insert_or_assign(value::FieldName::from_str("format"), value::QuorvaValue::string("zip"));
    format.insert_or_assign(value::FieldName::from_str("include_storage"),
                            value::QuorvaValue::boolean(false));
    fields.insert_or_assign(value::FieldName::from_str("format"),
                            value::QuorvaValue(value::QuorvaObject::try_from(std::move(format))));
    fields.insert_or_assign(value::FieldName::from_str("requestor"),
                            value::QuorvaValue::string("snapshotExport"));
    const auto fill = [&](std::string_view name, value::QuorvaValue v) {
      fields.try_emplace(value::FieldName::from_str(name), std::move(v));
    };
    if (state != "failed" && state != "canceled") fill("expiration_ts", value::QuorvaValue::int64(0));
    if (state == "completed") {
      fill("complete_ts", value::QuorvaValue::int64(0));
      fill("zip_object_key", value::QuorvaValue::string("unused"));
    }
    database::Transaction tx = begin();
    auto id = run(bm::SystemMetadataModel(tx, value::TableNamespace::global())
                      .insert(model::exports::ExportsTable::table_name(),
                              value::QuorvaObject::try_from(std::move(fields))));
    commit(std::move(tx));
    return id;
  }
  std::set<value::ResolvedDocumentId> exports_left() {
    database::Transaction tx = begin();
    std::set<value::ResolvedDocumentId> out;
    for (const auto& row :
         run(database::query_system(tx, value::TableNamespace::global(),
                                    database::SystemIndex<model::exports::ExportsTable>::by_id())
                 .all())) {
      out.insert(row->id());
    }
    return out;
  }
  void put_archive(const std::string& key) {
    run(exports_->put_object(storage::ObjectKey::try_from(key),
                             storage::Bytes(std::string("zip"))));
  }
  bool archive_exists(const std::string& key) {
    return run(exports_->get_object_attributes(storage::ObjectKey::try_from(key))).has_value();
  }
  int64_t now_ns() { return static_cast<int64_t>(db_->now_ts_for_reads().ts().nanos()); }
  value::TabletId create_hidden(const std::string& name) {
    database::Transaction tx = begin();
    auto id = run(bm::TableModel(tx)._insert_table_metadata(value::TableNamespace::global(),
                                                            value::TableName::from_str(name),
                                                            std::nullopt, TableState::Hidden));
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
  std::shared_ptr<storage::LocalDirStorage> exports_;
};

TEST(HiddenTableAge, StrictlyOlderThanTheLimitGoes) {
  const double limit = 2.0 * 604800.0 * 1000.0;  // 14 days in ms
  const double created = 1'700'000'000'000.0;
  struct Case {
    double now;
    bool expired;
  };
  for (const Case& c : std::vector<Case>{
           {created + limit, false}, {created + limit + 1, true}, {created - 5, false}}) {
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
    if (r.message.rfind("deleted ", 0) == 0 &&
        r.message.find(" documents from _session_requests") != std::string::npos) {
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

// The cutoff itself is kept; one nanosecond below it goes. Only completed exports give keys.
TEST_F(CleanupTest, ExportsEndedBeforeTheCutoffAreDeleted) {
  const int64_t cutoff = now_ns() + 1000;
  struct Case {
    std::string state;
    std::string field;
    int64_t ts;
    bool deleted;
  };
  const std::vector<Case> cases = {
      {"completed", "expiration_ts", cutoff, false},
      {"completed", "expiration_ts", cutoff - 1, true},
      {"failed", "failed_ts", cutoff, false},
      {"failed", "failed_ts", cutoff - 1, true},
      {"canceled", "canceled_ts", cutoff, false},
      {"canceled", "canceled_ts", cutoff - 1, true},
      {"requested", "start_ts", 0, false},
      {"in_progress", "start_ts", 0, false},
  };
  std::vector<value::ResolvedDocumentId> ids;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::optional<std::string> key;
    if (c.state == "completed") key = "archive-" + std::to_string(i);
    ids.push_back(put_export(c.state, {{"start_ts", 0}, {c.field, c.ts}}, key));
  }
  database::Transaction tx = begin();
  const std::vector<std::string> keys = run(
      model::exports::ExportsModel(tx).cleanup_expired(sync_types::Timestamp::from_i64(cutoff)));
  commit(std::move(tx));
  EXPECT_EQ(keys, std::vector<std::string>{"archive-1"});
  const auto left = exports_left();
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(left.contains(ids[i]), !cases[i].deleted) << cases[i].state << " " << cases[i].ts;
  }
}

// Thirty days after they ended, exports go with their archives; an archive already gone counts
// as deleted; running ones stay however old.
TEST_F(CleanupTest, ExpiredExportsGoWithTheirArchives) {
  const int64_t t0 = now_ns();
  put_archive("done");
  put_archive("later");
  put_export("completed", {{"start_ts", t0}, {"expiration_ts", t0}}, "done");
  const auto later =
      put_export("completed", {{"start_ts", t0}, {"expiration_ts", t0 + 10 * kDayNs}}, "later");
  put_export("completed", {{"start_ts", t0}, {"expiration_ts", t0}}, "gone");
  put_export("failed", {{"start_ts", t0}, {"failed_ts", t0}});
  const auto requested = put_export("requested", {{"start_ts", 0}});
  const auto running = put_export("in_progress", {{"start_ts", 0}});
  // 29 days on: nothing has expired yet.
  rt_->advance(kDay * 29);
  tick();
  run(worker().cleanup_expired_exports());
  EXPECT_EQ(exports_left().size(), 6u);
  rt_->advance(kDay * 2);
  tick();
  const double before = metrics::testing::metric_value("export_table_cleanup_rows_total");
  log::CapturedLogs logs;
  run(worker().cleanup_expired_exports());
  EXPECT_EQ(exports_left(), (std::set<value::ResolvedDocumentId>{later, requested, running}));
  EXPECT_FALSE(archive_exists("done"));
  EXPECT_TRUE(archive_exists("later"));
  EXPECT_EQ(metrics::testing::metric_value("export_table_cleanup_rows_total") - before, 2);
  EXPECT_TRUE(logs.contains("Deleted 2 expired snapshots"));
}

// An archive that cannot be deleted keeps every row of the pass; once it can, the next pass
// removes them.
TEST_F(CleanupTest, AFailedArchiveDeletionKeepsTheRows) {
  const int64_t t0 = now_ns();
  put_export("completed", {{"start_ts", t0}, {"expiration_ts", t0}}, "stuck");
  put_export("failed", {{"start_ts", t0}, {"failed_ts", t0}});
  // A directory in the archive's place: unlinking it fails even for root.
  const std::string stuck = exports_->dir() + "/stuck.blob";
  std::filesystem::create_directories(stuck);
  rt_->advance(kDay * 31);
  tick();
  log::CapturedLogs logs;
  (void)run_error(worker().cleanup_expired_exports());
  EXPECT_EQ(exports_left().size(), 2u);
  EXPECT_FALSE(logs.contains("expired snapshots"));
  std::filesystem::remove(stuck);
  run(worker().cleanup_expired_exports());
  EXPECT_TRUE(exports_left().empty());
  EXPECT_TRUE(logs.contains("Deleted 1 expired snapshots"));
}

// Packages no module refers to go, at most 1000 a pass; the one the deployed modules use stays.
TEST_F(CleanupTest, UnreferencedSourcePackagesAreDeleted) {
  namespace sp = model::source_packages;
  const value::TableNamespace root = value::TableNamespace::global();
  auto package = [] {
    return sp::SourcePackage{common::types::ObjectKey::try_from("pkg"),
                             value::Sha256::hash(std::string_view("p")),
                             std::nullopt,
                             {10, 20},
                             std::nullopt};
  };
  database::Transaction tx = begin();
  const sp::SourcePackageId used = run(sp::SourcePackageModel(tx, root).put(package()));
  for (int i = 0; i < 1001; ++i) (void)run(sp::SourcePackageModel(tx, root).put(package()));
  std::vector<model::config::ModuleConfig> modules = {model::config::ModuleConfig{
      sync_types::ModulePath::from_str("_deps/app.js"), model::modules::ModuleSource("export {};"),
      std::nullopt, common::functions::ModuleEnvironment::Isolate}};
  (void)run(model::modules::ModuleModel(tx).apply(common::components::ComponentId::root(),
                                                  std::move(modules), used, {}));
  commit(std::move(tx));
  auto packages_left = [&] {
    database::Transaction read = begin();
    std::vector<value::DeveloperDocumentId> out;
    for (const auto& row :
         run(database::query_system(read, root,
                                    database::SystemIndex<sp::SourcePackagesTable>::by_id())
                 .all())) {
      out.push_back(row->id().developer_id);
    }
    return out;
  };
  log::CapturedLogs logs;
  run(worker().cleanup_unused_source_packages());
  EXPECT_TRUE(logs.contains("Deleted 1000 unreferenced SourcePackages"));
  EXPECT_EQ(packages_left().size(), 2u);
  run(worker().cleanup_unused_source_packages());
  EXPECT_TRUE(logs.contains("Deleted 1 unreferenced SourcePackages"));
  EXPECT_EQ(packages_left(), std::vector<value::DeveloperDocumentId>{used.id()});
  logs.clear();
  run(worker().cleanup_unused_source_packages());
  EXPECT_FALSE(logs.contains("unreferenced SourcePackages"));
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
  auto workers = start_database_workers(rt_, *db_, store_, exports_, std::move(*receiver_),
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

}  // namespace system_table_cleanup_test
}  // namespace
}  // namespace quorva::application::system_table_cleanup
