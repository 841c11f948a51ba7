// Cancelling all scheduled jobs on SQLite and Postgres: batches of the default size with one
// audit event each, what a scope (component, function, window) takes and leaves, and refusals.
#include "application/cancel_jobs.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <algorithm>
#include <string>
#include <vector>

#include "application/tests/audit_test_util.h"
#include "common/component_refs/component_id_text.h"
#include "database/bootstrap_model/system_metadata.h"
#include "errors/testing.h"
#include "model/modules/module_model.h"
#include "model/scheduled_jobs/scheduled_jobs.h"
#include "model/tests/model_test_util.h"
#include "model/tests/store_test_util.h"

namespace quorva::application {
namespace {
namespace cancel_jobs_test {

namespace cc = common::components;
using common::identity::Identity;
using errors::testing::catch_error;
using model::scheduled_jobs::ScheduledJobMetadata;
using model::scheduled_jobs::ScheduledJobsTable;
using model::scheduled_jobs::SchedulerModel;
using testing::RecordingLogSender;

// Jobs are due at fixed times far in the future, so that "nextTs" is exactly the time asked.
constexpr uint64_t kBaseSecs = 4102444800;  // 2100-01-01
sync_types::Timestamp due(uint64_t minute) {
  return sync_types::Timestamp::from_u64((kBaseSecs + 60 * minute) * 1'000'000'000);
}

class CancelJobsTest : public model::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    sender_.emplace(*od_->db);
  }
  void TearDown() override {
    sender_.reset();
    StoreTest::TearDown();
  }

  // Schedules `count` jobs of `udf_path` in `component`, due at `minute`, `minute` + 1, ...
  std::vector<value::ResolvedDocumentId> schedule(cc::ComponentId component,
                                                  std::string_view udf_path, uint64_t minute,
                                                  size_t count = 1) {
    // One transaction may schedule at most 1000 functions.
    constexpr size_t kPerTransaction = 500;
    std::vector<value::ResolvedDocumentId> ids;
    for (size_t first = 0; first < count; first += kPerTransaction) {
      auto more = schedule_in_one_transaction(component, udf_path, minute + first,
                                              std::min(kPerTransaction, count - first));
      ids.insert(ids.end(), more.begin(), more.end());
    }
    return ids;
  }
  std::vector<value::ResolvedDocumentId> schedule_in_one_transaction(cc::ComponentId component,
                                                                     std::string_view udf_path,
                                                                     uint64_t minute,
                                                                     size_t count) {
    const cc::ComponentPath path = component_path(component);
    std::vector<value::ResolvedDocumentId> ids;
    database::Transaction tx = begin();
    SchedulerModel scheduler(tx, model::modules::component_namespace(component));
    for (size_t i = 0; i < count; ++i) {
      const uint64_t nanos = due(minute + i).nanos();
      ids.push_back(run(scheduler.schedule(
          cc::CanonicalizedComponentFunctionPath{
              path, sync_types::CanonicalizedUdfPath::from_str(udf_path)},
          value::QuorvaArray(), runtime::UnixTimestamp::from_nanos(static_cast<int64_t>(nanos)),
          std::nullopt)));
    }
    commit(std::move(tx));
    return ids;
  }
  cc::ComponentPath component_path(cc::ComponentId component) {
    database::Transaction tx = begin();
    return tx.component_registry().must_component_path(component, tx.reads());
  }
  // Whether each job is still pending, by id.
  std::vector<bool> pending(const std::vector<value::ResolvedDocumentId>& ids) {
    database::Transaction tx = begin();
    std::vector<bool> out;
    for (const value::ResolvedDocumentId& id : ids) {
      auto doc = run(tx.get(id));
      out.push_back(doc.has_value() &&
                    ScheduledJobMetadata::from_object(doc->value()).state.is_pending());
    }
    return out;
  }
  size_t pending_count(cc::ComponentId component) {
    database::Transaction tx = begin();
    auto rows = run(database::query_system(tx, model::modules::component_namespace(component),
                                           database::SystemIndex<ScheduledJobsTable>::by_id())
                        .all());
    size_t n = 0;
    for (const auto& row : rows) n += row->value().state.is_pending() ? 1 : 0;
    return n;
  }
  std::vector<std::string> rows() {
    database::Transaction tx = begin();
    return run(testing::audit_rows(tx));
  }
  std::vector<uint64_t> cancel(CancelAllJobsScope scope, Identity identity = Identity::system()) {
    return run(cancel_all_jobs(*od_->db, *sender_, std::move(identity),
                               RequestMetadata{"127.0.0.1", std::nullopt}, std::move(scope)));
  }

  std::optional<RecordingLogSender> sender_;
};

TEST_P(CancelJobsTest, CancelsInBatchesOfTheDefaultSizeWithOneEventEach) {
  struct Case {
    size_t jobs;
    std::vector<uint64_t> batches;
  };
  const std::vector<Case> cases = {
      {0, {0}},
      {1000, {1000, 0}},
      {2500, {1000, 1000, 500}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.jobs);
    if (c.jobs > 0) schedule(cc::ComponentId::root(), "jobs:run", 0, c.jobs);
    const size_t rows_before = rows().size();
    const size_t sent_before = sender_->batches().size();

    EXPECT_EQ(cancel(CancelAllJobsScope{}), c.batches);
    EXPECT_EQ(pending_count(cc::ComponentId::root()), 0u);
    // One audit row and one log batch per batch that cancelled jobs, each its own commit.
    const size_t audited = c.jobs == 0 ? 0 : c.batches.size() - (c.batches.back() == 0 ? 1 : 0);
    const std::vector<std::string> stored = rows();
    ASSERT_EQ(stored.size(), rows_before + audited);
    for (size_t i = rows_before; i < stored.size(); ++i) {
      EXPECT_EQ(stored[i],
                R"(cancel_all_scheduled_functions {"component":null,"component_id":null})");
    }
    const auto sent = sender_->batches();
    ASSERT_EQ(sent.size(), sent_before + audited);
    for (size_t i = sent_before; i < sent.size(); ++i) {
      ASSERT_EQ(sent[i].events.size(), 1u);
      if (i > sent_before) {
        EXPECT_LT(sent[i - 1].events[0].timestamp, sent[i].events[0].timestamp);
      }
    }
  }
}

TEST_P(CancelJobsTest, TakesOnlyItsScope) {
  const cc::ComponentId root = cc::ComponentId::root();
  const cc::ComponentId chat = make_child_component();
  // Root jobs of `jobs:run` due at minutes 10..14, one of `jobs:other`, and the same function in
  // the child component.
  const auto run_jobs = schedule(root, "jobs:run", 10, 5);
  const auto other = schedule(root, "jobs:other", 10);
  const auto child = schedule(chat, "jobs:run", 10, 2);
  // A root row written without "component" at all.
  {
    database::Transaction tx = begin();
    auto doc = run(tx.get(run_jobs[4]));
    ScheduledJobMetadata job = ScheduledJobMetadata::from_object(doc->value());
    run(database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
            .replace(run_jobs[4],
                     model::testing::with_changes(job.to_object(), {{"component", std::nullopt}})));
    commit(std::move(tx));
  }

  // The window takes its start and leaves its end: minutes 11 and 12 go.
  CancelAllJobsScope window{root, sync_types::CanonicalizedUdfPath::from_str("jobs:run"), due(11),
                            due(13)};
  EXPECT_EQ(cancel(window), std::vector<uint64_t>{2});
  EXPECT_EQ(pending(run_jobs), (std::vector<bool>{true, false, false, true, true}));

  // The function's remaining root jobs, the bare row among them; not the other function's, not
  // the child's.
  CancelAllJobsScope function{root, sync_types::CanonicalizedUdfPath::from_str("jobs.js:run")};
  EXPECT_EQ(cancel(function), std::vector<uint64_t>{3});
  EXPECT_EQ(pending(run_jobs), std::vector<bool>(5, false));
  EXPECT_EQ(pending(other), std::vector<bool>{true});
  EXPECT_EQ(pending(child), (std::vector<bool>{true, true}));

  // The child's jobs, audited with its path and id.
  EXPECT_EQ(cancel(CancelAllJobsScope{chat}), std::vector<uint64_t>{2});
  EXPECT_EQ(pending(child), (std::vector<bool>{false, false}));
  EXPECT_EQ(pending(other), std::vector<bool>{true});
  EXPECT_EQ(rows().back(),
            R"(cancel_all_scheduled_functions {"component":"chat","component_id":")" +
                *cc::serialize_to_string(chat) + R"("})");

  // A function's jobs in the child's tables are named by the function's own component path: the
  // root path (the default) takes none of them, the child's path takes them, and the event names
  // the swept component either way.
  const auto child_more = schedule(chat, "jobs:run", 20, 2);
  EXPECT_EQ(cancel(CancelAllJobsScope{chat, function.function}), std::vector<uint64_t>{0});
  EXPECT_EQ(pending(child_more), (std::vector<bool>{true, true}));
  EXPECT_EQ(cancel(CancelAllJobsScope{chat, function.function, std::nullopt, std::nullopt,
                                      component_path(chat)}),
            std::vector<uint64_t>{2});
  EXPECT_EQ(pending(child_more), (std::vector<bool>{false, false}));
  EXPECT_EQ(rows().back(),
            R"(cancel_all_scheduled_functions {"component":"chat","component_id":")" +
                *cc::serialize_to_string(chat) + R"("})");

  // A batch size of 0 cancels nothing and ends at once.
  EXPECT_EQ(run(cancel_all_jobs_in_batches(*od_->db, *sender_, Identity::system(), {},
                                           CancelAllJobsScope{root}, 0)),
            std::vector<uint64_t>{0});
  EXPECT_EQ(pending(other), std::vector<bool>{true});

  // Refusals cancel nothing: a caller that may not write the audit log, and a component that
  // does not exist.
  const size_t stored = rows().size();
  auto refused = catch_error([&] { cancel(CancelAllJobsScope{root}, Identity(Identity::User{})); });
  EXPECT_EQ(refused.tag, "SystemIdentityRequired");
  const cc::ComponentId gone = cc::ComponentId::child(chat.table_number().value(), {});
  auto missing = catch_error([&] { cancel(CancelAllJobsScope{gone, function.function}); });
  EXPECT_EQ(missing.message, "Component " + cc::debug_string(gone) + " not found");
  EXPECT_EQ(pending(other), std::vector<bool>{true});
  EXPECT_EQ(rows().size(), stored);
}

INSTANTIATE_TEST_SUITE_P(Drivers, CancelJobsTest,
                         ::testing::Values(model::testing::Driver::Sqlite,
                                           model::testing::Driver::Postgres),
                         model::testing::driver_test_name);

}  // namespace cancel_jobs_test
}  // namespace
}  // namespace quorva::application
