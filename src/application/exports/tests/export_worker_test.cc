// The export worker on a SQLite database, a local export store and the manual clock, with an
// export provider written for these tests (the archive writer comes with the snapshot API):
// a requested export runs to "completed" with its archive's key and size; failed attempts sleep
// below 1, 2 and 4 s and are counted; a cancel or a deleted row stops the provider's work with no
// retry; a saved resumption token is tried first after a restart; two live exports fail every
// pass; usage is recorded under the requestor's tag.
#include <gtest/gtest.h>

#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sstream>

#include "application/exports/worker.h"
#include "base/log/log.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/usage_stats.h"
#include "metrics/reporting.h"
#include "model/tests/model_test_util.h"
#include "storage/local.h"

namespace quorva::application::exports {
namespace {
namespace export_worker_test {

using model::exports::Export;
using model::exports::ExportFormat;
using model::exports::ExportRequestor;
using model::exports::ExportsModel;
using model::exports::ExportsTable;
using quorva::exports::ExportComponents;
using quorva::exports::ExportResult;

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

// Writes a small archive object into export storage; fails the first `failures` attempts; with
// `hang` set it waits an hour first (a cancel drops it meanwhile).
class TestProvider final : public quorva::exports::ExportProvider {
 public:
  TestProvider(std::shared_ptr<runtime::TestRuntime> rt, storage::StoragePtr store)
      : rt_(std::move(rt)), store_(std::move(store)) {}

  runtime::Future<ExportResult> run_export(ExportComponents, bool include_storage,
                                           ExportRequestor, value::DeveloperDocumentId,
                                           quorva::exports::ProgressCallback progress,
                                           quorva::exports::ResumptionCallback resumption) override {
    attempts.push_back(rt_->elapsed());
    include_storage_seen = include_storage;
    Alive alive(live);
    co_await progress("writing tables");
    json::Object token;
    token.push_back("part", json::Value(1));
    co_await resumption(std::move(token));
    if (hang) co_await rt_->wait(std::chrono::hours(1));
    if (attempts.size() <= failures) throw errors::Error("export storage unavailable");
    auto key = storage::ObjectKey::try_from("snapshot-" + std::to_string(attempts.size()) + ".zip");
    storage::Bytes bytes(std::string(1234, 'z'));
    co_await store_->put_object(key, std::move(bytes));
    co_return ExportResult{key, nullptr};
  }
  runtime::Future<std::optional<ExportResult>> resume_export(
      std::string, json::Object token, value::DeveloperDocumentId,
      quorva::exports::ProgressCallback) override {
    resumed_tokens.push_back(json::to_string(json::Value(std::move(token))));
    co_return std::nullopt;
  }

  // Counts the provider futures alive; a dropped future brings it back down.
  struct Alive {
    explicit Alive(int& n) : n_(n) { ++n_; }
    ~Alive() { --n_; }
    int& n_;
  };

  size_t failures = 0;
  bool hang = false;
  int live = 0;
  bool include_storage_seen = false;
  std::vector<runtime::Duration> attempts;
  std::vector<std::string> resumed_tokens;

 private:
  std::shared_ptr<runtime::TestRuntime> rt_;
  storage::StoragePtr store_;
};

class RecordingUsage final : public database::UsageCounter {
 public:
  runtime::Future<void> track_call(common::functions::UdfIdentifier udf_id,
                                   common::execution_context::ExecutionId,
                                   common::execution_context::RequestId,
                                   events::usage::CallType call_type, bool success,
                                   database::FunctionUsageStats stats) override {
    const auto& job = std::get<common::functions::UdfIdentifier::SystemJob>(udf_id.variant());
    calls.push_back(job.name + "/" + std::string(call_type.text()) + "/" +
                    (success ? "success" : "failure"));
    uint64_t ingress = 0;
    for (const auto& [key, bytes] : stats.storage_ingress) ingress += bytes;
    storage_ingress.push_back(ingress);
    co_return;
  }
  runtime::Future<void> track_call(database::CallUsage call) override {
    calls.push_back(call.function + "/" + call.call_type + "/" +
                    (call.success ? "success" : "failure"));
    co_return;
  }
  std::vector<std::string> calls;
  // Per call: the storage ingress its usage carried (the archive's size).
  std::vector<uint64_t> storage_ingress;
};

class ExportWorkerTest : public model::testing::ModelDatabaseTest {
 protected:
  void SetUp() override {
    ModelDatabaseTest::SetUp();
    create_table<ExportsTable>();
    store_ = storage::LocalDirStorage::for_use_case(rt_, dir_.path() + "/exports",
                                                    storage::StorageUseCase::Exports);
    provider_ = std::make_shared<TestProvider>(rt_, store_);
    usage_ = std::make_shared<RecordingUsage>();
    worker_ = std::make_shared<ExportWorker>(rt_, *db_, store_, store_, provider_, usage_, "quorva");
  }
  void TearDown() override {
    if (loop_) {
      loop_->shutdown();
      rt_->run_until_idle();
      loop_.reset();
    }
    worker_.reset();
    provider_.reset();
    ModelDatabaseTest::TearDown();
  }
  void start() { loop_ = rt_->spawn("export_worker", ExportWorker::start(worker_)); }
  value::ResolvedDocumentId insert(const Export& e) {
    database::Transaction tx = begin();
    auto id = run(database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
                      .insert(ExportsTable::table_name(), e.to_object()));
    commit(std::move(tx));
    return id;
  }
  Export requested(ExportRequestor requestor = ExportRequestor::SnapshotExport) {
    return Export::requested(ExportFormat{true}, model::exports::ComponentId::root(), requestor,
                             4'000'000'000'000'000'000ull);
  }
  std::optional<Export> row(value::ResolvedDocumentId id) {
    database::Transaction tx = begin();
    auto r = run(ExportsModel(tx).get(id.developer_id));
    if (!r) return std::nullopt;
    return r->value();
  }
  void replace(value::ResolvedDocumentId id, const Export& e) {
    database::Transaction tx = begin();
    (void)run(database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
                  .replace(id, e.to_object()));
    commit(std::move(tx));
  }

  std::shared_ptr<storage::LocalDirStorage> store_;
  std::shared_ptr<TestProvider> provider_;
  std::shared_ptr<RecordingUsage> usage_;
  std::shared_ptr<ExportWorker> worker_;
  std::unique_ptr<runtime::SpawnHandle> loop_;
};

TEST_F(ExportWorkerTest, RequestedExportCompletesAndIsRecorded) {
  log::CapturedLogs logs;
  start();
  rt_->run_until_idle();
  EXPECT_TRUE(logs.contains(log::Level::info, "No exports requested or in progress."));
  EXPECT_TRUE(provider_->attempts.empty());
  for (ExportRequestor requestor : {ExportRequestor::SnapshotExport, ExportRequestor::CloudBackup}) {
    const auto id = insert(requested(requestor));
    rt_->run_until_idle();
    std::optional<Export> done = row(id);
    ASSERT_TRUE(done);
    const auto* completed = std::get_if<Export::Completed>(&done->state());
    ASSERT_NE(completed, nullptr) << done->state_name();
    EXPECT_EQ(completed->size, 1234u);
    EXPECT_EQ(completed->zip_object_key.as_str(), "snapshot-" + std::to_string(provider_->attempts.size()) + ".zip");
    EXPECT_LE(completed->start_ts, completed->complete_ts);
    EXPECT_TRUE(provider_->include_storage_seen);
  }
  EXPECT_TRUE(logs.contains(log::Level::info, "progress: writing tables"));
  EXPECT_EQ(usage_->calls, (std::vector<std::string>{"snapshot_export/export/success",
                                                      "cloud_backup/cloud_backup/success"}));
  EXPECT_EQ(usage_->storage_ingress, (std::vector<uint64_t>{1234, 1234}));
}

TEST_F(ExportWorkerTest, FailedAttemptsBackOffAndAreCounted) {
  const double before = metric("snapshot_export_failed_total{status=\"error\"}");
  provider_->failures = 3;
  const auto id = insert(requested());
  start();
  for (int i = 0; i < 10 && provider_->attempts.size() < 4; ++i) {
    rt_->run_until_idle();
    rt_->advance(std::chrono::seconds(5));
  }
  rt_->run_until_idle();
  ASSERT_EQ(provider_->attempts.size(), 4u);
  const int caps[] = {1, 2, 4};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_LT(provider_->attempts[i + 1] - provider_->attempts[i], std::chrono::seconds(caps[i])) << i;
  }
  EXPECT_EQ(metric("snapshot_export_failed_total{status=\"error\"}"), before + 3);
  EXPECT_TRUE(std::holds_alternative<Export::Completed>(row(id)->state()));
  EXPECT_EQ(worker_->failures(), 0u);
}

TEST_F(ExportWorkerTest, CancelOrDeleteStopsTheProvider) {
  log::CapturedLogs logs;
  provider_->hang = true;
  for (bool delete_it : {false, true}) {
    SCOPED_TRACE(delete_it);
    const size_t attempts_before = provider_->attempts.size();
    const auto id = insert(requested());
    if (!loop_) start();
    rt_->run_until_idle();
    ASSERT_EQ(provider_->live, 1);
    if (delete_it) {
      database::Transaction tx = begin();
      (void)run(database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
                    .delete_document(id));
      commit(std::move(tx));
    } else {
      replace(id, row(id)->canceled(db_->now_ts_for_reads().ts()));
    }
    rt_->run_until_idle();
    EXPECT_EQ(provider_->live, 0);
    EXPECT_TRUE(logs.contains(log::Level::info, "Export " + id.developer_id.encode() + " canceled"));
    rt_->advance(std::chrono::hours(3));
    EXPECT_EQ(provider_->attempts.size(), attempts_before + 1);
    if (delete_it) {
      EXPECT_FALSE(row(id).has_value());
      EXPECT_TRUE(logs.contains(log::Level::warn, "Export " + id.developer_id.encode() + " disappeared"));
    } else {
      EXPECT_TRUE(std::holds_alternative<Export::Canceled>(row(id)->state()));
    }
    EXPECT_EQ(worker_->failures(), 0u);
  }
}

TEST_F(ExportWorkerTest, RestartTriesTheSavedTokenFirst) {
  log::CapturedLogs logs;
  json::Object token;
  token.push_back("cursor", json::Value("abc"));
  const auto id = insert(requested().in_progress(db_->now_ts_for_reads().ts()).update_resumption_token(token));
  start();
  rt_->run_until_idle();
  EXPECT_TRUE(logs.contains(log::Level::info, "In progress export restarting..."));
  EXPECT_EQ(provider_->resumed_tokens, std::vector<std::string>{R"({"cursor":"abc"})"});
  EXPECT_TRUE(logs.contains(log::Level::info, "resuming..."));
  EXPECT_TRUE(logs.contains(log::Level::warn, "Export failed to resume"));
  EXPECT_TRUE(logs.contains(log::Level::info, "beginning..."));
  EXPECT_TRUE(std::holds_alternative<Export::Completed>(row(id)->state()));
}

TEST_F(ExportWorkerTest, TwoLiveExportsFailEveryPass) {
  log::CapturedLogs logs;
  (void)insert(requested());
  (void)insert(requested().in_progress(db_->now_ts_for_reads().ts()));
  start();
  for (int i = 0; i < 12; ++i) {
    rt_->run_until_idle();
    rt_->advance(std::chrono::seconds(901));
  }
  EXPECT_TRUE(provider_->attempts.empty());
  EXPECT_GE(worker_->failures(), 12u);
  EXPECT_TRUE(logs.contains("Can only have one export requested or in progress at once."));
}

}  // namespace export_worker_test
}  // namespace
}  // namespace quorva::application::exports
