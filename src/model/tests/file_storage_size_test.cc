// The total size of stored files over a whole database on SQLite: the target tables, the
// incremental walk (`sync_totals`) and the tracker's resume rules. Also built as an envtest with
// FILE_STORAGE_SIZE_MIN_DOCUMENTS_TO_RESUME=2, where the tracker resumes its saved progress; the
// expectations follow the knob's value.
#include "model/file_storage/file_storage_size.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <optional>
#include <utility>

#include "base/log/log.h"
#include "common/knobs/knobs.h"
#include "database/bootstrap_model/table.h"
#include "database/database_snapshot.h"
#include "errors/testing.h"
#include "model/tests/file_storage_test_util.h"

namespace quorva::model::file_storage {
namespace {
namespace file_storage_size_test {

using errors::testing::catch_error;
using testing::component_ns;
using testing::entry;

constexpr std::string_view kResumeFailed = "Resuming file storage size sync failed";

class FileStorageSizeTest : public testing::FileStorageDatabase {
 protected:
  // Lets the committer publish a repeatable timestamp past every commit so far: the walks read
  // persistence only up to it.
  void settle() { rt_->advance(std::chrono::seconds(10)); }

  FileStorageDataSync data_sync() {
    return FileStorageDataSync::from_snapshot(db_->latest_database_snapshot(), rt_);
  }
  FileStorageTargetTables targets() {
    database::Transaction tx = begin();
    return file_storage_target_tables(tx);
  }
  FileStorageSyncProgress sync(std::optional<FileStorageSyncProgress> from,
                               const FileStorageDataSync& sync) {
    settle();
    return run(sync_totals(std::move(from), sync, targets()));
  }
  int64_t total(FileStorageSizeTracker& tracker) {
    settle();
    return run(tracker.total_size(db_->latest_database_snapshot()));
  }
  void replace(const value::ResolvedDocumentId& id, const FileStorageEntry& e) {
    database::Transaction tx = begin();
    run(database::bootstrap_model::SystemMetadataModel(tx, id_namespace(tx, id))
            .replace(id, e.to_object()));
    commit(std::move(tx));
  }
  void remove(const value::ResolvedDocumentId& id) {
    database::Transaction tx = begin();
    run(database::bootstrap_model::SystemMetadataModel(tx, id_namespace(tx, id))
            .delete_document(id));
    commit(std::move(tx));
  }
  static value::TableNamespace id_namespace(database::Transaction& tx,
                                            const value::ResolvedDocumentId& id) {
    return tx.table_mapping().tablet_namespace(id.tablet_id);
  }
  value::TabletId file_storage_tablet(const value::TableNamespace& ns) {
    database::Transaction tx = begin();
    return tx.table_mapping().namespace_view(ns).id(FileStorageTable::table_name()).tablet_id;
  }
  // A document that is not an entry, stored and then deleted: a walk of the log reads it, a
  // count from the start does not.
  void store_and_delete_unreadable() {
    database::Transaction tx = begin();
    value::FieldMap m = entry(200, 1).to_object().into_map();
    m.erase(value::FieldName::from_str("size"));
    value::ResolvedDocumentId bad = insert(tx, value::QuorvaObject::try_from(std::move(m)));
    commit(std::move(tx));
    remove(bad);
  }
  static bool resumes(int64_t files) {
    return files >= *common::knobs::FILE_STORAGE_SIZE_MIN_DOCUMENTS_TO_RESUME;
  }
};

TEST_F(FileStorageSizeTest, TargetTablesAreTheActiveFileStorageTablesOfEveryNamespace) {
  create_file_storage(component_ns(1));
  create_file_storage(component_ns(2));
  FileStorageTargetTables t = targets();
  ASSERT_EQ(t.size(), 3u);
  database::Transaction tx = begin();
  const auto by_id = tx.index().index_registry().by_id_indexes();
  for (const value::TableNamespace& ns :
       {value::TableNamespace::global(), component_ns(1), component_ns(2)}) {
    const value::TabletId tablet = file_storage_tablet(ns);
    ASSERT_TRUE(t.contains(tablet));
    EXPECT_EQ(t.at(tablet), by_id.at(tablet));
  }
  const value::TabletId deleted = file_storage_tablet(component_ns(2));
  run(database::bootstrap_model::TableModel(tx).delete_table_by_id_bypassing_schema_enforcement(
      deleted));
  commit(std::move(tx));
  EXPECT_EQ(targets().size(), 2u);
  EXPECT_FALSE(targets().contains(deleted));
}

TEST_F(FileStorageSizeTest, FirstWalkCountsEveryEntryAndLaterWalksApplyTheChanges) {
  const FileStorageDataSync reader = data_sync();
  FileStorageSyncProgress empty = sync(std::nullopt, reader);
  EXPECT_EQ(empty.total_size, 0);
  EXPECT_EQ(empty.file_count, 0);

  create_file_storage(component_ns(1));
  const value::ResolvedDocumentId a = store(entry(1, 70));
  replace(a, entry(1, 100));  // counted once, at its current size
  const value::ResolvedDocumentId b = store(entry(2, 20));
  const value::ResolvedDocumentId c = store(entry(3, 3), component_ns(1));
  FileStorageSyncProgress first = sync(std::nullopt, reader);
  EXPECT_EQ(first.total_size, 123);
  EXPECT_EQ(first.file_count, 3);
  EXPECT_EQ(first.position.synced_tablets.size(), 2u);

  // A resumed walk starts from the saved counters: it reads only the log since.
  FileStorageSyncProgress offset = first;
  offset.total_size += 1000;
  EXPECT_EQ(sync(offset, reader).total_size, 1123);

  remove(a);                 // -100
  replace(b, entry(2, 50));  // +30
  store(entry(4, 7));        // +7
  replace(c, entry(3, 3));   // no change in size
  FileStorageSyncProgress later = sync(first, reader);
  EXPECT_EQ(later.total_size, 60);
  EXPECT_EQ(later.file_count, 3);
  EXPECT_GT(later.position.synced_ts, first.position.synced_ts);
  // The same as counting again from the start.
  FileStorageSyncProgress fresh = sync(std::nullopt, reader);
  EXPECT_EQ(fresh.total_size, later.total_size);
  EXPECT_EQ(fresh.file_count, later.file_count);
}

TEST_F(FileStorageSizeTest, WalkFailures) {
  const FileStorageDataSync reader = data_sync();
  FileStorageSyncProgress progress = sync(std::nullopt, reader);

  FileStorageSyncProgress ahead = progress;
  ahead.position.synced_ts = sync_types::Timestamp::max();
  auto caught = catch_error([&] { (void)sync(ahead, reader); });
  EXPECT_TRUE(caught.bad_request);
  EXPECT_EQ(caught.tag, "InvalidDataSyncCursor");
  EXPECT_EQ(caught.message, "data sync cursor is ahead of the deployment's latest timestamp");

  // Unreadable revisions fail the walk that reads them: the log walk reads both the insert and
  // the deletion's previous revision.
  store_and_delete_unreadable();
  auto unreadable = catch_error([&] { (void)sync(progress, reader); });
  EXPECT_THAT(unreadable.message, ::testing::StartsWith("Failed to parse document id: "));
  EXPECT_THAT(unreadable.chain, ::testing::HasSubstr("Missing 'size' in "));
  // A count from the start no longer meets it.
  EXPECT_EQ(sync(std::nullopt, reader).total_size, 0);
}

TEST_F(FileStorageSizeTest, TrackerTotalsAndResumes) {
  FileStorageSizeTracker tracker(data_sync());
  EXPECT_EQ(total(tracker), 0);
  ASSERT_TRUE(tracker.progress().has_value());

  store(entry(1, 10));
  const value::ResolvedDocumentId b = store(entry(2, 20));
  EXPECT_EQ(total(tracker), 30);
  EXPECT_EQ(tracker.progress()->file_count, 2);

  // Whether the next call resumes shows in the log: a resumed walk reads the unreadable
  // revision, fails, is reported, and the count is made again from the start.
  log::CapturedLogs logs;
  store_and_delete_unreadable();
  remove(b);
  EXPECT_EQ(total(tracker), 10);
  EXPECT_EQ(logs.contains(kResumeFailed), resumes(2));

  // A count that fails from the start is returned and leaves no progress.
  database::Transaction tx = begin();
  value::FieldMap m = entry(9, 1).to_object().into_map();
  m.insert_or_assign(value::FieldName::from_str("size"), value::QuorvaValue::string("big"));
  const value::ResolvedDocumentId bad = insert(tx, value::QuorvaObject::try_from(std::move(m)));
  commit(std::move(tx));
  auto caught = catch_error([&] { (void)total(tracker); });
  EXPECT_EQ(caught.message, "Failed to parse document id: " + bad.developer_id.encode());
  EXPECT_FALSE(tracker.progress().has_value());
  remove(bad);
  EXPECT_EQ(total(tracker), 10);
}

TEST_F(FileStorageSizeTest, DeletedComponentMakesTheTrackerCountAgain) {
  create_file_storage(component_ns(1));
  store(entry(1, 10));
  store(entry(2, 20), component_ns(1));
  store(entry(3, 30), component_ns(1));
  FileStorageSizeTracker tracker(data_sync());
  EXPECT_EQ(total(tracker), 60);

  database::Transaction tx = begin();
  run(database::bootstrap_model::TableModel(tx).delete_table_by_id_bypassing_schema_enforcement(
      file_storage_tablet(component_ns(1))));
  commit(std::move(tx));
  log::CapturedLogs logs;
  store_and_delete_unreadable();
  EXPECT_EQ(total(tracker), 10);
  // The saved progress captured a table that is gone: never resumed.
  EXPECT_FALSE(logs.contains(kResumeFailed));
  EXPECT_EQ(tracker.progress()->position.synced_tablets.size(), 1u);
}

TEST_F(FileStorageSizeTest, NegativeTotalFailsAndIsNotSaved) {
  FileStorageSizeTracker tracker(data_sync());
  const value::ResolvedDocumentId odd = store(entry(1, -40));
  store(entry(2, 10));
  auto caught = catch_error([&] { (void)total(tracker); });
  EXPECT_EQ(caught.message, "DataSyncIterator returned negative file storage total -30");
  EXPECT_FALSE(tracker.progress().has_value());
  remove(odd);
  EXPECT_EQ(total(tracker), 10);
}

}  // namespace file_storage_size_test
}  // namespace
}  // namespace quorva::model::file_storage
