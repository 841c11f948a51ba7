// Data-sync progress: the stored document and the lookup by sync id.
#include <gtest/gtest.h>

#include "model/data_sync_progress/data_sync_progress.h"

#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <limits>

#include "database/bootstrap_model/system_metadata.h"
#include "errors/testing.h"
#include "model/tests/model_test_util.h"
#include "value/value_json.h"

namespace quorva::model::data_sync_progress {
namespace {
namespace data_sync_progress_test {

using errors::testing::catch_error;

value::QuorvaObject object(std::string_view json) {
  return value::object_from_internal_json(json::parse(json));
}

DataSyncProgressMetadata snapshotting(std::string sync_id, std::string_view component) {
  return DataSyncProgressMetadata{
      std::move(sync_id), 1000,
      Snapshotting{1, 3, common::components::ComponentPath::from_str(component),
                   value::TableName::from_str("_storage"), 5, 10, 50, 40}};
}

std::string int64(int64_t v) {
  return value::json_serialize(value::QuorvaValue::int64(v));
}

TEST(DataSyncProgressRecordTest, WritesAndReadsEachState) {
  Stale stale;
  stale.total_tables = 2;
  stale.synced_ts = -1;
  UpToDate up;
  up.num_documents_synced = std::numeric_limits<int64_t>::max();
  const DataSyncProgressMetadata records[] = {
      snapshotting("s", ""),
      snapshotting("s", "chat/inner"),
      {"", 0, stale},
      {"s", static_cast<uint64_t>(std::numeric_limits<int64_t>::max()), up},
  };
  for (const auto& r : records) {
    EXPECT_EQ(DataSyncProgressMetadata::from_document_object(r.to_object()), r);
  }
  EXPECT_EQ(value::json_serialize(snapshotting("s", "").to_object()),
            R"({"lastUpdatedMs":)" + int64(1000) +
                R"(,"state":{"currentComponent":"","currentTable":"_storage",)"
                R"("numDocumentsSynced":)" + int64(50) + R"(,"numDocumentsSyncedInCurrentTable":)" +
                int64(5) + R"(,"numTablesSynced":)" + int64(1) + R"(,"totalDocuments":)" +
                int64(40) + R"(,"totalDocumentsInCurrentTable":)" + int64(10) +
                R"(,"totalTables":)" + int64(3) + R"(,"type":"Snapshotting"},"syncId":"s"})");
  DataSyncProgressMetadata too_large{"s", 0, Stale{}};
  too_large.last_updated_ms = static_cast<uint64_t>(1) << 63;
  EXPECT_EQ(catch_error([&] { (void)too_large.to_object(); }).message.substr(0, 47),
            "Integer isn't in range for QuorvaValue::Int64: ");
}

TEST(DataSyncProgressRecordTest, ReadingRules) {
  const std::string stale = R"("type":"Stale","totalTables":)" + int64(1) +
                            R"(,"numDocumentsSynced":)" + int64(2) + R"(,"syncedTs":)" + int64(3);
  const auto doc = [&](std::string state, std::string last = int64(5)) {
    return R"({"syncId":"s","lastUpdatedMs":)" + last + R"(,"state":{)" + state + "}}";
  };
  const std::string snapshot_fields =
      R"("numTablesSynced":)" + int64(0) + R"(,"totalTables":)" + int64(0) +
      R"(,"numDocumentsSyncedInCurrentTable":)" + int64(0) +
      R"(,"totalDocumentsInCurrentTable":)" + int64(0) + R"(,"numDocumentsSynced":)" + int64(0) +
      R"(,"totalDocuments":)" + int64(0);
  // Fields of other variants and of the document are skipped.
  const auto read = DataSyncProgressMetadata::from_document_object(object(
      R"({"_id":"x","_creationTime":1.0,"extra":1,"syncId":"s","lastUpdatedMs":)" + int64(5) +
      R"(,"state":{)" + stale + R"(,"currentTable":"t","numTablesSynced":)" + int64(1) + "}}"));
  EXPECT_TRUE(std::holds_alternative<Stale>(read.state));
  const std::pair<std::string, std::string> refusals[] = {
      {R"({"lastUpdatedMs":)" + int64(5) + "}", "missing field `syncId`"},
      {R"({"syncId":"s"})", "missing field `lastUpdatedMs`"},
      {R"({"syncId":"s","lastUpdatedMs":)" + int64(5) + "}", "missing field `state`"},
      {R"({"syncId":1.0,"lastUpdatedMs":)" + int64(5) + "}",
       "Invalid type: received Float64, expected String"},
      {doc(stale, "5.0"), "Invalid type: received Float64, expected Int64"},
      {doc(stale, int64(-1)), "QuorvaValueType::Int64 was out of range"},
      {R"({"syncId":"s","lastUpdatedMs":)" + int64(5) + R"(,"state":"x"})",
       "invalid type: string \"x\", expected internally tagged enum SerializedDataSyncState"},
      {doc(R"("totalTables":1)"), "missing field `type`"},
      {doc(R"("type":"stale")"), "unknown variant `stale`, expected one of `Snapshotting`, `Stale`, `UpToDate`"},
      {doc(R"("type":"upToDate")"), "unknown variant `upToDate`, expected one of `Snapshotting`, `Stale`, `UpToDate`"},
      {doc(R"("type":"Stale","totalTables":)" + int64(1)), "missing field `numDocumentsSynced`"},
      {doc(R"("type":"Snapshotting","currentComponent":"a//b","currentTable":"t",)" + snapshot_fields),
       "Identifier cannot be empty"},
      {doc(R"("type":"Snapshotting","currentComponent":"/a","currentTable":"t",)" + snapshot_fields),
       "Identifier cannot be empty"},
      {doc(R"("type":"Snapshotting","currentComponent":"","currentTable":"1t",)" + snapshot_fields),
       "Invalid first character '1' in 1t"},
  };
  for (const auto& [text, message] : refusals) {
    const std::string got =
        catch_error([&] { (void)DataSyncProgressMetadata::from_document_object(object(text)); })
            .message;
    EXPECT_EQ(got.substr(0, message.size()), message) << text << "\n" << got;
  }
}

class DataSyncProgressModelTest : public model::testing::ModelDatabaseTest {
 protected:
  void SetUp() override {
    ModelDatabaseTest::SetUp();
    create_table<DataSyncProgressTable>();
  }
  value::ResolvedDocumentId insert(database::Transaction& tx, const DataSyncProgressMetadata& r) {
    return run(database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
                   .insert(DataSyncProgressTable::table_name(), r.to_object()));
  }
};

TEST_F(DataSyncProgressModelTest, GetBySyncId) {
  database::Transaction tx = begin();
  EXPECT_FALSE(run(DataSyncProgressModel(tx).get("ab")).has_value());
  const auto ab = insert(tx, snapshotting("ab", ""));
  const auto abc = insert(tx, snapshotting("abc", "chat"));
  // Written earlier in the same transaction, and one id a prefix of the other.
  const auto found = run(DataSyncProgressModel(tx).get("ab"));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ((*found)->id(), ab);
  EXPECT_EQ((*found)->value(), snapshotting("ab", ""));
  EXPECT_EQ((*run(DataSyncProgressModel(tx).get("abc")))->id(), abc);
  EXPECT_FALSE(run(DataSyncProgressModel(tx).get("a")).has_value());
  insert(tx, snapshotting("ab", "chat"));
  EXPECT_EQ(catch_error([&] { (void)run(DataSyncProgressModel(tx).get("ab")); }).message,
            "expected at most 1 document from index _data_sync_progress.by_sync_id, got 2");
  EXPECT_TRUE(run(DataSyncProgressModel(tx).get("abc")).has_value());

  std::vector<std::string> names;
  for (const auto& index : DataSyncProgressTable::indexes()) {
    names.push_back(index.name().to_string() + " " + index.fields().to_text());
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "_data_sync_progress.by_sync_id [syncId, _creationTime]",
                       "_data_sync_progress.by_last_updated [lastUpdatedMs, _creationTime]"}));
}

TEST_F(DataSyncProgressModelTest, TableCheckRefusesWhatDoesNotRead) {
  database::Transaction tx = begin();
  const auto id = insert(tx, snapshotting("s", ""));
  const auto& table = *database::erased_system_table<DataSyncProgressTable>();
  const auto ct = common::document::CreationTime::try_from(1.0);
  table.validate_document(
      common::document::ResolvedDocument::make(id, ct, snapshotting("s", "").to_object()));
  const auto refused = catch_error([&] {
    table.validate_document(
        common::document::ResolvedDocument::make(id, ct, object(R"({"syncId":"s"})")));
  });
  EXPECT_EQ(refused.message, "Failed to parse document id: " + id.developer_id.encode());
  EXPECT_NE(refused.chain.find("missing field `lastUpdatedMs`"), std::string::npos) << refused.chain;
}

}  // namespace data_sync_progress_test
}  // namespace
}  // namespace quorva::model::data_sync_progress
