// Snapshot imports: states, formats and requestors, the stored record, and the model.
#include <gtest/gtest.h>

#include "model/snapshot_imports/snapshot_imports.h"

#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <limits>

#include "database/bootstrap_model/system_metadata.h"
#include "errors/testing.h"
#include "model/tests/model_test_util.h"
#include "value/value_json.h"

namespace quorva::model::snapshot_imports {
namespace {
namespace snapshot_imports_test {

using errors::testing::catch_error;
using S = ImportState;

value::QuorvaObject object(std::string_view json) {
  return value::object_from_internal_json(json::parse(json));
}

std::vector<ImportState> one_of_each_state() {
  return {
      {S::Uploaded{}},
      {S::WaitingForConfirmation{"Import 2 tables?", false}},
      {S::InProgress{"Importing \"notes\"", {"done a", "done b"}}},
      {S::Completed{sync_types::Timestamp::from_u64(5), 42}},
      {S::Failed{"x"}},
  };
}

TEST(ImportStateTest, TransitionRule) {
  const auto states = one_of_each_state();
  // Rows: from; columns: to, in variant order.
  const bool allowed[5][5] = {
      {false, true, false, false, true},
      {false, false, true, false, true},
      {false, false, true, true, true},
      {false, false, false, false, false},
      {false, false, false, false, false},
  };
  for (size_t from = 0; from < 5; ++from) {
    for (size_t to = 0; to < 5; ++to) {
      EXPECT_EQ(is_allowed_transition(states[from], states[to]), allowed[from][to])
          << states[from].debug_string() << " -> " << states[to].debug_string();
    }
  }
  EXPECT_EQ(catch_error([&] { check_transition(states[3], states[4]); }).message,
            "invalid import state transition Completed { ts: Timestamp(5), num_rows_written: 42 } "
            "-> Failed(\"x\")");
  EXPECT_EQ(states[1].debug_string(),
            R"(WaitingForConfirmation { info_message: "Import 2 tables?", require_manual_confirmation: false })");
  EXPECT_EQ(states[2].debug_string(),
            R"(InProgress { progress_message: "Importing \"notes\"", checkpoint_messages: ["done a", "done b"] })");
}

TEST(ImportStateTest, StoredForms) {
  for (const ImportState& s : one_of_each_state()) {
    EXPECT_EQ(ImportState::from_object(s.to_object()), s) << s.debug_string();
  }
  for (const ImportFormat& f :
       {ImportFormat{ImportFormat::Csv{value::TableName::from_str("notes")}},
        ImportFormat{ImportFormat::JsonLines{value::TableName::from_str("a")}},
        ImportFormat{ImportFormat::JsonArray{value::TableName::from_str("_b")}},
        ImportFormat{ImportFormat::Zip{}}}) {
    EXPECT_EQ(ImportFormat::from_object(f.to_object()), f) << f.debug_string();
  }
  const ImportRequestor restore{ImportRequestor::CloudRestore{std::numeric_limits<uint64_t>::max()}};
  EXPECT_EQ(value::json_serialize(restore.to_object()),
            R"({"sourceCloudBackupId":{"$integer":"//////////8="},"type":"cloudRestore"})");
  EXPECT_EQ(ImportRequestor::from_object(restore.to_object()), restore);

  const std::pair<std::string, ImportState> reads[] = {
      {R"({"state":"uploaded","extra":1})", {S::Uploaded{}}},
      {R"({"state":"waiting_for_confirmation"})", {S::WaitingForConfirmation{"", true}}},
      {R"({"state":"waiting_for_confirmation","require_manual_confirmation":null})",
       {S::WaitingForConfirmation{"", true}}},
      {R"({"state":"in_progress","checkpoint_messages":[]})", {S::InProgress{"Importing", {}}}},
  };
  for (const auto& [text, state] : reads) {
    EXPECT_EQ(ImportState::from_object(object(text)), state) << text;
  }
  EXPECT_EQ(ImportFormat::from_object(object(R"({"format":"zip","table":"t"})")),
            ImportFormat{ImportFormat::Zip{}});
  const std::pair<std::string, std::string> refusals[] = {
      {R"({"state":"in_progress"})", "missing field `checkpoint_messages`"},
      {R"({"state":"completed","timestamp":{"$integer":"//////////8="},"num_rows_written":{"$integer":"AAAAAAAAAAA="}})",
       "out of range integral type conversion attempted"},
      {R"({"state":"Uploaded"})",
       "unknown variant `Uploaded`, expected one of `uploaded`, `waiting_for_confirmation`, "
       "`in_progress`, `completed`, `failed`"},
      {R"({"state":"failed"})", "missing field `error_message`"},
      {R"({"state":"failed","error_message":null})", "invalid type: unit value, expected a string"},
  };
  for (const auto& [text, message] : refusals) {
    EXPECT_EQ(catch_error([&] { (void)ImportState::from_object(object(text)); }).message, message)
        << text;
  }
  EXPECT_EQ(catch_error([&] { (void)ImportFormat::from_object(object(R"({"format":"csv"})")); }).message,
            "missing field `table`");
  EXPECT_EQ(catch_error([&] {
              (void)ImportFormat::from_object(object(R"({"format":"csv","table":"1t"})"));
            }).message.substr(0, 26),
            "Invalid first character '1");
}

TEST(ImportModeTest, TextForms) {
  EXPECT_EQ(import_mode_from_str("ReplaceAll"), ImportMode::ReplaceAll);
  EXPECT_EQ(import_mode_from_request("replaceAll"), ImportMode::ReplaceAll);
  EXPECT_EQ(catch_error([&] { (void)import_mode_from_str("replaceAll"); }).message,
            "Matching variant not found");
  EXPECT_EQ(catch_error([&] { (void)import_mode_from_request("REPLACE"); }).message,
            "unknown variant `REPLACE`, expected one of `append`, `replace`, `replaceAll`, "
            "`requireEmpty`");
}

SnapshotImport record(ImportState state = {S::Uploaded{}}) {
  return SnapshotImport{std::move(state),
                        ImportFormat{ImportFormat::Csv{value::TableName::from_str("notes")}},
                        ImportMode::Replace,
                        ComponentPath::root(),
                        FullyQualifiedObjectKey("bucket/uploads/1"),
                        std::nullopt,
                        std::nullopt,
                        ImportRequestor{ImportRequestor::SnapshotImport{}}};
}

TEST(SnapshotImportRecordTest, StoredRecord) {
  SnapshotImport full = record({S::InProgress{"p", {}}});
  full.component_path = ComponentPath::from_str("chat");
  full.object_key = ObjectKey::try_from("uploads/a-b_c.d");
  full.member_id = 9;
  full.checkpoints = std::vector<ImportTableCheckpoint>{ImportTableCheckpoint{
      ComponentPath::from_str("chat"), value::TableName::from_str("_storage"),
      value::TabletId{{7}}, 10, 2, 3, 3, true}};
  for (const SnapshotImport& r : {record(), full}) {
    EXPECT_EQ(SnapshotImport::from_object_value(r.to_object()), r);
  }
  const std::string written = value::json_serialize(record().to_object());
  EXPECT_EQ(written,
            R"({"checkpoints":null,"component_path":null,"format":{"format":"csv","table":"notes"},)"
            R"("fq_object_key":"bucket/uploads/1","member_id":null,"mode":"Replace",)"
            R"("requestor":{"type":"snapshotImport"},"state":{"state":"uploaded"}})");
  EXPECT_NE(value::json_serialize(full.to_object()).find(R"("object_key":"uploads/a-b_c.d")"),
            std::string::npos);

  const std::string rest =
      R"("state":{"state":"uploaded"},"format":{"format":"zip"},"mode":"Append","requestor":{"type":"snapshotImport"})";
  EXPECT_EQ(std::get<FullyQualifiedObjectKey>(
                SnapshotImport::from_object_value(object("{" + rest + R"(,"fq_object_key":""})"))
                    .object_key),
            FullyQualifiedObjectKey(""));
  const std::string checkpoint =
      R"("display_table_name":"t","total_num_rows_to_write":{"$integer":"AQAAAAAAAAA="},)"
      R"("num_rows_written":{"$integer":"AQAAAAAAAAA="},"existing_rows_in_table":{"$integer":"AQAAAAAAAAA="},)"
      R"("existing_rows_to_delete":{"$integer":"AQAAAAAAAAA="})";
  const std::pair<std::string, std::string> refusals[] = {
      {"{" + rest + "}", "missing object key"},
      {"{" + rest + R"(,"object_key":null,"fq_object_key":null})", "missing object key"},
      {"{" + rest + R"(,"object_key":"a","fq_object_key":"b"})",
       "can't have both unqualified and fq object key"},
      {"{" + rest + R"(,"object_key":""})", "Condition failed: `OBJECT_KEY_REGEX.is_match(&s)`"},
      {"{" + rest + R"(,"object_key":"a b"})", "Condition failed: `OBJECT_KEY_REGEX.is_match(&s)`"},
      // The key is checked first.
      {R"({"state":{"state":"uploaded"},"format":{"format":"zip"},"mode":"replaceAll",)"
       R"("requestor":{"type":"snapshotImport"},"object_key":"a b"})",
       "Condition failed: `OBJECT_KEY_REGEX.is_match(&s)`"},
      {R"({"state":{"state":"uploaded"},"format":{"format":"zip"},"mode":"replaceAll",)"
       R"("requestor":{"type":"snapshotImport"},"object_key":"a"})",
       "Matching variant not found"},
      {"{" + rest + R"(,"fq_object_key":"k","checkpoints":[{)" + checkpoint + "}]}",
       "missing field `is_missing_id_field`"},
      {"{" + rest + R"(,"fq_object_key":"k","component_path":"a//b"})", "Identifier cannot be empty"},
      {"{" + rest + R"(,"fq_object_key":"k","checkpoints":[{)" + checkpoint +
           R"(,"is_missing_id_field":false,"tablet_id":"nope"}]})",
       ""},
  };
  for (const auto& [text, message] : refusals) {
    const std::string got =
        catch_error([&] { (void)SnapshotImport::from_object_value(object(text)); }).message;
    EXPECT_EQ(got.substr(0, message.size()), message) << text;
  }
  // A checkpoint's extra field is read and gone once written back.
  const SnapshotImport extra = SnapshotImport::from_object_value(
      object("{" + rest + R"(,"fq_object_key":"k","checkpoints":[{)" + checkpoint +
             R"(,"is_missing_id_field":false,"other":1}]})"));
  EXPECT_EQ(value::json_serialize(extra.to_object()).find("other"), std::string::npos);
}

class SnapshotImportModelTest : public model::testing::ModelDatabaseTest {
 protected:
  void SetUp() override {
    ModelDatabaseTest::SetUp();
    create_table<SnapshotImportsTable>();
  }
  value::DeveloperDocumentId insert(const SnapshotImport& r) {
    database::Transaction tx = begin();
    auto id = run(database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
                      .insert(SnapshotImportsTable::table_name(), r.to_object()));
    commit(std::move(tx));
    return id.developer_id;
  }
  SnapshotImport read(value::DeveloperDocumentId id) {
    database::Transaction tx = begin();
    return run(SnapshotImportModel(tx).must_get(id)).into_value();
  }
};

TEST_F(SnapshotImportModelTest, GetAndImportInState) {
  database::Transaction empty = begin();
  EXPECT_FALSE(run(SnapshotImportModel(empty).import_in_state({S::Uploaded{}})).has_value());
  const auto first = insert(record());
  const auto running = insert(record({S::InProgress{"other text", {"c"}}}));
  const auto second = insert(record());
  database::Transaction tx = begin();
  SnapshotImportModel model(tx);
  // The oldest of a state; the payload of the asked state plays no part.
  EXPECT_EQ(run(model.import_in_state({S::Uploaded{}}))->id().developer_id, first);
  EXPECT_EQ(run(model.import_in_state({S::InProgress{"", {}}}))->id().developer_id, running);
  EXPECT_FALSE(run(model.import_in_state({S::Failed{"anything"}})).has_value());
  run(model.fail_import(first, "gone"));
  EXPECT_EQ(run(model.import_in_state({S::Uploaded{}}))->id().developer_id, second);
  // Ids of no import.
  const auto other = run(database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
                             .insert(SnapshotImportsTable::table_name(), record().to_object()));
  (void)run(database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
                .delete_document(other));
  EXPECT_FALSE(run(model.get(other.developer_id)).has_value());
  const auto missing = catch_error([&] { (void)run(model.must_get(other.developer_id)); });
  EXPECT_EQ(missing.tag, "ImportNotFound");
  EXPECT_EQ(missing.message, "import " + other.developer_id.encode() + " not found");
}

TEST_F(SnapshotImportModelTest, StateChangesFollowTheRule) {
  SnapshotImport waiting = record({S::WaitingForConfirmation{"ok?", true}});
  waiting.checkpoints = std::vector<ImportTableCheckpoint>{};
  waiting.member_id = 3;
  const auto id = insert(waiting);
  {
    database::Transaction tx = begin();
    run(SnapshotImportModel(tx).fail_import(id, "stopped"));
    commit(std::move(tx));
  }
  // Only the state changed.
  SnapshotImport failed = waiting;
  failed.state = {S::Failed{"stopped"}};
  EXPECT_EQ(read(id), failed);
  // Failing again is refused and leaves the record.
  database::Transaction tx = begin();
  EXPECT_EQ(catch_error([&] { run(SnapshotImportModel(tx).fail_import(id, "again")); }).message,
            R"(invalid import state transition Failed("stopped") -> Failed("again"))");
  EXPECT_TRUE(tx.writes().is_empty());

  const auto uploaded = insert(record());
  const auto in_progress = insert(record({S::InProgress{"p", {}}}));
  database::Transaction tx2 = begin();
  EXPECT_EQ(catch_error([&] {
              run(SnapshotImportModel(tx2).update_state(
                  uploaded, [](ImportState) { return ImportState{S::InProgress{"p", {}}}; }));
            }).message,
            R"(invalid import state transition Uploaded -> InProgress { progress_message: "p", checkpoint_messages: [] })");
  EXPECT_TRUE(tx2.writes().is_empty());
  // A change of the stored state alone: other fields of the document stay as stored.
  run(SnapshotImportModel(tx2).update_state(in_progress, [](ImportState s) {
    std::get<S::InProgress>(s.v).progress_message = "q";
    return s;
  }));
  EXPECT_EQ(std::get<S::InProgress>(run(SnapshotImportModel(tx2).must_get(in_progress))->state.v)
                .progress_message,
            "q");
}

TEST_F(SnapshotImportModelTest, UpdateCheckpointsStoresAnEmptyList) {
  const auto id = insert(record());
  database::Transaction tx = begin();
  run(SnapshotImportModel(tx).update_checkpoints(id, [](std::vector<ImportTableCheckpoint>&) {}));
  commit(std::move(tx));
  EXPECT_EQ(read(id).checkpoints, std::vector<ImportTableCheckpoint>{});
}

}  // namespace snapshot_imports_test
}  // namespace
}  // namespace quorva::model::snapshot_imports
