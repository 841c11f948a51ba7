#pragma once
// The fixture of the import tests on SQLite and a local import store: the imports table, the
// store of uploaded files, uploads recorded as imports of the root component, an import's row
// read back, and (for the tests that plan against existing tables) tables filled with documents
// and counted by the table summary worker.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "application/snapshot_import/import_run.h"
#include "application/table_summary_worker.h"
#include "database/bootstrap_model/table.h"
#include "database/tests/database_test_util.h"
#include "model/snapshot_imports/snapshot_imports.h"
#include "model/tests/model_test_util.h"
#include "storage/local.h"

namespace quorva::application::snapshot_import::testing {

class ImportDatabaseTest : public model::testing::ModelDatabaseTest {
 protected:
  void SetUp() override {
    ModelDatabaseTest::SetUp();
    create_table<model::snapshot_imports::SnapshotImportsTable>();
    imports_ = storage::LocalDirStorage::for_use_case(rt_, dir_.path() + "/imports",
                                                      storage::StorageUseCase::SnapshotImports);
  }
  void TearDown() override {
    if (summaries_) run(summaries_->shutdown());
    ModelDatabaseTest::TearDown();
  }

  // Creates `table` holding `rows` documents {`field`: 0, 1, ...}.
  void fill_table(const std::string& table, int rows, const std::string& field) {
    run(database::testing::create_table(*db_, table));
    database::Transaction tx = begin();
    for (int i = 0; i < rows; ++i) {
      (void)run(database::testing::insert_doc(tx, table, database::testing::int_object({{field, i}})));
    }
    commit(std::move(tx));
  }
  // Starts the table summary worker, which the plans read existing counts from, and waits until
  // it has counted `table`.
  void start_summaries(const std::string& table) {
    summaries_.emplace(application::TableSummaryWorker::start(rt_, *db_, ModelDatabaseTest::store_,
                                                              runtime::ShutdownSignal::empty()));
    bool counted = false;
    for (int i = 0; i < 30 && !counted; ++i) {
      rt_->advance(std::chrono::seconds(11));
      rt_->run_until_idle();
      database::Transaction probe = begin();
      counted = run(database::bootstrap_model::TableModel(probe).count(
                        value::TableNamespace::global(), value::TableName::from_str(table)))
                    .has_value();
    }
    ASSERT_TRUE(counted) << "table summaries never bootstrapped";
  }

  // `bytes` stored as a new upload and recorded as an import of the root component.
  value::DeveloperDocumentId upload(model::snapshot_imports::ImportFormat format,
                                    model::snapshot_imports::ImportMode mode,
                                    const std::string& bytes) {
    auto key = storage::ObjectKey::try_from("upload-" + std::to_string(++uploads_));
    run(imports_->put_object(key, storage::Bytes(std::string(bytes))));
    return run(start_stored_import(
        *db_, common::identity::Identity::system(), std::move(format), mode,
        common::components::ComponentPath::root(), imports_->fully_qualified_key(key),
        model::snapshot_imports::ImportRequestor{
            model::snapshot_imports::ImportRequestor::SnapshotImport{}}));
  }
  ParsedSnapshotImport record(value::DeveloperDocumentId id) {
    database::Transaction tx = begin();
    return run(model::snapshot_imports::SnapshotImportModel(tx).must_get(id));
  }

  std::shared_ptr<storage::LocalDirStorage> imports_;
  std::optional<application::TableSummaryClient> summaries_;
  int uploads_ = 0;
};

}  // namespace quorva::application::snapshot_import::testing
