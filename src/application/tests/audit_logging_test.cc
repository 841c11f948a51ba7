// Audited administrative commits over a whole database on SQLite: who may write audit events,
// what is stored and what reaches the log streams (only after the commit, at its timestamp),
// conflicts, and the retried form with its backoff.
#include "application/audit_logging.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "application/tests/audit_test_util.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/tests/sqlite_database_test.h"
#include "errors/error_chain.h"
#include "common/tracing/span.h"
#include "errors/testing.h"
#include "model/backend_state/backend_state.h"
#include "model/initialize.h"

namespace quorva::application {
namespace {
namespace audit_logging_test {

using common::identity::Identity;
using errors::testing::catch_error;
using testing::RecordingLogSender;

Identity admin() {
  return Identity::InstanceAdmin{
      common::identity::AdminIdentity{"app",
                                      common::identity::AdminIdentityPrincipal{
                                          common::identity::AdminIdentityPrincipal::Member{{42}}},
                                      {}}};
}

DeploymentAuditLogEvent cancel_event(std::string component_id) {
  model::deployment_audit_log::audit_events::CancelAllScheduledFunctions cancel;
  cancel.component_id = std::move(component_id);
  return {std::move(cancel)};
}

DeploymentAuditLogEvent delete_files_event(std::string storage_id) {
  model::deployment_audit_log::audit_events::DeleteFiles files;
  files.storage_ids = {std::move(storage_id)};
  return {std::move(files)};
}

// The administrative change of these tests: the deployment's state row replaced.
runtime::Future<void> set_paused(database::Transaction& tx, bool paused) {
  auto row = co_await model::backend_state::BackendStateModel(tx).get_backend_state();
  model::backend_state::PersistedBackendState state;
  if (paused) state.user = common::types::UserStopState::Paused;
  database::bootstrap_model::SystemMetadataModel system(tx, value::TableNamespace::global());
  value::QuorvaObject object = state.to_object();
  co_await system.replace(row->id(), std::move(object));
}

// Another writer's change of the same row (an identical replace would write nothing).
runtime::Future<void> flip_paused_committed(database::Database db) {
  database::Transaction other = co_await db.begin_system();
  auto row = co_await model::backend_state::BackendStateModel(other).get_backend_state();
  const bool paused = row->value().is_paused();
  co_await set_paused(other, !paused);
  const char* source = "interference";
  co_await db.commit_with_write_source(std::move(other), source);
}

class AuditLoggingTest : public database::testing::SqliteDatabaseTest {
 protected:
  void SetUp() override {
    SqliteDatabaseTest::SetUp();
    run(model::initialize_application_system_tables(*db_));
    sender_.emplace(*db_);
  }
  void TearDown() override {
    // The sender holds a handle on the database.
    sender_.reset();
    SqliteDatabaseTest::TearDown();
  }

  bool paused() {
    database::Transaction tx = begin();
    return run(model::backend_state::BackendStateModel(tx).get_backend_state())
        ->value()
        .is_paused();
  }
  std::vector<std::string> rows() {
    database::Transaction tx = begin();
    return run(testing::audit_rows(tx));
  }
  void set_paused_committed(bool value) {
    database::Transaction tx = begin();
    run(set_paused(tx, value));
    commit(std::move(tx));
  }

  std::optional<RecordingLogSender> sender_;
};

TEST_F(AuditLoggingTest, AuditedCommitStoresAndThenSendsItsEvents) {
  struct Case {
    std::string name;
    Identity identity;
    AuditLogEvents events;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"system, two events",
       Identity::system(),
       {cancel_event("c1"), delete_files_event("s1")},
       false},
      {"admin, no events", admin(), {}, false},
      {"user, no events", Identity(Identity::User{}), {}, true},
      {"unknown, one event", Identity::unknown(), {cancel_event("c2")}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_paused_committed(false);
    const size_t rows_before = rows().size();
    const size_t batches_before = sender_->batches().size();

    database::Transaction tx = run(begin_transaction(*db_, c.identity));
    run(set_paused(tx, true));
    const database::WriteSource source = database::WriteSource::system("pause_for_test");
    auto commit = [&] {
      return run(commit_with_audit_log_events(*db_, *sender_, std::move(tx), c.events,
                                              RequestMetadata{"127.0.0.1", "quorva-test"}, source));
    };
    if (c.refused) {
      auto refused = catch_error(commit);
      EXPECT_EQ(refused.tag, "SystemIdentityRequired");
      EXPECT_EQ(refused.message, "Operation insert_deployment_audit_log_event not permitted");
      // Neither the change nor a row was committed, and nothing was sent.
      EXPECT_FALSE(paused());
      EXPECT_EQ(rows().size(), rows_before);
      EXPECT_EQ(sender_->batches().size(), batches_before);
      continue;
    }
    const sync_types::Timestamp ts = commit();
    EXPECT_TRUE(paused());
    const std::vector<std::string> stored = rows();
    ASSERT_EQ(stored.size(), rows_before + c.events.size());
    const auto batches = sender_->batches();
    if (c.events.empty()) {
      EXPECT_EQ(batches.size(), batches_before);
      continue;
    }
    EXPECT_EQ(stored[rows_before],
              R"(cancel_all_scheduled_functions {"component":null,"component_id":"c1"})");
    EXPECT_EQ(stored[rows_before + 1],
              R"(delete_files {"component":null,"component_id":null,"storage_ids":["s1"]})");
    // One batch, sent once the commit was readable, each event at the commit timestamp.
    ASSERT_EQ(batches.size(), batches_before + 1);
    const RecordingLogSender::Batch& batch = batches.back();
    EXPECT_GE(batch.readable_at, ts);
    ASSERT_EQ(batch.events.size(), 2u);
    std::vector<std::string> actions;
    for (const auto& event : batch.events) {
      EXPECT_EQ(event.topic(), events::log_streaming::LogTopic::AuditLog);
      EXPECT_EQ(event.timestamp,
                runtime::UnixTimestamp::from_parts(
                    ts.nanos() / 1'000'000'000, static_cast<uint32_t>(ts.nanos() % 1'000'000'000)));
      actions.push_back(std::get<events::log_streaming::AuditLog>(event.payload).action);
    }
    EXPECT_EQ(actions,
              (std::vector<std::string>{"cancel_all_scheduled_functions", "delete_files"}));
  }
}

TEST_F(AuditLoggingTest, ConflictingAuditedCommitLeavesNoRows) {
  database::Transaction tx = run(begin_transaction(*db_, Identity::system()));
  run(set_paused(tx, true));
  // Another writer changes the row first.
  run(flip_paused_committed(*db_));
  AuditLogEvents events = {cancel_event("c1")};
  errors::Error conflict =
      run_error(commit_with_audit_log_events(*db_, *sender_, std::move(tx), std::move(events), {},
                                             database::WriteSource::system("pause_for_test")));
  EXPECT_TRUE(errors::is_occ(conflict)) << conflict.chain();
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(sender_->batches().empty());
}

TEST_F(AuditLoggingTest, BeginAndCommitAreSpansOfTheCaller) {
  struct Collect final : common::tracing::SpanReporter {
    std::mutex mu;
    std::vector<common::tracing::SpanRecord> spans;
    void report(std::vector<common::tracing::SpanRecord> batch) override {
      std::lock_guard lock(mu);
      for (auto& s : batch) spans.push_back(std::move(s));
    }
  };
  auto reporter = std::make_shared<Collect>();
  common::tracing::set_span_reporter(reporter);
  uint64_t root_id = 0;
  {
    auto root = common::tracing::Span::new_root("quorva-test-root");
    root_id = root.context()->span_id;
    common::tracing::LocalParentGuard guard(root);
    database::Transaction tx = run(begin_transaction(*db_, Identity::system()));
    run(commit_transaction(*db_, std::move(tx), database::WriteSource::system("test")));
  }
  // Without a current span, none is recorded.
  database::Transaction untraced = run(begin_transaction(*db_, Identity::system()));
  run(commit_transaction(*db_, std::move(untraced), database::WriteSource::system("test")));
  common::tracing::set_span_reporter(nullptr);

  std::vector<std::pair<std::string, uint64_t>> ours;
  for (const auto& s : reporter->spans) {
    if (s.name.starts_with("application::")) ours.emplace_back(s.name, s.parent_span_id);
  }
  EXPECT_EQ(ours, (std::vector<std::pair<std::string, uint64_t>>{
                      {"application::Application<_>::begin::{{closure}}", root_id},
                      {"application::Application<_>::commit::{{closure}}", root_id}}));
}

// An audited change that another writer interferes with `conflicts` times, recording the
// runtime's clock at each attempt.
struct Interfering {
  database::Database db;
  int conflicts = 0;
  std::vector<runtime::Instant>* attempts = nullptr;
  std::shared_ptr<runtime::TestRuntime> rt;

  runtime::Future<Audited<int>> operator()(database::Transaction& tx) const {
    attempts->push_back(rt->monotonic_now());
    const int attempt = static_cast<int>(attempts->size());
    co_await set_paused(tx, true);
    if (attempt <= conflicts) co_await flip_paused_committed(db);
    AuditLogEvents events = {cancel_event("attempt " + std::to_string(attempt))};
    co_return Audited<int>{attempt, std::move(events)};
  }
};

TEST_F(AuditLoggingTest, RetriedAuditedChangeKeepsOnlyTheCommittedAttempt) {
  // One conflict: the second attempt commits, after a delay below the first backoff cap.
  std::vector<runtime::Instant> attempts;
  auto committed = run(execute_with_audit_log_events_and_occ_retries(
      *db_, *sender_, Identity::system(), RequestMetadata{}, database::WriteSource::system("pause"),
      Interfering{*db_, 1, &attempts, rt_}));
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_LT(attempts[1] - attempts[0], std::chrono::milliseconds(10));
  EXPECT_EQ(committed.value.first, 2);
  EXPECT_EQ(committed.stats.retries, 1u);
  EXPECT_TRUE(paused());
  EXPECT_EQ(
      rows(),
      (std::vector<std::string>{
          R"(cancel_all_scheduled_functions {"component":null,"component_id":"attempt 2"})"}));
  auto batches = sender_->batches();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].events.size(), 1u);
  EXPECT_EQ(batches[0].events[0].timestamp,
            runtime::UnixTimestamp::from_nanos(static_cast<int64_t>(committed.ts.nanos())));

  // Conflicts every time: three attempts, the second delay below the doubled cap, then the
  // conflict; nothing of them stored or sent.
  attempts.clear();
  errors::Error gave_up = run_error(execute_with_audit_log_events_and_occ_retries(
      *db_, *sender_, Identity::system(), RequestMetadata{}, database::WriteSource::system("pause"),
      Interfering{*db_, 99, &attempts, rt_}));
  EXPECT_TRUE(errors::is_occ(gave_up)) << gave_up.chain();
  ASSERT_EQ(attempts.size(), 3u);
  EXPECT_LT(attempts[1] - attempts[0], std::chrono::milliseconds(10));
  EXPECT_LT(attempts[2] - attempts[1], std::chrono::milliseconds(20));
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_EQ(sender_->batches().size(), 1u);

  // A user identity is refused on the first attempt, which is not retried.
  attempts.clear();
  auto refused = catch_error([&] {
    run(execute_with_audit_log_events_and_occ_retries(
        *db_, *sender_, Identity::unknown(), RequestMetadata{},
        database::WriteSource::system("pause"), Interfering{*db_, 0, &attempts, rt_}));
  });
  EXPECT_EQ(refused.tag, "SystemIdentityRequired");
  EXPECT_EQ(attempts.size(), 1u);
  EXPECT_EQ(rows().size(), 1u);
}

}  // namespace audit_logging_test
}  // namespace
}  // namespace quorva::application
