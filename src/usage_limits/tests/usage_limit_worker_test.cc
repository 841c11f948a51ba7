// The usage limit worker over a whole database (SQLite, and the Postgres test cluster): audit
// events of newly exceeded limits, the usage-limit stop state, watermarks and their priming.
#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <thread>

#include "base/log/log.h"
#include "database/bootstrap_model/system_metadata.h"
#include "model/backend_state/backend_state.h"
#include "model/deployment_audit_log/events.h"
#include "model/tests/store_test_util.h"
#include "model/usage_limits/usage_limits.h"
#include "usage_limits/worker.h"

namespace quorva::usage_limits {
namespace {
namespace usage_limit_worker_test {

using model::backend_state::UsageLimitStopState;
using model::deployment_audit_log::DeploymentAuditLogEvent;
using model::deployment_audit_log::DeploymentAuditLogEventKind;
using model::usage_limits::UsageLimitType;
namespace audit_events = model::deployment_audit_log::audit_events;

// Keeps every batch of log events it is given.
class RecordingSender final : public events::LogSender {
 public:
  void send_logs(std::vector<events::log_streaming::LogEvent> events) override {
    std::lock_guard lock(mu);
    batches.push_back(std::move(events));
  }
  void shutdown() override {}
  size_t size() {
    std::lock_guard lock(mu);
    return batches.size();
  }
  std::mutex mu;
  std::vector<std::vector<events::log_streaming::LogEvent>> batches;
};

class RecordingNotifier final : public UsageLimitNotifier {
 public:
  void notify_exceeded(std::vector<UsageLimitNotification> n) override {
    std::lock_guard lock(mu);
    for (auto& x : n) notified.push_back(x);
  }
  runtime::Future<void> shutdown() override { co_return; }
  std::mutex mu;
  std::vector<UsageLimitNotification> notified;
};

class UsageLimitWorkerTest : public model::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    now_ = od_->rt->system_time();
    meter_ = std::make_shared<UsageMeter>(now_);
    worker_ = make_worker();
  }

  std::unique_ptr<UsageLimitWorker> make_worker() {
    return std::make_unique<UsageLimitWorker>(od_->rt, *od_->db, sender_, notifier_, meter_);
  }

  value::ResolvedDocumentId create(UsageLimitConfig config) {
    database::Transaction tx = begin();
    auto id = run(model::usage_limits::UsageLimitsModel(tx).create(config));
    commit(std::move(tx));
    return id;
  }
  void replace(value::ResolvedDocumentId id, UsageLimitConfig config) {
    database::Transaction tx = begin();
    run(model::usage_limits::UsageLimitsModel(tx).replace(id, config));
    commit(std::move(tx));
  }
  void remove(value::ResolvedDocumentId id) {
    database::Transaction tx = begin();
    (void)run(database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
                  .delete_document(id));
    commit(std::move(tx));
  }

  UsageLimitStopState stop_state() {
    database::Transaction tx = begin();
    return run(model::backend_state::BackendStateModel(tx).get_backend_state())
        ->value()
        .usage_limit;
  }
  // The actions of the audit log, oldest first.
  std::vector<DeploymentAuditLogEvent> audit_events() {
    database::Transaction tx = begin();
    auto page = run(model::deployment_audit_log::DeploymentAuditLogModel(tx).list_events_from_time(
        0, std::nullopt, 1000));
    std::vector<DeploymentAuditLogEvent> out;
    for (auto& e : page.entries) {
      if (e.event.kind() == DeploymentAuditLogEventKind::UsageLimitExceeded ||
          e.event.kind() == DeploymentAuditLogEventKind::ChangeUsageLimitStopState) {
        out.push_back(e.event);
      }
    }
    return out;
  }

  void calls(double n, runtime::SystemTime at) {
    meter_->record(at, {{UsageLimitMetric::FunctionCalls, n}});
  }
  // Re-reads the limits and evaluates at `at`, as one turn of the worker's loop does.
  void evaluate(runtime::SystemTime at, UsageLimitWorker* worker = nullptr) {
    if (worker == nullptr) worker = worker_.get();
    (void)run(worker->refresh_limits());
    run(worker->evaluate_at(at));
  }

  static DeploymentAuditLogEvent exceeded(const value::ResolvedDocumentId& id,
                                          UsageLimitConfig config) {
    return DeploymentAuditLogEvent{
        audit_events::UsageLimitExceeded{id.developer_id.encode(), config}};
  }
  static DeploymentAuditLogEvent change(UsageLimitStopState from, UsageLimitStopState to) {
    return DeploymentAuditLogEvent{audit_events::ChangeUsageLimitStopState{from, to}};
  }

  runtime::SystemTime now_;
  std::shared_ptr<UsageMeter> meter_;
  std::shared_ptr<RecordingSender> sender_ = std::make_shared<RecordingSender>();
  std::shared_ptr<RecordingNotifier> notifier_ = std::make_shared<RecordingNotifier>();
  std::unique_ptr<UsageLimitWorker> worker_;
};

const UsageLimitConfig kDayDisable{UsageLimitMetric::FunctionCalls, UsageLimitWindow::Day,
                                   UsageLimitType::Disable, 3, true};
const UsageLimitConfig kMonthWarning{UsageLimitMetric::FunctionCalls, UsageLimitWindow::Month,
                                     UsageLimitType::Warning, 2, true};

TEST_P(UsageLimitWorkerTest, ADisableLimitDisablesInOneCommitAndOnlyOnce) {
  const value::ResolvedDocumentId id = create(kDayDisable);
  log::CapturedLogs logs;
  evaluate(now_);  // nothing exceeded, state already none: nothing written
  EXPECT_TRUE(audit_events().empty());
  EXPECT_EQ(sender_->size(), 0u);

  calls(3, now_);
  evaluate(now_);
  EXPECT_EQ(audit_events(), (std::vector<DeploymentAuditLogEvent>{
                                exceeded(id, kDayDisable),
                                change(UsageLimitStopState::None, UsageLimitStopState::Disabled)}));
  EXPECT_EQ(stop_state(), UsageLimitStopState::Disabled);
  EXPECT_TRUE(logs.contains(log::Level::warn, "Usage limit exceeded: deployment disabled"));
  ASSERT_EQ(sender_->size(), 1u);
  EXPECT_EQ(sender_->batches[0].size(), 2u);
  ASSERT_EQ(notifier_->notified.size(), 1u);
  EXPECT_EQ(notifier_->notified[0].limit, 3u);
  EXPECT_EQ(notifier_->notified[0].window_end, window_range(UsageLimitWindow::Day, now_).second);

  // Still exceeded: nothing more.
  evaluate(now_ + std::chrono::seconds(10));
  EXPECT_EQ(audit_events().size(), 2u);
  EXPECT_EQ(sender_->size(), 1u);
}

TEST_P(UsageLimitWorkerTest, AWarningLimitLeavesTheStopStateAlone) {
  const value::ResolvedDocumentId id = create(kMonthWarning);
  calls(2, now_);
  evaluate(now_);
  EXPECT_EQ(audit_events(), (std::vector<DeploymentAuditLogEvent>{exceeded(id, kMonthWarning)}));
  EXPECT_EQ(stop_state(), UsageLimitStopState::None);
}

TEST_P(UsageLimitWorkerTest, ANewMonthReEnablesAndReportsAfresh) {
  UsageLimitConfig month = kDayDisable;
  month.window = UsageLimitWindow::Month;
  const value::ResolvedDocumentId id = create(month);
  calls(3, now_);
  evaluate(now_);
  ASSERT_EQ(stop_state(), UsageLimitStopState::Disabled);

  const runtime::SystemTime next_month = window_range(UsageLimitWindow::Month, now_).second;
  log::CapturedLogs logs;
  evaluate(next_month);
  EXPECT_EQ(stop_state(), UsageLimitStopState::None);
  EXPECT_TRUE(logs.contains(log::Level::info,
                            "Usage back under all limits: deployment re-enabled"));

  calls(3, next_month + std::chrono::hours(1));
  evaluate(next_month + std::chrono::hours(1));
  EXPECT_EQ(audit_events(),
            (std::vector<DeploymentAuditLogEvent>{
                exceeded(id, month), change(UsageLimitStopState::None, UsageLimitStopState::Disabled),
                change(UsageLimitStopState::Disabled, UsageLimitStopState::None),
                exceeded(id, month),
                change(UsageLimitStopState::None, UsageLimitStopState::Disabled)}));
}

TEST_P(UsageLimitWorkerTest, RaisingAnExceededLimitReportsItAgainLoweringDoesNot) {
  UsageLimitConfig warning = kMonthWarning;
  const value::ResolvedDocumentId id = create(warning);
  calls(10, now_);
  evaluate(now_);
  warning.limit = 5;  // raised, still exceeded
  replace(id, warning);
  evaluate(now_);
  UsageLimitConfig lowered = warning;
  lowered.limit = 4;
  replace(id, lowered);
  evaluate(now_);
  EXPECT_EQ(audit_events(), (std::vector<DeploymentAuditLogEvent>{exceeded(id, kMonthWarning),
                                                                   exceeded(id, warning)}));
  EXPECT_EQ(worker_->reported().at(id.developer_id.encode()).limit, 5u);
}

TEST_P(UsageLimitWorkerTest, DeletingTheExceededLimitReEnablesAtOnce) {
  const value::ResolvedDocumentId id = create(kDayDisable);
  calls(5, od_->rt->system_time());
  auto handle = UsageLimitWorker::start(od_->rt, *od_->db, sender_, notifier_, meter_);
  auto wait_for = [&](UsageLimitStopState want) {
    // The evaluation interval is 10 seconds: anything quicker is the subscription's doing.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (stop_state() != want && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return stop_state();
  };
  EXPECT_EQ(wait_for(UsageLimitStopState::Disabled), UsageLimitStopState::Disabled);
  remove(id);
  EXPECT_EQ(wait_for(UsageLimitStopState::None), UsageLimitStopState::None);
  handle->shutdown();
}

TEST_P(UsageLimitWorkerTest, ARestartPrimesTheWatermarksAndReEnables) {
  UsageLimitConfig month = kDayDisable;
  month.window = UsageLimitWindow::Month;
  const value::ResolvedDocumentId id = create(month);
  const value::ResolvedDocumentId warning_id = create(kMonthWarning);
  calls(3, now_);
  evaluate(now_);
  ASSERT_EQ(audit_events().size(), 3u);
  // An entry whose id is no document id is passed over.
  {
    database::Transaction tx = begin();
    UsageLimitConfig other = kMonthWarning;
    (void)run(model::deployment_audit_log::DeploymentAuditLogModel(tx).insert(
        {DeploymentAuditLogEvent{audit_events::UsageLimitExceeded{"not-an-id", other}}}, {}));
    commit(std::move(tx));
  }

  // The restarted process counts from zero: the deployment is re-enabled.
  meter_ = std::make_shared<UsageMeter>(now_);
  std::unique_ptr<UsageLimitWorker> restarted = make_worker();
  evaluate(now_, restarted.get());
  EXPECT_EQ(stop_state(), UsageLimitStopState::None);
  EXPECT_FALSE(restarted->primed());

  // Exceeded again in the same month: the stop state changes, no second report.
  calls(3, now_);
  evaluate(now_, restarted.get());
  EXPECT_TRUE(restarted->primed());
  EXPECT_EQ(restarted->reported().size(), 2u);
  EXPECT_EQ(restarted->reported().count(id.developer_id.encode()), 1u);
  EXPECT_EQ(restarted->reported().count(warning_id.developer_id.encode()), 1u);
  EXPECT_EQ(stop_state(), UsageLimitStopState::Disabled);
  const std::vector<DeploymentAuditLogEvent> events = audit_events();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[4], change(UsageLimitStopState::Disabled, UsageLimitStopState::None));
  EXPECT_EQ(events[5], change(UsageLimitStopState::None, UsageLimitStopState::Disabled));
}

TEST_P(UsageLimitWorkerTest, DisablingKeepsAPauseOfTheDeployment) {
  const value::ResolvedDocumentId id = create(kDayDisable);
  {
    database::Transaction tx = begin();
    auto row = run(model::backend_state::BackendStateModel(tx).get_backend_state());
    model::backend_state::PersistedBackendState paused = row->value();
    paused.user = common::types::UserStopState::Paused;
    (void)run(database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
                  .replace(row->id(), paused.to_object()));
    commit(std::move(tx));
  }
  calls(3, now_);
  evaluate(now_);
  database::Transaction tx = begin();
  const auto state = run(model::backend_state::BackendStateModel(tx).get_backend_state())->value();
  EXPECT_TRUE(state.is_paused());
  EXPECT_TRUE(state.is_usage_limit_disabled());
  EXPECT_EQ(worker_->reported().count(id.developer_id.encode()), 1u);
}

INSTANTIATE_TEST_SUITE_P(Drivers, UsageLimitWorkerTest,
                         ::testing::Values(model::testing::Driver::Sqlite,
                                           model::testing::Driver::Postgres),
                         model::testing::driver_test_name);

}  // namespace usage_limit_worker_test
}  // namespace
}  // namespace quorva::usage_limits
