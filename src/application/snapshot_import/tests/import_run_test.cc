// Moving an import's row: recorded uploads (with the admin's member id), confirmation and cancel
// from every state, waiting for the worker, unknown ids, and a caller without `ImportBackups`
// refused before anything is read or written.
#include <gtest/gtest.h>

#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "application/snapshot_import/import_run.h"
#include "application/snapshot_import/tests/import_db_fixture_test_util.h"
#include "database/bootstrap_model/system_metadata.h"
#include "model/tests/model_test_util.h"

namespace quorva::application::snapshot_import {
namespace {
namespace import_run_test {

using common::identity::Identity;
using model::snapshot_imports::ImportFormat;
using model::snapshot_imports::ImportMode;
using model::snapshot_imports::ImportRequestor;
using model::snapshot_imports::ImportState;
using model::snapshot_imports::SnapshotImportModel;
using model::snapshot_imports::SnapshotImportsTable;
using S = ImportState;

Identity admin(std::set<std::string> allowed) {
  common::identity::AdminIdentity a;
  a.instance_name = "quorva";
  a.principal.who = common::identity::AdminIdentityPrincipal::Member{common::types::MemberId{7}};
  a.allowed_operations = std::move(allowed);
  return Identity(Identity::InstanceAdmin{std::move(a)});
}

class ImportRunTest : public testing::ImportDatabaseTest {
 protected:
  std::shared_ptr<std::optional<ImportState>> result_ = std::make_shared<std::optional<ImportState>>();
  value::DeveloperDocumentId start(Identity identity = Identity::system()) {
    return run(start_stored_import(*db_, std::move(identity),
                                   ImportFormat{ImportFormat::JsonLines{value::TableName::from_str("notes")}},
                                   ImportMode::Append, common::components::ComponentPath::root(),
                                   common::types::FullyQualifiedObjectKey("snapshot_imports/f.jsonl"),
                                   ImportRequestor{ImportRequestor::SnapshotImport{}}));
  }
  model::snapshot_imports::SnapshotImport read(value::DeveloperDocumentId id) {
    return record(id).into_value();
  }
  // Moves a fresh import to `state` along allowed transitions.
  value::DeveloperDocumentId import_in(const ImportState& state) {
    const auto id = start();
    const ImportState waiting{S::WaitingForConfirmation{"ok?", true}};
    const ImportState running{S::InProgress{"Importing", {}}};
    std::vector<ImportState> path;
    switch (state.v.index()) {
      case 0: break;
      case 1: path = {state}; break;
      case 2: path = {waiting, state}; break;
      case 3: path = {waiting, running, state}; break;
      default: path = {state}; break;
    }
    for (const ImportState& next : path) {
      database::Transaction tx = begin();
      std::function<ImportState(ImportState)> change = [next](ImportState) { return next; };
      run(SnapshotImportModel(tx).update_state(id, change));
      commit(std::move(tx));
    }
    return id;
  }
};

const std::vector<ImportState>& every_state() {
  static const std::vector<ImportState> states = {
      {S::Uploaded{}},
      {S::WaitingForConfirmation{"ok?", true}},
      {S::InProgress{"Importing", {}}},
      {S::Completed{sync_types::Timestamp::from_u64(9), 3}},
      {S::Failed{"broken"}},
  };
  return states;
}

TEST_F(ImportRunTest, StartRecordsUploadsWithTheMember) {
  const auto a = start(admin({}));
  const auto b = start();
  EXPECT_NE(a, b);
  const auto ra = read(a);
  EXPECT_TRUE(std::holds_alternative<S::Uploaded>(ra.state.v));
  EXPECT_EQ(ra.member_id, std::optional<uint64_t>(7));
  EXPECT_EQ(std::get<common::types::FullyQualifiedObjectKey>(ra.object_key).as_str(), "snapshot_imports/f.jsonl");
  EXPECT_EQ(read(b).member_id, std::nullopt);
  EXPECT_FALSE(read(b).checkpoints.has_value());
}

TEST_F(ImportRunTest, PerformAndCancelFromEveryState) {
  for (const ImportState& state : every_state()) {
    SCOPED_TRACE(state.debug_string());
    const auto id = import_in(state);
    ASSERT_EQ(read(id).state, state);
    run(perform_import(*db_, Identity::system(), id));
    const ImportState after = read(id).state;
    if (std::holds_alternative<S::WaitingForConfirmation>(state.v)) {
      EXPECT_EQ(after, (ImportState{S::InProgress{"Importing", {}}}));
    } else {
      EXPECT_EQ(after, state);
    }
    database::Transaction tx = begin();
    try {
      run(cancel_import(tx, id));
      commit(std::move(tx));
      EXPECT_EQ(read(id).state, (ImportState{S::Failed{"Import canceled"}}));
    } catch (const errors::Error& e) {
      EXPECT_EQ(errors::short_msg(e), "CannotCancelImport");
      EXPECT_EQ(errors::msg(e), std::holds_alternative<S::Completed>(after.v)
                                    ? "Cannot cancel an import that has completed"
                                    : "Cannot cancel an import that has failed");
      EXPECT_EQ(read(id).state, after);
    }
  }
}

TEST_F(ImportRunTest, WaitReturnsOnceTheWorkerIsDone) {
  for (const ImportState& state : every_state()) {
    if (std::holds_alternative<S::Uploaded>(state.v) || std::holds_alternative<S::InProgress>(state.v)) continue;
    EXPECT_EQ(run(wait_for_import_worker(*db_, Identity::system(), import_in(state))).value().state, state);
  }
  const auto id = start();
  auto waiting = rt_->spawn("wait", [](database::Database db, value::DeveloperDocumentId id,
                                       std::shared_ptr<std::optional<ImportState>> out) -> runtime::Future<void> {
    *out = (co_await wait_for_import_worker(db, Identity::system(), id)).value().state;
  }(*db_, id, result_));
  rt_->run_until_idle();
  EXPECT_FALSE(result_->has_value());
  {
    database::Transaction tx = begin();
    std::function<ImportState(ImportState)> change = [](ImportState) {
      return ImportState{S::WaitingForConfirmation{"2 tables", false}};
    };
    run(SnapshotImportModel(tx).update_state(id, change));
    commit(std::move(tx));
  }
  rt_->run_until_idle();
  ASSERT_TRUE(result_->has_value());
  EXPECT_EQ(**result_, (ImportState{S::WaitingForConfirmation{"2 tables", false}}));
  waiting->detach();
}

TEST_F(ImportRunTest, UnknownIdsAndRefusedCallers) {
  const auto id = start();
  database::Transaction tx = begin();
  const auto other = run(database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
                             .insert(SnapshotImportsTable::table_name(), read(id).to_object()));
  (void)run(database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
                .delete_document(other));
  commit(std::move(tx));
  for (int op = 0; op < 2; ++op) {
    errors::Error e = op == 0 ? run_error(perform_import(*db_, Identity::system(), other.developer_id))
                              : run_error(wait_for_import_worker(*db_, Identity::system(), other.developer_id));
    EXPECT_EQ(errors::short_msg(e), "ImportNotFound");
    EXPECT_EQ(errors::msg(e), "import " + other.developer_id.encode() + " not found");
  }
  const auto before = db_->now_ts_for_reads();
  errors::Error refused = run_error(perform_import(*db_, admin({"ViewData"}), id));
  EXPECT_EQ(errors::short_msg(refused), "OperationNotPermitted");
  refused = run_error(start_stored_import(*db_, admin({"ViewData"}),
                                          ImportFormat{ImportFormat::Zip{}}, ImportMode::Append,
                                          common::components::ComponentPath::root(),
                                          common::types::FullyQualifiedObjectKey("k"),
                                          ImportRequestor{ImportRequestor::SnapshotImport{}}));
  EXPECT_EQ(errors::short_msg(refused), "OperationNotPermitted");
  EXPECT_EQ(db_->now_ts_for_reads(), before);
  EXPECT_TRUE(std::holds_alternative<S::Uploaded>(read(id).state.v));
}

}  // namespace import_run_test
}  // namespace
}  // namespace quorva::application::snapshot_import
