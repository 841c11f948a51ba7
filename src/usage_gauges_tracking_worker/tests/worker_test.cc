// The usage gauges worker over a whole database (SQLite, and the Postgres test cluster): what one
// run measures and sends, and the jittered delay between runs.
#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <mutex>

#include "base/log/log.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/bootstrap_model/user_facing.h"
#include "events/log_streaming.h"
#include "model/backend_state/backend_state.h"
#include "model/exports/exports.h"
#include "model/file_storage/file_storage.h"
#include "model/tests/store_test_util.h"
#include "usage_gauges_tracking_worker/worker.h"

namespace quorva::usage_gauges_tracking_worker {
namespace {
namespace worker_test {

namespace bm = database::bootstrap_model;
namespace usage = events::usage;
using common::components::ComponentPath;
using V = value::QuorvaValue;

class RecordingSender final : public events::LogSender {
 public:
  void send_logs(std::vector<events::log_streaming::LogEvent> events) override {
    std::lock_guard lock(mu);
    batches.push_back(std::move(events));
  }
  void shutdown() override {}
  std::mutex mu;
  std::vector<std::vector<events::log_streaming::LogEvent>> batches;
};

class RecordingLogger final : public usage::UsageEventLogger {
 public:
  std::string debug_string() const override { return "RecordingLogger"; }
  runtime::Future<void> record_async(std::vector<usage::UsageEvent> events) override {
    std::lock_guard lock(mu);
    batches.push_back(std::move(events));
    co_return;
  }
  runtime::Future<void> shutdown() override { co_return; }
  std::mutex mu;
  std::vector<std::vector<usage::UsageEvent>> batches;
};

value::QuorvaObject obj(std::vector<std::pair<const char*, V>> fields) {
  value::FieldMap m;
  for (auto& [k, v] : fields) m.emplace(value::FieldName::from_str(k), std::move(v));
  return value::QuorvaObject::try_from(std::move(m));
}

model::file_storage::FileStorageEntry file(uint8_t n, int64_t size) {
  common::types::StorageUuid::Bytes b{};
  b[0] = 0x5A;
  b[15] = n;
  return model::file_storage::FileStorageEntry{
      common::types::StorageUuid(b), common::types::ObjectKey::try_from("files/" + std::to_string(n)),
      value::Sha256::hash("file " + std::to_string(n)), size, "text/plain"};
}

class UsageGaugesTest : public model::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    const database::DatabaseSnapshot snapshot = od_->db->latest_database_snapshot();
    worker_ = std::make_unique<UsageGaugesTrackingWorkerInner>(
        od_->rt, *od_->db,
        model::file_storage::FileStorageSizeTracker(
            model::file_storage::FileStorageDataSync::from_snapshot(snapshot, od_->rt)),
        "app", logger_, sender_);
  }

  // Lets the committer publish a repeatable timestamp past every commit so far (the file count
  // reads persistence only up to it; MAX_REPEATABLE_TIMESTAMP_COMMIT_DELAY is 1 s here), then
  // makes one run.
  void send_usage() {
    run(od_->rt->wait(std::chrono::milliseconds(1500)));
    run(worker_->send_usage());
  }

  void insert_documents(const value::TableNamespace& ns, const char* table, int n) {
    database::Transaction tx = begin();
    for (int i = 0; i < n; ++i) {
      (void)run(bm::UserFacingModel(tx, ns).insert(value::TableName::from_str(table),
                                                   obj({{"body", V::string("message")}})));
    }
    commit(std::move(tx));
  }
  void insert_file(const value::TableNamespace& ns, uint8_t n, int64_t size) {
    database::Transaction tx = begin();
    (void)run(bm::SystemMetadataModel(tx, ns).insert(
        model::file_storage::FileStorageTable::table_name(), file(n, size).to_object()));
    commit(std::move(tx));
  }
  void insert_export(model::exports::ExportRequestor requestor, uint64_t expiration_ts,
                     uint64_t size) {
    database::Transaction tx = begin();
    model::exports::Export::Completed c;
    c.start_ts = sync_types::Timestamp::from_u64(1);
    c.complete_ts = sync_types::Timestamp::from_u64(2);
    c.expiration_ts = expiration_ts;
    c.requestor = requestor;
    c.size = size;
    (void)run(bm::SystemMetadataModel(tx, value::TableNamespace::global())
                  .insert(model::exports::ExportsTable::table_name(),
                          model::exports::Export(c).to_object()));
    commit(std::move(tx));
  }
  void pause() {
    database::Transaction tx = begin();
    auto row = run(model::backend_state::BackendStateModel(tx).get_backend_state());
    model::backend_state::PersistedBackendState paused = row->value();
    paused.user = model::backend_state::UserStopState::Paused;
    run(bm::SystemMetadataModel(tx, value::TableNamespace::global())
            .replace(row->id(), paused.to_object()));
    commit(std::move(tx));
  }
  uint64_t document_bytes(const value::TableNamespace& ns, const char* table) {
    return static_cast<uint64_t>(od_->db->latest_snapshot()
                                     .must_table_count(ns, value::TableName::from_str(table))
                                     .second);
  }

  std::shared_ptr<RecordingSender> sender_ = std::make_shared<RecordingSender>();
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  std::unique_ptr<UsageGaugesTrackingWorkerInner> worker_;
};

const events::log_streaming::CurrentStorageUsage& storage_event(
    const std::vector<std::vector<events::log_streaming::LogEvent>>& batches) {
  EXPECT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches.at(0).size(), 1u);
  return std::get<events::log_streaming::CurrentStorageUsage>(batches.at(0).at(0).payload);
}

TEST_P(UsageGaugesTest, AnEmptyDeploymentReportsZerosOnceTableSummariesAreLoaded) {
  ASSERT_FALSE(od_->db->has_table_counts_bootstrapped());
  {
    log::CapturedLogs logs;
    send_usage();
    EXPECT_TRUE(logs.contains(log::Level::warn,
                              "Skipping usage tracking because table summaries are not bootstrapped"));
  }
  EXPECT_TRUE(sender_->batches.empty());
  EXPECT_TRUE(logger_->batches.empty());

  run(od_->db->finish_table_summary_bootstrap());
  send_usage();
  const auto& storage = storage_event(sender_->batches);
  EXPECT_EQ(storage.total_document_size_bytes, 0u);
  EXPECT_EQ(storage.total_index_size_bytes, 0u);
  EXPECT_EQ(storage.total_vector_storage_bytes, 0u);
  EXPECT_EQ(storage.total_text_storage_bytes, 0u);
  EXPECT_EQ(storage.total_file_storage_bytes, 0u);
  EXPECT_EQ(storage.total_backup_storage_bytes, 0u);
  EXPECT_EQ(storage.total_system_table_document_size_bytes,
            (std::map<std::string, uint64_t>{{"_storage", 0}, {"_scheduled_functions", 0}}));

  ASSERT_EQ(logger_->batches.size(), 1u);
  const std::vector<usage::UsageEvent>& events = logger_->batches[0];
  ASSERT_EQ(events.size(), 6u);
  ASSERT_NE(events[0].get_if<usage::CurrentTableStorage>(), nullptr);
  EXPECT_TRUE(events[0].get_if<usage::CurrentTableStorage>()->user_tables.empty());
  EXPECT_FALSE(events[0].get_if<usage::CurrentTableStorage>()->system_tables.empty());
  EXPECT_EQ(events[1], usage::UsageEvent(usage::CurrentVectorStorage{}));
  EXPECT_EQ(events[2], usage::UsageEvent(usage::CurrentTextStorage{}));
  EXPECT_EQ(events[3], usage::UsageEvent(usage::CurrentFileStorage{"dummy_tag", 0, 0, 0, 0}));
  const auto* counts = events[4].get_if<usage::CurrentDocumentCounts>();
  ASSERT_NE(counts, nullptr);
  EXPECT_TRUE(counts->tables.empty());
  ASSERT_FALSE(counts->system_tables.empty());
  for (const auto& t : counts->system_tables) EXPECT_EQ(t.table_name[0], '_') << t.table_name;
  EXPECT_EQ(events[5], usage::UsageEvent(usage::CurrentBackendState{"none", "none", "none"}));
}

TEST_P(UsageGaugesTest, MeasuresTablesFilesBackupsAndStopStatesOverComponents) {
  const common::components::ComponentId child = make_child_component();
  const value::TableNamespace root_ns = value::TableNamespace::global();
  const value::TableNamespace child_ns = value::TableNamespace::by_component(child);
  insert_documents(root_ns, "messages", 3);
  insert_documents(child_ns, "messages", 2);
  insert_file(root_ns, 1, 100);
  insert_file(child_ns, 2, 50);
  const uint64_t far = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  using model::exports::ExportRequestor;
  insert_export(ExportRequestor::CloudBackup, far, 1000);
  insert_export(ExportRequestor::CloudBackup, 3, 7);  // expired
  insert_export(ExportRequestor::SnapshotExport, far, 9);
  pause();
  run(od_->db->finish_table_summary_bootstrap());
  send_usage();

  const auto& storage = storage_event(sender_->batches);
  // User tables only: the system rows written above add nothing.
  EXPECT_GT(document_bytes(root_ns, "messages"), 0u);
  EXPECT_EQ(storage.total_document_size_bytes,
            document_bytes(root_ns, "messages") + document_bytes(child_ns, "messages"));
  EXPECT_EQ(storage.total_file_storage_bytes, 150u);
  EXPECT_EQ(storage.total_backup_storage_bytes, 1000u);
  EXPECT_GT(storage.total_system_table_document_size_bytes.at("_storage"), 0u);
  EXPECT_EQ(storage.total_system_table_document_size_bytes.at("_storage"),
            document_bytes(root_ns, "_file_storage") + document_bytes(child_ns, "_file_storage"));

  ASSERT_EQ(logger_->batches.size(), 1u);
  const std::vector<usage::UsageEvent>& events = logger_->batches[0];
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[3], usage::UsageEvent(usage::CurrentFileStorage{"dummy_tag", 1150, 150, 1000, 0}));
  const auto* counts = events[4].get_if<usage::CurrentDocumentCounts>();
  ASSERT_NE(counts, nullptr);
  EXPECT_EQ(counts->tables, (std::vector<usage::TableDocumentCount>{{"messages", "", 3},
                                                                     {"messages", "chat", 2}}));
  EXPECT_EQ(events[5], usage::UsageEvent(usage::CurrentBackendState{"none", "none", "paused"}));

  // The figures are for the system and admins only.
  errors::Error e = run_error([&]() -> runtime::Future<void> {
    (void)od_->db->latest_database_snapshot().get_document_counts(common::identity::Identity::unknown());
    co_return;
  }());
  EXPECT_NE(e.display().find("not permitted"), std::string::npos) << e.display();
}

INSTANTIATE_TEST_SUITE_P(Drivers, UsageGaugesTest,
                         ::testing::Values(model::testing::Driver::Sqlite,
                                           model::testing::Driver::Postgres),
                         model::testing::driver_test_name);

// A generator that always draws the same value.
class FixedRng final : public runtime::Rng {
 public:
  explicit FixedRng(uint64_t v) : v_(v) {}
  uint32_t next_u32() override { return static_cast<uint32_t>(v_); }
  uint64_t next_u64() override { return v_; }
  void fill_bytes(std::span<uint8_t> out) override {
    for (auto& b : out) b = static_cast<uint8_t>(v_);
  }

 private:
  uint64_t v_;
};

TEST(UsageGaugesDelay, SpreadsRunsOverHalfToOneAndAHalfPeriods) {
  using std::chrono::milliseconds;
  struct Case {
    int period_secs;
    milliseconds lowest;
    milliseconds below;  // the delay at the largest draw lies just below this
  };
  for (const Case& c : {Case{1, milliseconds(500), milliseconds(1500)},
                        Case{7, milliseconds(3500), milliseconds(10500)},
                        Case{3600, milliseconds(1'800'000), milliseconds(5'400'000)}}) {
    FixedRng low(0), high(~uint64_t{0});
    const std::chrono::seconds p(c.period_secs);
    EXPECT_EQ(next_delay(p, low), c.lowest) << c.period_secs;
    const runtime::Duration top = next_delay(p, high);
    EXPECT_LT(top, c.below) << c.period_secs;
    EXPECT_GT(top, c.below - milliseconds(1)) << c.period_secs;
  }
}

}  // namespace worker_test
}  // namespace
}  // namespace quorva::usage_gauges_tracking_worker
