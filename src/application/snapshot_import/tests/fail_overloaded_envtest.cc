// Failing an import while the committer is overloaded. With one commit in flight and one queued
// (COMMITTER_MAX_CONCURRENT_COMMITS=1, COMMITTER_QUEUE_SIZE=1, set by the test's entry) and the
// store's writes held back, the fail transaction's commit finds the committer full
// ("CommitterFullError", an overload) for as long as the store stalls; it is retried until the
// store goes on, and the import ends failed with its message.
#include <gtest/gtest.h>

#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <memory>
#include <optional>

#include "application/snapshot_import/import_error.h"
#include "application/snapshot_import/worker.h"
#include "common/runtime/sync.h"
#include "database/bootstrap_model/system_metadata.h"
#include "errors/error_chain.h"
#include "model/tests/model_test_util.h"

namespace quorva::application::snapshot_import {
namespace {
namespace fail_overloaded_envtest {

namespace cp = common::persistence;
using model::snapshot_imports::ImportFormat;
using model::snapshot_imports::ImportMode;
using model::snapshot_imports::ImportRequestor;
using model::snapshot_imports::ImportState;
using model::snapshot_imports::SnapshotImport;
using model::snapshot_imports::SnapshotImportModel;
using model::snapshot_imports::SnapshotImportsTable;

// The store, whose writes wait for `gate` while `held` is set.
class HeldPersistence final : public cp::Persistence {
 public:
  explicit HeldPersistence(cp::PersistencePtr inner) : inner_(std::move(inner)) {}

  bool held = false;
  std::shared_ptr<runtime::AsyncEvent> gate = runtime::AsyncEvent::make();

  bool is_fresh() override { return inner_->is_fresh(); }
  cp::PersistenceReaderPtr reader() override { return inner_->reader(); }
  runtime::Future<void> write(std::span<const cp::DocumentLogEntry> documents,
                              std::span<const cp::PersistenceIndexEntry> indexes,
                              cp::ConflictStrategy strategy) override {
    if (held) co_await gate->wait();
    co_await inner_->write(documents, indexes, strategy);
  }
  runtime::Future<void> write_persistence_global(cp::PersistenceGlobalKey key, json::Value value) override {
    return inner_->write_persistence_global(key, std::move(value));
  }
  runtime::Future<bool> has_index_entries() override { return inner_->has_index_entries(); }
  runtime::Future<cp::ReclaimResult> reclaim_index_history(cp::IndexMap all, cp::RetentionValidatorPtr v,
                                                           cp::RepeatableTimestamp min_ts,
                                                           sync_types::Timestamp cursor) override {
    return inner_->reclaim_index_history(std::move(all), std::move(v), min_ts, cursor);
  }
  runtime::Future<size_t> delete_(
      std::vector<std::pair<sync_types::Timestamp, value::InternalDocumentId>> d) override {
    return inner_->delete_(std::move(d));
  }
  runtime::Future<size_t> delete_tablet_documents(value::TabletId tablet, size_t limit) override {
    return inner_->delete_tablet_documents(tablet, limit);
  }
  runtime::Future<void> shutdown() override { return inner_->shutdown(); }

 private:
  cp::PersistencePtr inner_;
};

class FailOverloadedTest : public model::testing::ModelDatabaseTest {
 protected:
  void SetUp() override {
    rt_ = runtime::TestRuntime::make(7);
    store_ = run(sqlite::SqlitePersistence::open(dir_.path() + "/db.sqlite3", rt_));
    held_ = std::make_shared<HeldPersistence>(store_);
    db_.emplace(run(database::Database::load(held_, rt_, database_options())));
    create_table<SnapshotImportsTable>();
  }
  void TearDown() override {
    held_->gate->set();
    rt_->run_until_idle();
    tasks_.clear();
    // The database holds the last reference: the store goes with it, while the runtime still runs.
    held_.reset();
    ModelDatabaseTest::TearDown();
  }

  // A new import row written from a task of its own; set once it is committed.
  std::shared_ptr<bool> insert_another(const SnapshotImport& fields) {
    auto done = std::make_shared<bool>(false);
    tasks_.push_back(rt_->spawn("insert", [](database::Database db, value::QuorvaObject row,
                                             std::shared_ptr<bool> done) -> runtime::Future<void> {
      database::Transaction tx = co_await db.begin_system();
      (void)co_await database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
          .insert(SnapshotImportsTable::table_name(), std::move(row));
      (void)co_await db.commit_with_write_source(std::move(tx), "test_insert");
      *done = true;
    }(*db_, fields.to_object(), done)));
    return done;
  }

  std::shared_ptr<HeldPersistence> held_;
  std::vector<std::unique_ptr<runtime::SpawnHandle>> tasks_;
};

TEST_F(FailOverloadedTest, TheFailTransactionOutlastsAFullCommitter) {
  database::Transaction tx = begin();
  const SnapshotImport fields{ImportState{ImportState::InProgress{"p", {}}},
                              ImportFormat{ImportFormat::JsonLines{value::TableName::from_str("notes")}},
                              ImportMode::Replace,
                              common::components::ComponentPath::root(),
                              storage::FullyQualifiedObjectKey("snapshot_imports/upload"),
                              std::nullopt,
                              std::nullopt,
                              ImportRequestor{ImportRequestor::SnapshotImport{}}};
  const auto id = run(database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
                          .insert(SnapshotImportsTable::table_name(), fields.to_object()))
                      .developer_id;
  commit(std::move(tx));
  ParsedSnapshotImport import = [&] {
    database::Transaction read = begin();
    return run(SnapshotImportModel(read).must_get(id));
  }();

  // One commit stalls in the store, one waits in the committer's queue.
  held_->held = true;
  auto first = insert_another(fields);
  auto second = insert_another(fields);
  rt_->run_until_idle();
  ASSERT_FALSE(*first || *second);

  struct Outcome {
    bool returned = false;
    std::optional<errors::Error> failed;
  };
  auto out = std::make_shared<Outcome>();
  tasks_.push_back(rt_->spawn("fail", [](database::Database db, ParsedSnapshotImport import,
                                         std::shared_ptr<Outcome> out) -> runtime::Future<void> {
    try {
      co_await fail_or_retry(db, import, ImportError::not_json_array().to_error(), 0);
      out->returned = true;
    } catch (const errors::Error& e) {
      out->failed = e;
    }
  }(*db_, import, out)));
  const bool& returned = out->returned;
  const std::optional<errors::Error>& failed = out->failed;
  // Several sends time out on the full queue meanwhile.
  for (int i = 0; i < 30; ++i) {
    rt_->advance(std::chrono::milliseconds(100));
    rt_->run_until_idle();
  }
  EXPECT_FALSE(returned);
  ASSERT_FALSE(failed.has_value()) << failed->chain();

  held_->held = false;
  held_->gate->set();
  for (int i = 0; i < 600 && !returned && !failed; ++i) {
    rt_->advance(std::chrono::milliseconds(100));
    rt_->run_until_idle();
  }
  ASSERT_FALSE(failed.has_value()) << failed->chain();
  ASSERT_TRUE(returned);
  EXPECT_TRUE(*first && *second);
  database::Transaction read = begin();
  const ImportState state = run(SnapshotImportModel(read).must_get(id)).into_value().state;
  ASSERT_TRUE(std::holds_alternative<ImportState::Failed>(state.v)) << state.debug_string();
  EXPECT_EQ(std::get<ImportState::Failed>(state.v).error_message, "Not a JSON array");
}

}  // namespace fail_overloaded_envtest
}  // namespace
}  // namespace quorva::application::snapshot_import
