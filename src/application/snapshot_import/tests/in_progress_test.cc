// The whole road of an import on SQLite and a local import store: uploaded, confirmed, written
// into hidden tables, finalized and completed, per format and mode; the progress line and the
// checkpoint of a batch; a second run that resumes from the checkpoints and writes nothing twice;
// refusals that fail the import with nothing applied; one audit row per import.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fstream>

#include "application/snapshot_import/in_progress.h"
#include "application/snapshot_import/import_run.h"
#include "application/snapshot_import/uploaded.h"
#include "application/table_summary_worker.h"
#include "database/bootstrap_model/schema.h"
#include "database/bootstrap_model/table.h"
#include "database/tests/database_test_util.h"
#include "model/deployment_audit_log/deployment_audit_log.h"
#include "model/deployment_audit_log/events.h"
#include "model/tests/model_test_util.h"
#include "storage/local.h"

namespace quorva::application::snapshot_import {
namespace {

using common::identity::Identity;
using model::snapshot_imports::ImportFormat;
using model::snapshot_imports::ImportMode;
using model::snapshot_imports::ImportRequestor;
using model::snapshot_imports::ImportState;
using model::snapshot_imports::SnapshotImportModel;
using model::snapshot_imports::SnapshotImportsTable;
using S = ImportState;
using value::TableName;
using value::TableNamespace;

// A document id text of table `number`.
std::string id_of(uint32_t number, uint8_t n) {
  std::array<uint8_t, 16> bytes{};
  bytes[0] = 0x51;
  bytes[15] = n;
  return value::DeveloperDocumentId(value::TableNumber::try_from(number), value::InternalId(bytes))
      .encode();
}

class InProgressTest : public model::testing::ModelDatabaseTest {
 protected:
  void SetUp() override {
    ModelDatabaseTest::SetUp();
    create_table<SnapshotImportsTable>();
    create_table<model::deployment_audit_log::DeploymentAuditLogsTable>();
    imports_ = storage::LocalDirStorage::for_use_case(rt_, dir_.path() + "/imports",
                                                      storage::StorageUseCase::SnapshotImports);
    run(database::testing::create_table(*db_, "notes"));
    database::Transaction tx = begin();
    for (int i = 0; i < 3; ++i)
      (void)run(database::testing::insert_doc(tx, "notes", database::testing::int_object({{"old", i}})));
    commit(std::move(tx));
    summaries_ = application::TableSummaryWorker::start(rt_, *db_, ModelDatabaseTest::store_,
                                                        runtime::ShutdownSignal::empty());
    bool counted = false;
    for (int i = 0; i < 30 && !counted; ++i) {
      rt_->advance(std::chrono::seconds(11));
      rt_->run_until_idle();
      database::Transaction probe = begin();
      counted = run(database::bootstrap_model::TableModel(probe).count(
                        TableNamespace::global(), TableName::from_str("notes")))
                    .has_value();
    }
    ASSERT_TRUE(counted) << "table summaries never bootstrapped";
  }
  void TearDown() override {
    run(summaries_.shutdown());
    ModelDatabaseTest::TearDown();
  }

  value::DeveloperDocumentId upload(ImportFormat format, ImportMode mode, const std::string& bytes) {
    auto key = storage::ObjectKey::try_from("upload-" + std::to_string(++uploads_));
    run(imports_->put_object(key, storage::Bytes(std::string(bytes))));
    return run(start_stored_import(*db_, Identity::system(), std::move(format), mode,
                                   common::components::ComponentPath::root(),
                                   imports_->fully_qualified_key(key),
                                   ImportRequestor{ImportRequestor::SnapshotImport{}}));
  }
  ParsedSnapshotImport record(value::DeveloperDocumentId id) {
    database::Transaction tx = begin();
    return run(SnapshotImportModel(tx).must_get(id));
  }
  // Uploaded, planned and confirmed: the import in progress.
  value::DeveloperDocumentId confirmed(ImportFormat format, ImportMode mode, const std::string& bytes) {
    const auto id = upload(std::move(format), mode, bytes);
    run(handle_uploaded_state(*db_, imports_, record(id), 0));
    EXPECT_TRUE(std::holds_alternative<S::WaitingForConfirmation>(record(id).value().state.v))
        << record(id).value().state.debug_string();
    run(perform_import(*db_, Identity::system(), id));
    return id;
  }
  model::snapshot_imports::SnapshotImport complete(value::DeveloperDocumentId id) {
    run(handle_in_progress_state(*db_, imports_, record(id), 0));
    return record(id).into_value();
  }
  uint64_t count(const std::string& table) {
    database::Transaction tx = begin();
    auto n = run(database::bootstrap_model::TableModel(tx).count(TableNamespace::global(),
                                                                 TableName::from_str(table)));
    return n.value_or(9999999);
  }
  bool exists(const std::string& table) {
    database::Transaction tx = begin();
    return database::bootstrap_model::TableModel(tx).table_exists(TableNamespace::global(),
                                                                  TableName::from_str(table));
  }
  size_t audit_rows() {
    database::Transaction tx = begin();
    auto page = run(model::deployment_audit_log::DeploymentAuditLogModel(tx).list_events_from_time(
        0, model::deployment_audit_log::DeploymentAuditLogEventKind::SnapshotImport, 100));
    return page.entries.size();
  }
  static ImportFormat jsonl(const std::string& table) {
    return ImportFormat{ImportFormat::JsonLines{TableName::from_str(table)}};
  }

  std::shared_ptr<storage::LocalDirStorage> imports_;
  application::TableSummaryClient summaries_;
  int uploads_ = 0;
};

TEST_F(InProgressTest, FormatsAndModesCompleteWithTheirDocuments) {
  struct Case {
    std::string name;
    ImportFormat format;
    ImportMode mode;
    std::string bytes;
    std::string table;
    uint64_t expected;  // documents in the table afterwards
  };
  const Case cases[] = {
      {"csv into a new table", ImportFormat{ImportFormat::Csv{TableName::from_str("people")}},
       ImportMode::RequireEmpty, "name,age\nann,31\nbo,42\n", "people", 2},
      {"jsonl append to notes", jsonl("notes"), ImportMode::Append, "{\"a\":1}\n{\"a\":2}\n",
       "notes", 5},
      {"jsonl replace notes", jsonl("notes"), ImportMode::Replace, "{\"a\":1}\n", "notes", 1},
  };
  size_t audits = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = confirmed(c.format, c.mode, c.bytes);
    auto done = complete(id);
    const auto* completed = std::get_if<S::Completed>(&done.state.v);
    ASSERT_NE(completed, nullptr) << done.state.debug_string();
    EXPECT_GT(completed->ts, sync_types::Timestamp::min());
    // The row count is what the import wrote, not what the table holds.
    EXPECT_EQ(completed->num_rows_written, c.mode == ImportMode::Append ? 2 : int64_t(c.expected));
    EXPECT_EQ(count(c.table), c.expected);
    EXPECT_EQ(audit_rows(), ++audits);
  }
  // The last case replaced the table: the old documents are gone with it.
  EXPECT_EQ(count("notes"), 1u);
}

TEST_F(InProgressTest, ArchiveWithListedNumbersAndIds) {
  const std::string py =
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "  z.writestr('users/documents.jsonl', '{\"_id\":\"" + id_of(20001, 1) + "\",\"n\":1}\\n{\"_id\":\"" +
      id_of(20001, 2) + "\",\"n\":2}\\n')\n"
      "  z.writestr('_tables/documents.jsonl', '{\"name\":\"users\",\"id\":20001}\\n')\n";
  {
    std::ofstream f(dir_.path() + "/mk.py");
    f << py;
  }
  ASSERT_EQ(std::system(("python3 " + dir_.path() + "/mk.py " + dir_.path() + "/a.zip").c_str()), 0);
  std::ifstream in(dir_.path() + "/a.zip", std::ios::binary);
  const std::string archive((std::istreambuf_iterator<char>(in)), {});
  const auto id = confirmed(ImportFormat{ImportFormat::Zip{}}, ImportMode::Replace, archive);
  auto done = complete(id);
  ASSERT_TRUE(std::holds_alternative<S::Completed>(done.state.v)) << done.state.debug_string();
  database::Transaction tx = begin();
  auto users = tx.table_mapping().namespace_view(TableNamespace::global()).id(TableName::from_str("users"));
  EXPECT_EQ(users.table_number.value(), 20001u);
  // The document keeps the id it was exported with.
  value::ResolvedDocumentId doc{users.tablet_id, value::DeveloperDocumentId::from_str(id_of(20001, 2))};
  const auto found = run(database::testing::must_get(tx, doc));
  const value::QuorvaValue* n = found.value().get("n");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->as_float64(), std::optional<double>(2.0));
}

TEST_F(InProgressTest, BatchProgressCheckpointsAndResume) {
  std::string text;
  for (int i = 1; i <= 8001; ++i) text += "{\"n\":" + std::to_string(i) + "}\n";
  const auto id = confirmed(jsonl("big"), ImportMode::Replace, text);
  ImportSchemaList schemas;
  {
    database::Transaction tx = begin();
    schemas = schemas_for_import(tx);
  }
  // A first run writes every row into the hidden table, then is interrupted before finalizing.
  ParsedImport parsed = run(parse_import(*db_, imports_, id));
  auto first = run(import_objects(*db_, Identity::system(), record(id), std::move(parsed), schemas));
  EXPECT_EQ(first.num_rows_written, 8001u);
  auto mid = record(id).into_value();
  const auto* progress = std::get_if<S::InProgress>(&mid.state.v);
  ASSERT_NE(progress, nullptr);
  EXPECT_EQ(progress->checkpoint_messages,
            std::vector<std::string>{"Imported \"big\" (8,001 documents)"});
  ASSERT_TRUE(mid.checkpoints && mid.checkpoints->size() == 1);
  EXPECT_EQ((*mid.checkpoints)[0].num_rows_written, 8001);
  ASSERT_TRUE((*mid.checkpoints)[0].tablet_id.has_value());
  EXPECT_FALSE(exists("big")) << "visible before the finalize commit";

  // The worker restarts: the next run finds the hidden table and skips what it holds.
  auto done = complete(id);
  const auto* completed = std::get_if<S::Completed>(&done.state.v);
  ASSERT_NE(completed, nullptr) << done.state.debug_string();
  EXPECT_EQ(completed->num_rows_written, 8001);
  EXPECT_EQ(count("big"), 8001u);
  database::Transaction tx = begin();
  EXPECT_EQ(tx.table_mapping().namespace_view(TableNamespace::global()).id(TableName::from_str("big")).tablet_id,
            *(*mid.checkpoints)[0].tablet_id);
}

TEST_F(InProgressTest, AppendResumesFromItsCheckpoint) {
  // Appending into an existing table writes in place; a second run must not append again.
  const auto id = confirmed(jsonl("notes"), ImportMode::Append, "{\"a\":1}\n{\"a\":2}\n");
  ImportSchemaList schemas;
  {
    database::Transaction tx = begin();
    schemas = schemas_for_import(tx);
  }
  (void)run(import_objects(*db_, Identity::system(), record(id), run(parse_import(*db_, imports_, id)), schemas));
  EXPECT_EQ(count("notes"), 5u);
  auto done = complete(id);
  ASSERT_TRUE(std::holds_alternative<S::Completed>(done.state.v)) << done.state.debug_string();
  EXPECT_EQ(count("notes"), 5u);
}

TEST_F(InProgressTest, RefusalsFailWithNothingApplied) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  };
  const std::string dup = "{\"_id\":\"" + id_of(20002, 7) + "\"}\n";
  const Case cases[] = {
      {"duplicate ids", dup + dup, "Hit an error while importing: Objects in table \"notes\" have duplicate _id fields"},
      // A user's row error keeps its own words.
      {"row is not a valid value", "{\"a\":1}\n{\"$bad\":1}\n",
       "Row 2 wasn't a valid Quorva value: Field name $bad starts with '$', which is reserved."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = confirmed(jsonl("notes"), ImportMode::Replace, c.bytes);
    auto done = complete(id);
    const auto* failed = std::get_if<S::Failed>(&done.state.v);
    ASSERT_NE(failed, nullptr) << done.state.debug_string();
    EXPECT_EQ(failed->error_message.find(c.message), 0u)
        << failed->error_message;
    EXPECT_EQ(count("notes"), 3u);
  }
  EXPECT_EQ(audit_rows(), 0u);
}

TEST_F(InProgressTest, FinalizeChecksStateAndSchemas) {
  const auto id = confirmed(jsonl("fresh"), ImportMode::Replace, "{\"a\":1}\n");
  ImportSchemaList schemas;
  {
    database::Transaction tx = begin();
    schemas = schemas_for_import(tx);
  }
  auto written = run(import_objects(*db_, Identity::system(), record(id),
                                    run(parse_import(*db_, imports_, id)), schemas));
  const auto rec = record(id).into_value();
  // A list that no longer matches what the deployment holds: a schema changed meanwhile.
  ImportSchemaList stale = schemas;
  ImportSchemaList other;
  {
    database::Transaction tx = begin();
    other = schemas_for_import(tx);
  }
  if (!other.empty()) {
    stale.pop_back();
  } else {
    stale.push_back(ImportSchemaEntry{TableNamespace::global(),
                                      common::bootstrap_model::SchemaState{
                                          common::bootstrap_model::SchemaState::Active{}},
                                      record(id).id(), std::make_shared<common::schemas::DatabaseSchema>()});
  }
  try {
    (void)run(finalize_import(*db_, Identity::system(), id, written.table_mapping_in_import, rec.mode,
                              rec.format, rec.requestor, stale, std::nullopt));
    ADD_FAILURE() << "finalized under a changed schema";
  } catch (const errors::Error& e) {
    EXPECT_NE(e.display().find("Could not complete import because schema changed"), std::string::npos)
        << e.display();
  }
  EXPECT_FALSE(exists("fresh"));
  EXPECT_EQ(audit_rows(), 0u);
  // Once completed, finalizing again is refused.
  ASSERT_TRUE(std::holds_alternative<S::Completed>(complete(id).state.v));
  try {
    (void)run(finalize_import(*db_, Identity::system(), id, written.table_mapping_in_import, rec.mode,
                              rec.format, rec.requestor, schemas, std::nullopt));
    ADD_FAILURE() << "finalized twice";
  } catch (const errors::Error& e) {
    EXPECT_NE(e.display().find("Import already completed"), std::string::npos) << e.display();
  }
  EXPECT_EQ(count("fresh"), 1u);
  EXPECT_EQ(audit_rows(), 1u);
}

TEST_F(InProgressTest, SchemaViolationLateInAReplaceAppliesNothing) {
  {
    database::Transaction tx = begin();
    database::bootstrap_model::SchemaModel schemas(tx, TableNamespace::global());
    auto [schema_id, state] = run(schemas.submit_pending(common::schemas::DatabaseSchema::json_deserialize(
        R"({"tables":[{"tableName":"users","indexes":[],"documentType":{"type":"object","value":{"age":{"fieldType":{"type":"number"},"optional":false}}}}],"schemaValidation":true})")));
    run(schemas.mark_validated(schema_id));
    (void)run(schemas.apply(schema_id));
    value::FieldMap fields;
    fields.insert_or_assign(value::FieldName::from_str("age"), value::QuorvaValue::float64(7));
    (void)run(database::testing::insert_doc(tx, "users", value::QuorvaObject::try_from(std::move(fields))));
    commit(std::move(tx));
  }
  std::string text;
  for (int i = 1; i <= 10000; ++i) {
    text += i == 9000 ? std::string("{\"age\":\"old\"}\n") : "{\"age\":" + std::to_string(i) + "}\n";
  }
  const auto id = confirmed(jsonl("users"), ImportMode::Replace, text);
  auto done = complete(id);
  const auto* failed = std::get_if<S::Failed>(&done.state.v);
  ASSERT_NE(failed, nullptr) << done.state.debug_string();
  EXPECT_NE(failed->error_message.find("users"), std::string::npos) << failed->error_message;
  EXPECT_NE(failed->error_message.find("does not match the schema"), std::string::npos)
      << failed->error_message;
  EXPECT_NE(failed->error_message.find("Path: .age"), std::string::npos) << failed->error_message;
  // The first batch was written into the hidden table only: the old table stands as it was.
  EXPECT_EQ(count("users"), 1u);
  EXPECT_EQ(audit_rows(), 0u);
}

TEST_F(InProgressTest, ReplaceAllDeletesTheTablesItDoesNotBring) {
  const auto id = confirmed(jsonl("fresh"), ImportMode::ReplaceAll, "{\"a\":1}\n{\"a\":2}\n");
  auto done = complete(id);
  ASSERT_TRUE(std::holds_alternative<S::Completed>(done.state.v)) << done.state.debug_string();
  EXPECT_EQ(count("fresh"), 2u);
  EXPECT_FALSE(exists("notes"));
  database::Transaction tx = begin();
  auto page = run(model::deployment_audit_log::DeploymentAuditLogModel(tx).list_events_from_time(
      0, model::deployment_audit_log::DeploymentAuditLogEventKind::SnapshotImport, 100));
  ASSERT_EQ(page.entries.size(), 1u);
  const auto* event = std::get_if<model::deployment_audit_log::audit_events::SnapshotImport>(
      &page.entries[0].event.payload);
  ASSERT_NE(event, nullptr);
  const auto root = common::components::ComponentPath::root();
  EXPECT_EQ(event->table_count, 1u);
  EXPECT_EQ(event->table_names.at(root), std::vector<TableName>{TableName::from_str("fresh")});
  EXPECT_EQ(event->table_count_deleted, 1u);
  EXPECT_EQ(event->table_names_deleted.at(root), std::vector<TableName>{TableName::from_str("notes")});
  EXPECT_EQ(event->import_mode, ImportMode::ReplaceAll);
}

TEST_F(InProgressTest, RenumberingAReferencedTableIsRefused) {
  {
    database::Transaction tx = begin();
    database::bootstrap_model::SchemaModel schemas(tx, TableNamespace::global());
    auto [schema_id, state] = run(schemas.submit_pending(common::schemas::DatabaseSchema::json_deserialize(
        R"({"tables":[{"tableName":"messages","indexes":[],"documentType":{"type":"object","value":{"author":{"fieldType":{"type":"id","tableName":"notes"},"optional":true}}}}],"schemaValidation":true})")));
    run(schemas.mark_validated(schema_id));
    (void)run(schemas.apply(schema_id));
    commit(std::move(tx));
  }
  // `messages` is empty: renumbering `notes` is allowed.
  const std::string renumbered = "{\"_id\":\"" + id_of(20003, 1) + "\"}\n";
  ASSERT_TRUE(std::holds_alternative<S::Completed>(
      complete(confirmed(jsonl("notes"), ImportMode::Replace, renumbered)).state.v));
  {
    database::Transaction tx = begin();
    (void)run(database::testing::insert_doc(tx, "messages", value::QuorvaObject()));
    commit(std::move(tx));
  }
  const std::string again = "{\"_id\":\"" + id_of(20004, 1) + "\"}\n";
  auto done = complete(confirmed(jsonl("notes"), ImportMode::Replace, again));
  const auto* failed = std::get_if<S::Failed>(&done.state.v);
  ASSERT_NE(failed, nullptr) << done.state.debug_string();
  EXPECT_EQ(failed->error_message,
            "Hit an error while importing: Import changes table 'notes' which is referenced by "
            "'messages' in the schema");
  database::Transaction tx = begin();
  EXPECT_EQ(tx.table_mapping().namespace_view(TableNamespace::global()).id(TableName::from_str("notes")).table_number.value(),
            20003u);
}

TEST_F(InProgressTest, ClearingTablesKeepsTheirNumbers) {
  database::Transaction before = begin();
  const auto notes = before.table_mapping().namespace_view(TableNamespace::global()).id(TableName::from_str("notes"));
  const auto root = common::components::ComponentPath::root();
  const uint64_t removed = run(clear_tables(
      *db_, Identity::system(), {{root, TableName::from_str("notes")}, {root, TableName::from_str("brand_new")}},
      ImportRequestor{ImportRequestor::StreamingImport{}}));
  EXPECT_EQ(removed, 3u);
  EXPECT_EQ(count("notes"), 0u);
  EXPECT_TRUE(exists("brand_new"));
  database::Transaction tx = begin();
  const auto cleared = tx.table_mapping().namespace_view(TableNamespace::global()).id(TableName::from_str("notes"));
  EXPECT_EQ(cleared.table_number, notes.table_number);
  EXPECT_NE(cleared.tablet_id, notes.tablet_id);
  auto page = run(model::deployment_audit_log::DeploymentAuditLogModel(tx).list_events_from_time(
      0, model::deployment_audit_log::DeploymentAuditLogEventKind::ClearTables, 100));
  EXPECT_EQ(page.entries.size(), 1u);
}

TEST_F(InProgressTest, TheServerWorkerCarriesAnImportToCompletion) {
  auto worker = std::make_shared<SnapshotImportWorker>(rt_, *db_, make_import_steps(*db_, imports_));
  const auto id = upload(jsonl("notes"), ImportMode::Replace, "{\"a\":1}\n{\"a\":2}\n");
  (void)run(worker->run_once());
  ASSERT_TRUE(std::holds_alternative<S::WaitingForConfirmation>(record(id).value().state.v));
  // Nothing moves until the operator confirms.
  (void)run(worker->run_once());
  ASSERT_TRUE(std::holds_alternative<S::WaitingForConfirmation>(record(id).value().state.v));
  EXPECT_EQ(count("notes"), 3u);
  run(perform_import(*db_, Identity::system(), id));
  (void)run(worker->run_once());
  const auto state = record(id).value().state;
  const auto* completed = std::get_if<S::Completed>(&state.v);
  ASSERT_NE(completed, nullptr) << state.debug_string();
  EXPECT_EQ(completed->num_rows_written, 2);
  EXPECT_EQ(count("notes"), 2u);
  EXPECT_EQ(worker->failures(), 0u);
}

}  // namespace
}  // namespace quorva::application::snapshot_import
