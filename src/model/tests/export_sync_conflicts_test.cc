// On both drivers: a lookup that found nothing conflicts with another commit that adds a row
// there, so an insert-when-absent never leaves two rows.
#include <gtest/gtest.h>

#include "model/tests/store_test_util.h"

#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "errors/error_chain.h"
#include "model/data_sync_progress/data_sync_progress.h"
#include "model/exports/exports.h"

namespace quorva::model {
namespace {
namespace export_sync_conflicts_test {

namespace bm = database::bootstrap_model;

class ExportSyncConflictsTest : public testing::StoreTest {
 protected:
  void insert(database::Transaction& tx, const value::TableName& table, value::QuorvaObject row) {
    (void)run(bm::SystemMetadataModel(tx, value::TableNamespace::global()).insert(table, std::move(row)));
  }
  void expect_conflict(database::Transaction tx) {
    errors::Error e = run_error(od_->db->commit_with_write_source(std::move(tx), "test"));
    EXPECT_TRUE(errors::is_occ(e)) << e.chain();
  }
};

TEST_P(ExportSyncConflictsTest, ExportInStateSeesALaterRequest) {
  const exports::Export requested = exports::Export::requested(
      exports::ExportFormat{}, common::components::ComponentId::root(),
      exports::ExportRequestor::SnapshotExport, 1);
  database::Transaction first = begin();
  ASSERT_FALSE(run(exports::ExportsModel(first).export_in_state("requested")).has_value());
  database::Transaction second = begin();
  insert(second, exports::ExportsTable::table_name(), requested.to_object());
  commit(std::move(second));
  insert(first, exports::ExportsTable::table_name(), requested.to_object());
  expect_conflict(std::move(first));
  database::Transaction check = begin();
  EXPECT_EQ(run(exports::ExportsModel(check).list()).size(), 1u);
}

TEST_P(ExportSyncConflictsTest, DataSyncGetSeesALaterRecord) {
  const data_sync_progress::DataSyncProgressMetadata record{
      "sync", 1, data_sync_progress::UpToDate{}};
  database::Transaction first = begin();
  ASSERT_FALSE(run(data_sync_progress::DataSyncProgressModel(first).get("sync")).has_value());
  database::Transaction second = begin();
  insert(second, data_sync_progress::DataSyncProgressTable::table_name(), record.to_object());
  commit(std::move(second));
  insert(first, data_sync_progress::DataSyncProgressTable::table_name(), record.to_object());
  expect_conflict(std::move(first));
  database::Transaction check = begin();
  EXPECT_TRUE(run(data_sync_progress::DataSyncProgressModel(check).get("sync")).has_value());
}

INSTANTIATE_TEST_SUITE_P(Drivers, ExportSyncConflictsTest,
                         ::testing::Values(testing::Driver::Sqlite, testing::Driver::Postgres),
                         testing::driver_test_name);

}  // namespace export_sync_conflicts_test
}  // namespace
}  // namespace quorva::model
