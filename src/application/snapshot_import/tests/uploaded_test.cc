// The uploaded step on SQLite and a local import store: the plan per mode (append, replace,
// replaceAll's other tables, requireEmpty), checkpoints and the confirmation flag, missing "_id",
// and a bad row that fails the import before confirmation, naming its line, with nothing written.
#include <gtest/gtest.h>

#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "application/snapshot_import/import_run.h"
#include "application/table_summary_worker.h"
#include "application/snapshot_import/uploaded.h"
#include "database/bootstrap_model/table.h"
#include "database/tests/database_test_util.h"
#include "model/tests/model_test_util.h"
#include "storage/local.h"

#include <fstream>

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

class UploadedTest : public model::testing::ModelDatabaseTest {
 protected:
  void SetUp() override {
    ModelDatabaseTest::SetUp();
    create_table<SnapshotImportsTable>();
    imports_ = storage::LocalDirStorage::for_use_case(rt_, dir_.path() + "/imports",
                                                    storage::StorageUseCase::SnapshotImports);
    run(database::testing::create_table(*db_, "notes"));
    run(database::testing::create_table(*db_, "empty"));
    database::Transaction tx = begin();
    for (int i = 0; i < 10; ++i)
      (void)run(database::testing::insert_doc(tx, "notes", database::testing::int_object({{"n", i}})));
    commit(std::move(tx));
    // Existing counts come from table summaries: the summary worker bootstraps them.
    summaries_ = application::TableSummaryWorker::start(rt_, *db_, store_db(), runtime::ShutdownSignal::empty());
    bool counted = false;
    for (int i = 0; i < 30 && !counted; ++i) {
      rt_->advance(std::chrono::seconds(11));
      rt_->run_until_idle();
      database::Transaction probe = begin();
      counted = run(database::bootstrap_model::TableModel(probe).count(
                        value::TableNamespace::global(), value::TableName::from_str("notes")))
                    .has_value();
    }
    ASSERT_TRUE(counted) << "table summaries never bootstrapped";
  }
  void TearDown() override {
    run(summaries_.shutdown());
    ModelDatabaseTest::TearDown();
  }
  common::persistence::PersistencePtr store_db() { return ModelDatabaseTest::store_; }
  // Uploads `text` as a JSON-lines import into `table` and runs the uploaded step once.
  model::snapshot_imports::SnapshotImport upload_and_plan(const std::string& table, ImportMode mode,
                                                          const std::string& text) {
    return upload_and_plan(ImportFormat{ImportFormat::JsonLines{value::TableName::from_str(table)}},
                           mode, text);
  }
  model::snapshot_imports::SnapshotImport upload_and_plan(ImportFormat format, ImportMode mode,
                                                          const std::string& text) {
    auto key = storage::ObjectKey::try_from("upload-" + std::to_string(++uploads_));
    run(imports_->put_object(key, storage::Bytes(std::string(text))));
    const auto id = run(start_stored_import(
        *db_, Identity::system(), std::move(format), mode, common::components::ComponentPath::root(), imports_->fully_qualified_key(key),
        ImportRequestor{ImportRequestor::SnapshotImport{}}));
    database::Transaction tx = begin();
    ParsedSnapshotImport row = run(SnapshotImportModel(tx).must_get(id));
    run(handle_uploaded_state(*db_, imports_, row, 0));
    database::Transaction after = begin();
    return run(SnapshotImportModel(after).must_get(id)).into_value();
  }

  std::shared_ptr<storage::LocalDirStorage> imports_;
  application::TableSummaryClient summaries_;
  int uploads_ = 0;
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
  const std::string py =
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "  z.writestr('users/documents.jsonl', '{\"_id\":\"a\"}\\n{\"_id\":\"b\"}\\n')\n"
      "  z.writestr('_tables/documents.jsonl', '{\"name\":\"users\",\"id\":10001}\\n{\"name\":\"listed_only\",\"id\":10002}\\n')\n"
      "  z.writestr('_storage/documents.jsonl', '{\"_id\":\"f\"}\\n')\n";
  {
    std::ofstream f(dir_.path() + "/mk.py");
    f << py;
  }
  ASSERT_EQ(std::system(("python3 " + dir_.path() + "/mk.py " + dir_.path() + "/a.zip").c_str()), 0);
  std::ifstream in(dir_.path() + "/a.zip", std::ios::binary);
  const std::string archive((std::istreambuf_iterator<char>(in)), {});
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
