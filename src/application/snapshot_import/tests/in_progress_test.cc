// The whole road of an import on SQLite and a local import store: uploaded, confirmed, written
// into hidden tables, finalized and completed, per format and mode; the progress line and the
// checkpoint of a batch; a second run that resumes from the checkpoints and writes nothing twice;
// refusals that fail the import with nothing applied; one audit row per import.
#include <gtest/gtest.h>

#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"


#include "application/database_workers.h"
#include "application/snapshot_import/in_progress.h"
#include "application/snapshot_import/tests/import_db_checks.h"
#include "application/snapshot_import/tests/import_db_fixture_test_util.h"
#include "application/snapshot_import/import_run.h"
#include "application/snapshot_import/uploaded.h"
#include "application/table_summary_worker.h"
#include "base/zip/tests/zip_test_files.h"
#include "database/bootstrap_model/components.h"
#include "database/bootstrap_model/schema.h"
#include "database/bootstrap_model/table.h"
#include "database/tests/database_test_util.h"
#include "file_storage/transactional_file_storage.h"
#include "model/file_storage/file_storage.h"
#include "model/deployment_audit_log/deployment_audit_log.h"
#include "model/deployment_audit_log/events.h"
#include "model/tests/model_test_util.h"
#include "storage/local.h"

namespace quorva::application::snapshot_import {
namespace {
namespace in_progress_test {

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

class InProgressTest : public testing::ImportDatabaseTest {
 protected:
  void SetUp() override {
    ImportDatabaseTest::SetUp();
    create_table<model::deployment_audit_log::DeploymentAuditLogsTable>();
    fill_table("notes", 3, "old");
    start_summaries("notes");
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
  model::snapshot_imports::SnapshotImport complete(value::DeveloperDocumentId id,
                                                   const ImportServices& services = {}) {
    run(handle_in_progress_state(*db_, imports_, record(id), 0, services));
    return record(id).into_value();
  }
  uint64_t count(const std::string& table) { return run(testing::imported_count(*db_, table)); }
  // The documents of `table` in the component at `path` (none: no such component).
  std::optional<uint64_t> component_count(const std::string& path, const std::string& table) {
    database::Transaction tx = begin();
    auto ids = tx.component_registry().component_path_to_ids(
        common::components::ComponentPath::from_str(path), tx.reads());
    if (!ids) return std::nullopt;
    const TableNamespace ns = ids->second.is_root() ? TableNamespace::global()
                                                    : TableNamespace::by_component(ids->second);
    return run(database::bootstrap_model::TableModel(tx).count(ns, TableName::from_str(table)))
        .value_or(9999999);
  }
  bool exists(const std::string& table) {
    return run(testing::imported_table_exists(*db_, table));
  }
  size_t audit_rows() { return run(testing::import_audit_rows(*db_)); }
  static ImportFormat jsonl(const std::string& table) {
    return ImportFormat{ImportFormat::JsonLines{TableName::from_str(table)}};
  }

  // A schema pushed (submitted, validated and made active) in one committed transaction.
  runtime::Future<void> push_schema(std::string schema_json) {
    database::Transaction tx = co_await db_->begin(Identity::system());
    database::bootstrap_model::SchemaModel schemas(tx, TableNamespace::global());
    common::schemas::DatabaseSchema schema =
        common::schemas::DatabaseSchema::json_deserialize(schema_json);
    auto submitted = co_await schemas.submit_pending(std::move(schema));
    co_await schemas.mark_validated(submitted.first);
    (void)co_await schemas.apply(submitted.first);
    (void)co_await db_->commit_with_write_source(std::move(tx), "test_push");
  }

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
  const std::string rows = "{\"_id\":\"" + id_of(20001, 1) + "\",\"n\":1}\n{\"_id\":\"" +
                           id_of(20001, 2) + "\",\"n\":2}\n";
  const std::string archive = zip::testing::python_zip(
      dir_.path(), {{"users/documents.jsonl", rows},
                    {"_tables/documents.jsonl", "{\"name\":\"users\",\"id\":20001}\n"}});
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

// Each row with an `_id` costs its transaction one point read: a table of exported documents
// larger than the read limit still imports.
TEST_F(InProgressTest, ManyRowsWithIdsImport) {
  std::string text;
  for (int i = 1; i <= 5000; ++i) {
    std::array<uint8_t, 16> bytes{};
    bytes[0] = 0x51;
    bytes[14] = static_cast<uint8_t>(i >> 8);
    bytes[15] = static_cast<uint8_t>(i);
    text += "{\"_id\":\"" +
            value::DeveloperDocumentId(value::TableNumber::try_from(20005), value::InternalId(bytes))
                .encode() +
            "\",\"n\":" + std::to_string(i) + "}\n";
  }
  auto done = complete(confirmed(jsonl("exported"), ImportMode::Replace, text));
  const auto* completed = std::get_if<S::Completed>(&done.state.v);
  ASSERT_NE(completed, nullptr) << done.state.debug_string();
  EXPECT_EQ(completed->num_rows_written, 5000);
  EXPECT_EQ(count("exported"), 5000u);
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

TEST_F(InProgressTest, AnArchiveCreatesTheComponentsItNames) {
  // No component has been pushed: the root and both levels of the child path are created.
  const std::string archive = zip::testing::python_zip(dir_.path(), {
      {"notes/documents.jsonl", "{\"a\":1}\n"},
      {"_components/chat/messages/documents.jsonl", "{\"m\":1}\n{\"m\":2}\n"},
      {"_components/chat/_components/inner/notes/documents.jsonl", "{\"i\":1}\n"},
  });
  auto done = complete(confirmed(ImportFormat{ImportFormat::Zip{}}, ImportMode::Replace, archive));
  ASSERT_TRUE(std::holds_alternative<S::Completed>(done.state.v)) << done.state.debug_string();
  EXPECT_EQ(count("notes"), 1u);
  EXPECT_EQ(component_count("chat", "messages"), std::optional<uint64_t>(2));
  EXPECT_EQ(component_count("chat/inner", "notes"), std::optional<uint64_t>(1));

  auto components = [&] {
    database::Transaction tx = begin();
    return run(database::bootstrap_model::BootstrapComponentsModel(tx).load_all_components());
  };
  auto definitions = [&] {
    database::Transaction tx = begin();
    return run(database::bootstrap_model::BootstrapComponentsModel(tx).load_all_definitions());
  };
  using common::components::ComponentState;
  using common::components::ComponentType;
  const auto rows = components();
  ASSERT_EQ(rows.size(), 3u);
  std::map<std::string, const common::components::ComponentMetadata*> by_name;
  std::map<std::string, value::DeveloperDocumentId> ids;
  for (const auto& row : rows) {
    const auto parent = row->value().parent_and_name();
    const std::string name = parent ? parent->second.as_str() : "";
    by_name[name] = &row->value();
    ids.emplace(name, row->id().developer_id);
  }
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<ComponentType::App>(by_name[""]->component_type.v));
  EXPECT_EQ(by_name[""]->state, ComponentState::Active);
  // Children are created unmounted, each under its parent's row.
  EXPECT_EQ(by_name["chat"]->state, ComponentState::Unmounted);
  EXPECT_EQ(by_name["inner"]->state, ComponentState::Unmounted);
  EXPECT_EQ(by_name["chat"]->parent_and_name()->first, ids.at(""));
  EXPECT_EQ(by_name["inner"]->parent_and_name()->first, ids.at("chat"));
  std::set<std::string> definition_paths;
  for (const auto& [path, definition] : definitions()) definition_paths.insert(path.to_string());
  EXPECT_EQ(definition_paths, (std::set<std::string>{"", "chat", "chat/inner"}));

  // Importing into the components again creates none.
  done = complete(confirmed(ImportFormat{ImportFormat::Zip{}}, ImportMode::Append, archive));
  ASSERT_TRUE(std::holds_alternative<S::Completed>(done.state.v)) << done.state.debug_string();
  EXPECT_EQ(components().size(), 3u);
  EXPECT_EQ(component_count("chat", "messages"), std::optional<uint64_t>(4));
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
  // The clearing of tables carries the request's metadata; a missing component is created.
  model::deployment_audit_log::RequestMetadata meta;
  meta.client_user_agent = "quorva-test";
  const auto chat = common::components::ComponentPath::from_str("chat");
  EXPECT_EQ(run(clear_tables(*db_, Identity::system(), {{chat, TableName::from_str("logs")}},
                             ImportRequestor{ImportRequestor::StreamingImport{}}, meta)),
            0u);
  EXPECT_EQ(component_count("chat", "logs"), std::optional<uint64_t>(0));
  database::Transaction after = begin();
  page = run(model::deployment_audit_log::DeploymentAuditLogModel(after).list_events_from_time(
      0, model::deployment_audit_log::DeploymentAuditLogEventKind::ClearTables, 100));
  ASSERT_EQ(page.entries.size(), 2u);
  EXPECT_EQ(page.entries[1].client_user_agent, std::optional<std::string>("quorva-test"));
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

// The archive a user uploaded is kept while the import may still read it, and removed once the
// import has ended, completed or failed; an object of another store (the export a restore
// reads) is never touched.
TEST_F(InProgressTest, AnEndedImportsUploadIsRemoved) {
  auto worker = std::make_shared<SnapshotImportWorker>(rt_, *db_, make_import_steps(*db_, imports_));
  const auto stored = [&](value::DeveloperDocumentId id) {
    const storage::FullyQualifiedObjectKey key =
        std::get<storage::FullyQualifiedObjectKey>(record(id).value().object_key);
    return run(imports_->get_fq_object_attributes(key)).has_value();
  };
  std::vector<value::DeveloperDocumentId> ids;
  for (const auto& [table, text] : {std::pair<std::string, std::string>{"fresh", "{\"a\":1}\n"},
                                    {"other", "{\"$bad\":1}\n"}}) {
    const auto id = upload(jsonl(table), ImportMode::Replace, text);
    ids.push_back(id);
    (void)run(worker->run_once());
    ASSERT_TRUE(std::holds_alternative<S::WaitingForConfirmation>(record(id).value().state.v));
    EXPECT_TRUE(stored(id));
    run(perform_import(*db_, Identity::system(), id));
    (void)run(worker->run_once());
    EXPECT_FALSE(stored(id)) << record(id).value().state.debug_string();
  }
  const auto good = ids[0], bad = ids[1];
  EXPECT_TRUE(std::holds_alternative<S::Completed>(record(good).value().state.v));
  EXPECT_TRUE(std::holds_alternative<S::Failed>(record(bad).value().state.v));

  // A restore's object and a removal already done are left alone without a failure.
  auto key = storage::ObjectKey::try_from("restore-source");
  run(imports_->put_object(key, storage::Bytes(std::string("{}"))));
  model::snapshot_imports::SnapshotImport restore = record(good).into_value();
  restore.object_key = imports_->fully_qualified_key(key);
  restore.requestor = ImportRequestor{ImportRequestor::CloudRestore{}};
  run(remove_import_upload(imports_, restore));
  EXPECT_TRUE(run(imports_->get_object_attributes(key)).has_value());
  run(remove_import_upload(imports_, record(good).value()));
}

// Keeps each recorded call.
class KeptCalls final : public database::UsageCounter {
 public:
  struct Call {
    common::functions::UdfIdentifier udf;
    std::string type;
    database::FunctionUsageStats stats;
  };
  runtime::Future<void> track_call(common::functions::UdfIdentifier udf,
                                   common::execution_context::ExecutionId,
                                   common::execution_context::RequestId,
                                   events::usage::CallType type, bool,
                                   database::FunctionUsageStats stats) override {
    calls.push_back(Call{std::move(udf), std::string(type.text()), std::move(stats)});
    co_return;
  }
  std::vector<Call> calls;
};

TEST_F(InProgressTest, ACompletedImportIsOneCallWithItsUsage) {
  const std::string text = "{\"a\":1}\n{\"a\":2}\n";
  auto usage = std::make_shared<KeptCalls>();
  const ImportServices services{nullptr, usage, {}};
  // A failed import records nothing.
  auto failed = complete(confirmed(jsonl("notes"), ImportMode::Replace, "{\"$bad\":1}\n"), services);
  ASSERT_TRUE(std::holds_alternative<S::Failed>(failed.state.v)) << failed.state.debug_string();
  EXPECT_TRUE(usage->calls.empty());

  auto done = complete(confirmed(jsonl("fresh"), ImportMode::Replace, text), services);
  ASSERT_TRUE(std::holds_alternative<S::Completed>(done.state.v)) << done.state.debug_string();
  ASSERT_EQ(usage->calls.size(), 1u);
  const KeptCalls::Call& call = usage->calls[0];
  EXPECT_EQ(call.type, "import");
  EXPECT_EQ(call.udf, common::functions::UdfIdentifier(
                          common::functions::UdfIdentifier::SystemJob{"snapshot_import"}));
  const auto root = common::components::ComponentPath::root();
  // The import file as storage egress, the documents as database ingress.
  EXPECT_EQ(call.stats.storage_egress.at(root), text.size());
  EXPECT_GT(call.stats.database_ingress.at({root, "fresh"}), 0u);
}

// A schema pushed while the import waits at its pause point: the finalize check sees it, the
// import fails and its table never becomes visible.
TEST_F(InProgressTest, ASchemaPushedAtThePausePointFailsTheImport) {
  const auto id = confirmed(jsonl("fresh"), ImportMode::Replace, "{\"a\":1}\n");
  std::vector<std::string> points;
  ImportServices services;
  services.pause = [this, &points](std::string_view point) {
    points.emplace_back(point);
    return push_schema(
        R"({"tables":[{"tableName":"other","indexes":[],"documentType":{"type":"any"}}],"schemaValidation":true})");
  };
  auto done = complete(id, services);
  EXPECT_EQ(points, std::vector<std::string>{"before_finalize_import"});
  const auto* failed = std::get_if<S::Failed>(&done.state.v);
  ASSERT_NE(failed, nullptr) << done.state.debug_string();
  EXPECT_NE(failed->error_message.find("schema changed"), std::string::npos)
      << failed->error_message;
  EXPECT_FALSE(exists("fresh"));
  EXPECT_EQ(audit_rows(), 0u);
}

// Archives with stored files, uploaded into a local files store; the index worker backfills the
// copied index of each new `_file_storage`.
class StoredFileImportTest : public InProgressTest {
 protected:
  void SetUp() override {
    InProgressTest::SetUp();
    create_table<model::file_storage::FileStorageTable>();
    files_ = storage::LocalDirStorage::for_use_case(rt_, dir_.path() + "/files",
                                                    storage::StorageUseCase::Files);
    services_.file_storage = std::make_shared<file_storage::TransactionalFileStorage>(
        rt_, files_, file_storage::QuorvaOrigin{"http://127.0.0.1:3210"});
    index_worker_ =
        application::spawn_index_worker(rt_, ModelDatabaseTest::store_, *db_, "quorva", nullptr);
  }
  void TearDown() override {
    index_worker_.reset();
    InProgressTest::TearDown();
  }
  static std::string base64_sha256(std::string_view bytes) {
    value::Sha256 h;
    h.write(bytes);
    return h.finalize().as_base64();
  }
  model::snapshot_imports::SnapshotImport import_zip(
      const std::vector<std::pair<std::string, std::string>>& entries) {
    return complete(confirmed(ImportFormat{ImportFormat::Zip{}}, ImportMode::Replace, zip::testing::python_zip(dir_.path(), entries)),
                    services_);
  }
  std::vector<model::file_storage::FileStorageEntry> stored() {
    database::Transaction tx = begin();
    const auto tablet = tx.table_mapping()
                            .namespace_view(TableNamespace::global())
                            .id(TableName::from_str("_file_storage"))
                            .tablet_id;
    auto iterator = db_->table_iterator(db_->latest_ts_and_snapshot().first, 100);
    auto stream = iterator.stream_documents_in_table(
        tablet, tx.index().index_registry().by_id_indexes().at(tablet), std::nullopt);
    std::vector<model::file_storage::FileStorageEntry> out;
    while (auto doc = run(stream->next())) {
      out.push_back(model::file_storage::FileStorageEntry::from_object(doc->value.value()));
    }
    return out;
  }

  std::shared_ptr<storage::LocalDirStorage> files_;
  ImportServices services_;
  std::unique_ptr<runtime::SpawnHandle> index_worker_;
};

TEST_F(StoredFileImportTest, FilesWithAndWithoutTheirMetadata) {
  const std::string a = id_of(20010, 1), b = id_of(20010, 2), c = id_of(20010, 3);
  const std::string uuid = "5b2c2e4e-8d8f-4b36-a2b5-0c6c6c1f1a01";
  const std::string meta =
      "{\"_id\":\"" + a + "\",\"_creationTime\":1700000000000.5,\"sha256\":\"" +
      base64_sha256("alpha") + "\",\"size\":5,\"contentType\":\"text/plain\",\"internalId\":\"" +
      uuid + "\"}\n" +
      // A line without a file is passed over.
      "{\"_id\":\"" + c + "\",\"size\":3}\n";
  auto done = import_zip({{"_storage/documents.jsonl", meta},
                          {"_storage/" + a + ".txt", "alpha"},
                          // A file without a line: no type, no digest to check.
                          {"_storage/" + b, "beta bytes"}});
  ASSERT_TRUE(std::holds_alternative<S::Completed>(done.state.v)) << done.state.debug_string();
  const auto* progress = done.checkpoints ? &*done.checkpoints : nullptr;
  ASSERT_NE(progress, nullptr);
  const auto files = stored();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].storage_id.to_string(), uuid);
  EXPECT_EQ(files[0].content_type, std::optional<std::string>("text/plain"));
  EXPECT_EQ(files[0].size, 5);
  EXPECT_EQ(files[1].content_type, std::nullopt);
  EXPECT_EQ(files[1].size, 10);
  EXPECT_EQ(files[1].sha256.as_base64(), base64_sha256("beta bytes"));
  auto got = run(storage::get(files_, files[1].storage_key));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(run(std::move(*got).collect()), "beta bytes");
  // The document keeps its exported id and creation time.
  database::Transaction tx = begin();
  const auto table = tx.table_mapping().namespace_view(TableNamespace::global()).id(
      TableName::from_str("_file_storage"));
  EXPECT_EQ(table.table_number.value(), 20010u);
  const auto doc = run(database::testing::must_get(
      tx, value::ResolvedDocumentId{table.tablet_id, value::DeveloperDocumentId::from_str(a)}));
  EXPECT_EQ(doc.creation_time().value(), 1700000000000.5);
}

TEST_F(StoredFileImportTest, RefusalsLeaveTheStoredFilesAsTheyWere) {
  const std::string a = id_of(20010, 1);
  auto line = [&](const std::string& id, const std::string& extra) {
    return "{\"_id\":\"" + id + "\"" + extra + "}\n";
  };
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string message;
  };
  const Case cases[] = {
      {"digest mismatch",
       {{"_storage/documents.jsonl", line(a, ",\"sha256\":\"" + base64_sha256("other") + "\"")},
        {"_storage/" + a, "alpha"}},
       "Sha256 mismatch. Expected: " + base64_sha256("other")},
      {"id of another table",
       {{"_storage/documents.jsonl", line(a, "") + line(id_of(20011, 2), "")}, {"_storage/" + a, "x"}},
       "_storage entry has invalid ID " + id_of(20011, 2) +
           " (TableNumber(20011) != TableNumber(20010))"},
      {"file named by no id",
       {{"_storage/documents.jsonl", line(a, "")}, {"_storage/notanid", "x"}},
       "_storage id 'notanid' invalid"},
      {"storage id not a uuid",
       {{"_storage/documents.jsonl", line(a, ",\"internalId\":\"nope\"")}, {"_storage/" + a, "x"}},
       "Couldn't parse storage_id"},
      {"content type not a media type",
       {{"_storage/documents.jsonl", line(a, ",\"contentType\":\"no type\"")}, {"_storage/" + a, "x"}},
       "Row 1 wasn't a valid Quorva value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = import_zip(c.entries);
    const auto* failed = std::get_if<S::Failed>(&done.state.v);
    ASSERT_NE(failed, nullptr) << done.state.debug_string();
    EXPECT_NE(failed->error_message.find(c.message), std::string::npos) << failed->error_message;
    EXPECT_TRUE(stored().empty());
  }
  EXPECT_EQ(audit_rows(), 0u);
  // Without a file storage an archive with stored files is not imported: the pass fails, to be
  // tried again, with the import still in progress.
  services_.file_storage.reset();
  const auto id = confirmed(ImportFormat{ImportFormat::Zip{}}, ImportMode::Replace,
                            zip::testing::python_zip(dir_.path(), {{"_storage/documents.jsonl", line(a, "")}, {"_storage/" + a, "x"}}));
  try {
    run(handle_in_progress_state(*db_, imports_, record(id), 0, services_));
    ADD_FAILURE() << "imported without a file storage";
  } catch (const errors::Error& e) {
    EXPECT_NE(e.display().find("no file storage is configured"), std::string::npos) << e.display();
  }
  EXPECT_TRUE(std::holds_alternative<S::InProgress>(record(id).value().state.v));
  EXPECT_TRUE(stored().empty());
}

}  // namespace in_progress_test
}  // namespace
}  // namespace quorva::application::snapshot_import
