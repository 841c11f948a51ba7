// The import worker's loop on a SQLite database and the manual clock: uploaded imports go first,
// one import per pass, then it sleeps on its subscription until a write wakes it; a step that
// keeps failing is tried six times with sleeps below 30, 60, 120, 240 and 300 s before the import
// is failed; a bad request fails it at once; the age check at its edge; the metrics.
#include <gtest/gtest.h>

#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sstream>

#include "application/snapshot_import/import_error.h"
#include "application/snapshot_import/worker.h"
#include "common/knobs/knobs.h"
#include "database/bootstrap_model/system_metadata.h"
#include "errors/error_chain.h"
#include "metrics/reporting.h"
#include "model/tests/model_test_util.h"

namespace quorva::application::snapshot_import {
namespace {
namespace worker_test {

using model::snapshot_imports::ImportFormat;
using model::snapshot_imports::ImportMode;
using model::snapshot_imports::ImportRequestor;
using model::snapshot_imports::ImportState;
using model::snapshot_imports::SnapshotImport;
using model::snapshot_imports::SnapshotImportModel;
using model::snapshot_imports::SnapshotImportsTable;
using S = ImportState;
using common::components::ComponentPath;

// The value of one series in the registry's text ("name{labels}"), 0 when absent.
double metric(const std::string& series) {
  const std::string text = quorva::metrics::QUORVA_METRICS_REGISTRY->gather_text();
  const std::string prefix = quorva::metrics::QUORVA_METRICS_REGISTRY->prefix() + "_";
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(prefix + series + " ")) return std::stod(line.substr(prefix.size() + series.size() + 1));
  }
  return 0;
}

SnapshotImport record(ImportState state) {
  return SnapshotImport{std::move(state),
                        ImportFormat{ImportFormat::JsonLines{value::TableName::from_str("notes")}},
                        ImportMode::Replace,
                        ComponentPath::root(),
                        storage::FullyQualifiedObjectKey("snapshot_imports/upload"),
                        std::nullopt,
                        std::nullopt,
                        ImportRequestor{ImportRequestor::SnapshotImport{}}};
}

// Steps written for these tests: each call is recorded with the clock's reading; `action` says
// what the step does.
class RecordingSteps final : public ImportSteps {
 public:
  enum class Action { Advance, FailInternal, FailBadRequest };
  RecordingSteps(database::Database db, std::shared_ptr<runtime::TestRuntime> rt)
      : db_(std::move(db)), rt_(std::move(rt)) {}

  runtime::Future<void> handle_uploaded_state(const ParsedSnapshotImport& import,
                                              uint32_t failures) override {
    ImportState next{S::WaitingForConfirmation{"ok?", true}};
    co_await step(import, failures, next);
  }
  runtime::Future<void> handle_in_progress_state(const ParsedSnapshotImport& import,
                                                 uint32_t failures) override {
    ImportState next{S::Completed{sync_types::Timestamp::from_u64(1), 3}};
    co_await step(import, failures, next);
  }

  Action action = Action::Advance;
  std::vector<std::pair<value::DeveloperDocumentId, runtime::Duration>> calls;

 private:
  runtime::Future<void> step(const ParsedSnapshotImport& import, uint32_t failures, ImportState next) {
    calls.emplace_back(import.id().developer_id, rt_->elapsed());
    std::optional<errors::Error> e;
    const std::string internal_error = "storage unavailable";
    try {
      if (action == Action::FailInternal) throw errors::Error("storage unavailable");
      if (action == Action::FailBadRequest) throw ImportError::not_json_array().to_error();
      const auto id = import.id().developer_id;
      std::shared_ptr<database::FunctionUsageTracker> none;
      // Named: a capturing temporary inside a co_await expression is destroyed twice by g++ 12.
      auto body = [id, next](database::Transaction& tx) -> runtime::Future<bool> {
        std::function<ImportState(ImportState)> change = [next](ImportState) { return next; };
        co_await SnapshotImportModel(tx).update_state(id, change);
        co_return true;
      };
      (void)co_await db_.execute_with_occ_retries(common::identity::Identity::system(), none,
                                                  database::WriteSource::system("test_step"), body);
      co_return;
    } catch (const errors::Error& err) {
      e = err;
    }
    co_await fail_or_retry(db_, import, *e, failures);
  }

  database::Database db_;
  std::shared_ptr<runtime::TestRuntime> rt_;
};

class ImportWorkerTest : public model::testing::ModelDatabaseTest {
 protected:
  void SetUp() override {
    ModelDatabaseTest::SetUp();
    create_table<SnapshotImportsTable>();
    steps_ = std::make_shared<RecordingSteps>(*db_, rt_);
    worker_ = std::make_shared<SnapshotImportWorker>(rt_, *db_, steps_);
  }
  void TearDown() override {
    if (loop_) {
      loop_->shutdown();
      rt_->run_until_idle();
      loop_.reset();
    }
    // They hold the database and the runtime: released before those close.
    worker_.reset();
    steps_.reset();
    ModelDatabaseTest::TearDown();
  }
  void start() { loop_ = rt_->spawn("snapshot_import_worker", SnapshotImportWorker::start(worker_)); }
  value::DeveloperDocumentId insert(const SnapshotImport& r) {
    database::Transaction tx = begin();
    auto id = run(database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
                      .insert(SnapshotImportsTable::table_name(), r.to_object()));
    commit(std::move(tx));
    return id.developer_id;
  }
  ImportState state_of(value::DeveloperDocumentId id) {
    database::Transaction tx = begin();
    return run(SnapshotImportModel(tx).must_get(id)).into_value().state;
  }

  std::shared_ptr<RecordingSteps> steps_;
  std::shared_ptr<SnapshotImportWorker> worker_;
  std::unique_ptr<runtime::SpawnHandle> loop_;
};

TEST_F(ImportWorkerTest, UploadedFirstThenInProgressThenSleepsUntilAWrite) {
  const double timed_before = metric("snapshot_import_timer_seconds_count{status=\"success\"}");
  const auto running = insert(record({S::InProgress{"p", {}}}));
  const auto uploaded = insert(record({S::Uploaded{}}));
  start();
  rt_->run_until_idle();
  ASSERT_EQ(steps_->calls.size(), 2u);
  EXPECT_EQ(steps_->calls[0].first, uploaded);
  EXPECT_EQ(steps_->calls[1].first, running);
  EXPECT_TRUE(std::holds_alternative<S::WaitingForConfirmation>(state_of(uploaded).v));
  EXPECT_TRUE(std::holds_alternative<S::Completed>(state_of(running).v));
  EXPECT_EQ(metric("snapshot_import_timer_seconds_count{status=\"success\"}"), timed_before + 1);
  // Idle: no timer, no pass, however long the clock runs.
  rt_->advance(std::chrono::hours(2));
  EXPECT_EQ(steps_->calls.size(), 2u);
  // A new upload wakes it.
  const auto next = insert(record({S::Uploaded{}}));
  rt_->run_until_idle();
  ASSERT_EQ(steps_->calls.size(), 3u);
  EXPECT_EQ(steps_->calls[2].first, next);
}

TEST_F(ImportWorkerTest, SixthFailedPassFailsTheImport) {
  const double failed_before = metric("snapshot_import_failed_total{status=\"error\"}");
  steps_->action = RecordingSteps::Action::FailInternal;
  const auto id = insert(record({S::Uploaded{}}));
  start();
  for (int i = 0; i < 10 && !std::holds_alternative<S::Failed>(state_of(id).v); ++i) {
    rt_->run_until_idle();
    rt_->advance(std::chrono::seconds(301));
  }
  ASSERT_EQ(steps_->calls.size(), 6u);
  const int64_t caps[] = {30, 60, 120, 240, 300};
  for (size_t i = 0; i + 1 < steps_->calls.size(); ++i) {
    const auto slept = steps_->calls[i + 1].second - steps_->calls[i].second;
    EXPECT_LT(slept, std::chrono::seconds(caps[i])) << "sleep " << i;
  }
  EXPECT_EQ(metric("snapshot_import_failed_total{status=\"error\"}"), failed_before + 5);
  const ImportState s = state_of(id);
  ASSERT_TRUE(std::holds_alternative<S::Failed>(s.v));
  EXPECT_EQ(std::get<S::Failed>(s.v).error_message, "Hit an error while importing: storage unavailable");
  EXPECT_EQ(worker_->failures(), 0u);
}

TEST_F(ImportWorkerTest, BadRequestFailsAtOnceAndInProgressFailuresAreTimed) {
  steps_->action = RecordingSteps::Action::FailBadRequest;
  const auto id = insert(record({S::Uploaded{}}));
  start();
  rt_->run_until_idle();
  ASSERT_EQ(steps_->calls.size(), 1u);
  const ImportState s = state_of(id);
  ASSERT_TRUE(std::holds_alternative<S::Failed>(s.v));
  EXPECT_EQ(std::get<S::Failed>(s.v).error_message, "Not a JSON array");
  EXPECT_EQ(worker_->failures(), 0u);

  const double errors_before = metric("snapshot_import_timer_seconds_count{status=\"error\"}");
  steps_->action = RecordingSteps::Action::FailInternal;
  (void)insert(record({S::InProgress{"p", {}}}));
  rt_->run_until_idle();
  EXPECT_EQ(steps_->calls.size(), 2u);
  EXPECT_EQ(metric("snapshot_import_timer_seconds_count{status=\"error\"}"), errors_before + 1);
  EXPECT_EQ(worker_->failures(), 1u);
}

TEST_F(ImportWorkerTest, AgeCheckAtItsEdge) {
  const auto id = insert(record({S::Uploaded{}}));
  database::Transaction tx = begin();
  ParsedSnapshotImport row = run(SnapshotImportModel(tx).must_get(id));
  const double now_ms = std::floor(
      common::document::CreationTime::try_from(db_->now_ts_for_reads().ts()).value());
  const int64_t limit_ms = std::chrono::milliseconds(common::knobs::MAX_IMPORT_AGE.get()).count();
  const double before_count = metric("snapshot_import_age_seconds_count");
  for (int64_t extra : {-1000, 0, 1000}) {
    SCOPED_TRACE(extra);
    ParsedSnapshotImport aged(row.id(),
                              common::document::CreationTime::try_from(
                                  now_ms - static_cast<double>(limit_ms + extra)),
                              row.value());
    try {
      fail_if_too_old(*db_, aged);
      EXPECT_LE(extra, 0);
    } catch (const errors::Error& e) {
      EXPECT_GT(extra, 0);
      EXPECT_TRUE(errors::is_bad_request(e));
      EXPECT_EQ(errors::short_msg(e), "ImportFailed");
      EXPECT_EQ(errors::msg(e), "Import took too long. Try again or contact Quorva.");
    }
  }
  EXPECT_EQ(metric("snapshot_import_age_seconds_count"), before_count + 3);
}

}  // namespace worker_test
}  // namespace
}  // namespace quorva::application::snapshot_import
