// The uploaded step on SQLite and a local import store: the plan per mode (append, replace,
// replaceAll's other tables, requireEmpty), checkpoints and the confirmation flag, missing "_id",
// and a bad row that fails the import before confirmation, naming its line, with nothing written.
#include <gtest/gtest.h>

#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "application/snapshot_import/import_run.h"
#include "application/snapshot_import/tests/import_db_fixture_test_util.h"
#include "application/table_summary_worker.h"
#include "application/snapshot_import/uploaded.h"
#include "base/zip/tests/zip_test_files.h"
#include "database/bootstrap_model/table.h"
#include "database/tests/database_test_util.h"
#include "model/tests/model_test_util.h"
#include "storage/local.h"


namespace quorva::application::snapshot_import {
namespace {
namespace uploaded_test {

using common::identity::Identity;
using model::snapshot_imports::ImportFormat;
using model::snapshot_imports::ImportMode;
using model::snapshot_imports::ImportRequestor;
using model::snapshot_imports::ImportState;
using model::snapshot_imports::SnapshotImportModel;
using model::snapshot_imports::SnapshotImportsTable;
using S = ImportState;

class UploadedTest : public testing::ImportDatabaseTest {
 protected:
  void SetUp() override {
    ImportDatabaseTest::SetUp();
    fill_table("notes", 10, "n");
    run(database::testing::create_table(*db_, "empty"));
    start_summaries("notes");
  }
  // Uploads `text` as a JSON-lines import into `table` and runs the uploaded step once.
  model::snapshot_imports::SnapshotImport upload_and_plan(const std::string& table, ImportMode mode,
                                                          const std::string& text) {
    return upload_and_plan(ImportFormat{ImportFormat::JsonLines{value::TableName::from_str(table)}},
                           mode, text);
  }
  model::snapshot_imports::SnapshotImport upload_and_plan(ImportFormat format, ImportMode mode,
                                                          const std::string& text) {
    const auto id = upload(std::move(format), mode, text);
    run(handle_uploaded_state(*db_, imports_, record(id), 0));
    return record(id).into_value();
  }
};

TEST_F(UploadedTest, PlansPerMode) {
  const std::string three = "{\"a\":1}\n{\"a\":2,\"_id\":\"x\"}\n{\"a\":3}\n";
  struct Case {
    ImportMode mode;
    std::string table;
    int64_t to_delete;
    int64_t existing;
    bool manual;
  };
  const Case cases[] = {
      {ImportMode::Append, "notes", 0, 10, false},
      {ImportMode::Replace, "notes", 10, 10, true},
      {ImportMode::Replace, "empty", 0, 0, false},
      {ImportMode::RequireEmpty, "empty", 0, 0, false},
      {ImportMode::Append, "fresh", 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    auto r = upload_and_plan(c.table, c.mode, three);
    const auto* waiting = std::get_if<S::WaitingForConfirmation>(&r.state.v);
    ASSERT_NE(waiting, nullptr) << r.state.debug_string();
    EXPECT_EQ(waiting->require_manual_confirmation, c.manual);
    EXPECT_TRUE(waiting->info_message.starts_with("Import change summary:\n")) << waiting->info_message;
    ASSERT_TRUE(r.checkpoints);
    ASSERT_EQ(r.checkpoints->size(), 1u);
    const auto& cp = (*r.checkpoints)[0];
    EXPECT_EQ(cp.display_table_name.to_string(), c.table);
    EXPECT_EQ(cp.total_num_rows_to_write, 3);
    EXPECT_EQ(cp.num_rows_written, 0);
    EXPECT_EQ(cp.existing_rows_in_table, c.existing);
    EXPECT_EQ(cp.existing_rows_to_delete, c.to_delete);
    EXPECT_TRUE(cp.is_missing_id_field);
  }
  // Replace's summary, laid out.
  auto replaced = upload_and_plan("notes", ImportMode::Replace, "{\"_id\":\"a\"}\n");
  EXPECT_EQ(std::get<S::WaitingForConfirmation>(replaced.state.v).info_message,
            "Import change summary:\n"
            "table | create | delete   |\n" + std::string(27, '-') + "\n"
            "notes | 1      | 10 of 10 |\n"
            "Once the import has started, it will run in the background.\n"
            "Interrupting `npx quorva import` will not cancel it.");
  EXPECT_FALSE((*replaced.checkpoints)[0].is_missing_id_field);

  // ReplaceAll lists the deployment's other tables too.
  auto all = upload_and_plan("fresh", ImportMode::ReplaceAll, three);
  std::vector<std::string> tables;
  for (const auto& cp : *all.checkpoints)
    tables.push_back(cp.display_table_name.to_string() + ":" + std::to_string(cp.total_num_rows_to_write) + ":" +
                     std::to_string(cp.existing_rows_to_delete));
  EXPECT_EQ(tables, (std::vector<std::string>{"empty:0:0", "fresh:3:0", "notes:0:10"}));
}

TEST_F(UploadedTest, RefusalsFailTheImportBeforeConfirmation) {
  const std::pair<std::string, std::pair<ImportMode, std::string>> cases[] = {
      {"Table notes already exists. Please choose a new table name or use replace/append modes.",
       {ImportMode::RequireEmpty, "{\"a\":1}\n"}},
      {"Row 3 wasn't valid JSON: ", {ImportMode::Append, "{\"a\":1}\n{\"a\":2}\n{\"a\":\n{\"a\":4}\n"}},
      {"Row 2 wasn't an object", {ImportMode::Append, "{\"a\":1}\n[2]\n"}},
  };
  for (const auto& [message, input] : cases) {
    SCOPED_TRACE(message);
    auto r = upload_and_plan("notes", input.first, input.second);
    const auto* failed = std::get_if<S::Failed>(&r.state.v);
    ASSERT_NE(failed, nullptr) << r.state.debug_string();
    EXPECT_TRUE(failed->error_message.starts_with(message)) << failed->error_message;
    EXPECT_FALSE(r.checkpoints.has_value());
  }
  // The table itself is untouched.
  database::Transaction tx = begin();
  EXPECT_EQ(run(database::bootstrap_model::TableModel(tx).must_count(value::TableNamespace::global(),
                                                                     value::TableName::from_str("notes"))),
            10u);
}

TEST_F(UploadedTest, LateBadRowOfALargeFile) {
  std::string text;
  for (int i = 1; i <= 100000; ++i) {
    text += i == 73412 ? std::string("{\"n\": }\n") : "{\"n\":" + std::to_string(i) + "}\n";
  }
  auto r = upload_and_plan("big", ImportMode::Append, text);
  const auto* failed = std::get_if<S::Failed>(&r.state.v);
  ASSERT_NE(failed, nullptr) << r.state.debug_string();
  EXPECT_TRUE(failed->error_message.starts_with("Row 73412 wasn't valid JSON: ")) << failed->error_message;
  database::Transaction tx = begin();
  EXPECT_FALSE(database::bootstrap_model::TableModel(tx).table_exists(value::TableNamespace::global(),
                                                                      value::TableName::from_str("big")));
}

TEST_F(UploadedTest, ArchivePlanWithStoredFilesAndListedTables) {
  const std::string archive = zip::testing::python_zip(
      dir_.path(),
      {{"users/documents.jsonl", "{\"_id\":\"a\"}\n{\"_id\":\"b\"}\n"},
       {"_tables/documents.jsonl",
        "{\"name\":\"users\",\"id\":10001}\n{\"name\":\"listed_only\",\"id\":10002}\n"},
       {"_storage/documents.jsonl", "{\"_id\":\"f\"}\n"}});
  auto r = upload_and_plan(ImportFormat{ImportFormat::Zip{}}, ImportMode::Append, archive);
  const auto* waiting = std::get_if<S::WaitingForConfirmation>(&r.state.v);
  ASSERT_NE(waiting, nullptr) << r.state.debug_string();
  std::vector<std::string> plan;
  for (const auto& cp : *r.checkpoints)
    plan.push_back(cp.display_table_name.to_string() + ":" + std::to_string(cp.total_num_rows_to_write));
  EXPECT_EQ(plan, (std::vector<std::string>{"_storage:1", "listed_only:0", "users:2"}));
  EXPECT_NE(waiting->info_message.find("_storage    | 1      | 0 of 0 files |"), std::string::npos)
      << waiting->info_message;
}

}  // namespace uploaded_test
}  // namespace
}  // namespace quorva::application::snapshot_import
