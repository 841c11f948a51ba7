// The scheduled-job executor loop and the garbage collector on the test runtime (manual clock),
// over a whole database on SQLite: which jobs start when, how the loop sleeps and wakes, what the
// collector deletes in which batches. Job runs are stand-ins that the test finishes by hand; the
// runs themselves are tested with real isolates in scheduled_job_execution_test.cc.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "application/cron_jobs/executor.h"
#include "application/scheduled_jobs/executor.h"
#include "application/scheduled_jobs/garbage_collector.h"
#include "application/tests/log_capture.h"
#include "application/tests/loop_test_util.h"
#include "common/runtime/task_names.h"
#include "model/backend_state/backend_state.h"
#include "model/cron_jobs/cron_model.h"
#include "model/scheduled_jobs/scheduled_jobs.h"

namespace quorva::application::scheduled_jobs {
namespace {
namespace scheduled_job_loops_test {

using model::scheduled_jobs::ScheduledJobMetadata;
using model::scheduled_jobs::ScheduledJobState;
using namespace std::chrono_literals;
using testing::LogCapture;

class ScheduledJobLoopTest : public testing::LoopTest {
 protected:
  // Schedules `path` in `ns` due `in` from now; its id.
  value::ResolvedDocumentId schedule(value::TableNamespace ns, runtime::Duration in,
                                     std::string path = "jobs.js:run") {
    database::Transaction tx = begin();
    const runtime::UnixTimestamp at = rt_->unix_timestamp() + in;
    value::ResolvedDocumentId id = run(model::scheduled_jobs::SchedulerModel(tx, ns).schedule(
        common::components::CanonicalizedComponentFunctionPath{
            common::components::ComponentPath::root(),
            sync_types::CanonicalizedUdfPath::from_str(path)},
        value::QuorvaArray::empty(), at, std::nullopt));
    commit(std::move(tx));
    return id;
  }

  // Starts the executor as its task; job runs wait until `finish`.
  void start_executor() {
    executor_ = std::make_shared<ScheduledJobExecutor>(
        rt_, "quorva-test", *db_,
        [this](ScheduledJobMetadata job, value::ResolvedDocumentId id) -> runtime::Future<void> {
          return fake_run(std::move(job), id);
        },
        [this](std::optional<runtime::SystemTime>, runtime::SystemTime, uint64_t running) {
          reports_.push_back(running);
        });
    handle_ = rt_->spawn(runtime::task_names::kScheduledJobExecutor,
                         [e = executor_]() -> runtime::Future<void> { co_await e->run(); });
    rt_->run_until_idle();
  }
  runtime::Future<void> fake_run(ScheduledJobMetadata job, value::ResolvedDocumentId id) {
    started_.push_back(id);
    started_next_ts_.push_back(*job.next_ts);
    auto done = runtime::AsyncEvent::make();
    running_[id] = done;
    co_await done->wait();
  }
  // Ends a run as a real one does: the job is completed first (its `nextTs` cleared).
  void finish(const value::ResolvedDocumentId& id) {
    {
      database::Transaction tx = begin();
      run(model::scheduled_jobs::SchedulerModel(tx, tx.table_mapping().tablet_namespace(id.tablet_id))
              .complete(id, ScheduledJobState::success()));
      commit(std::move(tx));
    }
    running_.at(id)->set();
    running_.erase(id);
    rt_->run_until_idle();
  }
  void stop_executor() {
    if (handle_) handle_->shutdown();
    handle_.reset();
    // The executor (and with it the results' receiver) goes with its task.
    executor_.reset();
    rt_->run_until_idle();
  }
  void TearDown() override {
    stop_executor();
    LoopTest::TearDown();
  }

  std::shared_ptr<ScheduledJobExecutor> executor_;
  std::unique_ptr<runtime::SpawnHandle> handle_;
  std::vector<value::ResolvedDocumentId> started_;
  std::vector<sync_types::Timestamp> started_next_ts_;
  std::map<value::ResolvedDocumentId, std::shared_ptr<runtime::AsyncEvent>> running_;
  std::vector<uint64_t> reports_;
};

TEST_F(ScheduledJobLoopTest, StartsDueJobsInOrderAndWakesForNewOnes) {
  const value::TableNamespace child = value::TableNamespace::by_component(make_child_component());
  start_executor();
  // Nothing to run: no timer, one report.
  EXPECT_EQ(reports_.size(), 1u);
  EXPECT_FALSE(executor_->next_job_ready_time().has_value());
  const auto a = schedule(value::TableNamespace::global(), 10s);
  const auto c = schedule(value::TableNamespace::global(), 20s);
  const auto b = schedule(child, 15s);
  rt_->run_until_idle();
  // The commits woke the loop: it now waits for the first due time.
  EXPECT_TRUE(started_.empty());
  ASSERT_TRUE(executor_->next_job_ready_time().has_value());
  rt_->advance(10s);
  EXPECT_EQ(started_, (std::vector<value::ResolvedDocumentId>{a}));
  rt_->advance(10s);
  EXPECT_EQ(started_, (std::vector<value::ResolvedDocumentId>{a, b, c}));
  // Still running: a job whose record is unchanged is not started twice.
  rt_->advance(60s);
  EXPECT_EQ(started_.size(), 3u);
  EXPECT_EQ(executor_->running_jobs(), 3u);
  finish(b);
  EXPECT_EQ(executor_->running_jobs(), 2u);
}

// Run with SCHEDULED_JOB_EXECUTION_PARALLELISM=2.
TEST_F(ScheduledJobLoopTest, TwoSlotsStopTheScanAtTheThirdDueJob) {
  ASSERT_EQ(execution_parallelism(), 2u);
  const value::TableNamespace child = value::TableNamespace::by_component(make_child_component());
  const auto a = schedule(value::TableNamespace::global(), 10s);
  const auto c = schedule(value::TableNamespace::global(), 20s);
  const auto b = schedule(child, 15s);
  rt_->advance(30s);
  start_executor();
  EXPECT_EQ(started_, (std::vector<value::ResolvedDocumentId>{a, b}));
  // The third is due and waits for a slot: the loop checks again every 5 s.
  const uint64_t passes = executor_->passes();
  rt_->advance(5s);
  EXPECT_EQ(executor_->passes(), passes + 1);
  EXPECT_EQ(started_.size(), 2u);
  finish(a);
  EXPECT_EQ(started_, (std::vector<value::ResolvedDocumentId>{a, b, c}));
}

// Run with SCHEDULED_JOB_EXECUTION_PARALLELISM=0: one job at a time, and a warning.
TEST_F(ScheduledJobLoopTest, ZeroParallelismRunsOneJobAtATime) {
  LogCapture logs;
  ASSERT_EQ(execution_parallelism(), 1u);
  const auto a = schedule(value::TableNamespace::global(), 0s);
  const auto b = schedule(value::TableNamespace::global(), 0s);
  start_executor();
  EXPECT_EQ(started_.size(), 1u);
  finish(started_.front());
  EXPECT_EQ(started_.size(), 2u);
  (void)a;
  (void)b;
  const auto warnings = logs.messages(log::Level::warn);
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [](const std::string& w) {
                            return w.find("SCHEDULED_JOB_EXECUTION_PARALLELISM") != std::string::npos;
                          }),
            1);
}

TEST_F(ScheduledJobLoopTest, NinthDueJobWaitsForASlotAndStatisticsStaySpaced) {
  ASSERT_EQ(execution_parallelism(), 8u);
  std::vector<value::ResolvedDocumentId> ids;
  for (int i = 0; i < 9; ++i) ids.push_back(schedule(value::TableNamespace::global(), 1s));
  rt_->advance(1s);
  // The ninth is due at this very moment: with every slot taken it waits as a late one does.
  start_executor();
  ASSERT_EQ(started_.size(), 8u);
  const size_t first_reports = reports_.size();
  const uint64_t first_passes = executor_->passes();
  // Woken every 5 s; a due job waiting is reported at most every 30 s.
  rt_->advance(29s);
  EXPECT_EQ(executor_->passes(), first_passes + 5);
  EXPECT_EQ(reports_.size(), first_reports);
  rt_->advance(1s);
  EXPECT_EQ(executor_->passes(), first_passes + 6);
  EXPECT_EQ(reports_.size(), first_reports + 1);
  EXPECT_EQ(started_.size(), 8u);
  // A finished job frees its slot at once, without waiting for the timer.
  finish(started_.front());
  ASSERT_EQ(started_.size(), 9u);
  std::vector<value::ResolvedDocumentId> all = started_;
  std::sort(all.begin(), all.end());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(all, ids);
}

TEST_F(ScheduledJobLoopTest, PausedDeploymentStartsNothingUntilResumed) {
  set_paused(true);
  schedule(value::TableNamespace::global(), 1s);
  start_executor();
  rt_->advance(10s);
  EXPECT_TRUE(started_.empty());
  EXPECT_FALSE(executor_->next_job_ready_time().has_value());
  set_paused(false);
  rt_->run_until_idle();
  EXPECT_EQ(started_.size(), 1u);
}

TEST_F(ScheduledJobLoopTest, StatisticsFollowMovesOfThirtySeconds) {
  const auto id = schedule(value::TableNamespace::global(), 600s);
  start_executor();
  ASSERT_EQ(reports_.size(), 1u);
  auto move_by = [&](runtime::Duration d) {
    database::Transaction tx = begin();
    auto doc = run(tx.get(id));
    ScheduledJobMetadata job = ScheduledJobMetadata::from_object(doc->value());
    job.next_ts = job.next_ts->add(sync_types::Duration::from_chrono(d));
    run(model::scheduled_jobs::SchedulerModel(tx, value::TableNamespace::global())
            .replace(id, std::move(job)));
    commit(std::move(tx));
    rt_->run_until_idle();
  };
  move_by(29s);
  EXPECT_EQ(reports_.size(), 1u);
  move_by(1s);
  EXPECT_EQ(reports_.size(), 2u);
}

TEST_F(ScheduledJobLoopTest, IdleExecutorDropsItsIndexCacheAfterTheWindow) {
  start_executor();
  EXPECT_TRUE(executor_->has_index_cache());
  rt_->advance(9s);
  EXPECT_TRUE(executor_->has_index_cache());
  rt_->advance(1s);
  EXPECT_FALSE(executor_->has_index_cache());
  // The next pass begins without one, sees the new job and keeps a cache of its own.
  const auto id = schedule(value::TableNamespace::global(), 0s);
  rt_->run_until_idle();
  EXPECT_EQ(started_, (std::vector<value::ResolvedDocumentId>{id}));
  EXPECT_TRUE(executor_->has_index_cache());
}

TEST_F(ScheduledJobLoopTest, CancelledAndAddedJobsAreSeenByTheNextPasses) {
  const auto kept = schedule(value::TableNamespace::global(), 10s);
  const auto dropped = schedule(value::TableNamespace::global(), 10s);
  start_executor();
  ASSERT_TRUE(executor_->has_index_cache());
  // Cancelled and added after the pass: the next passes, begun from its cache, see both.
  {
    database::Transaction tx = begin();
    run(model::scheduled_jobs::SchedulerModel(tx, value::TableNamespace::global()).cancel(dropped));
    commit(std::move(tx));
  }
  rt_->run_until_idle();
  EXPECT_TRUE(executor_->has_index_cache());
  const auto added = schedule(value::TableNamespace::global(), 5s);
  rt_->run_until_idle();
  rt_->advance(10s);
  EXPECT_EQ(started_, (std::vector<value::ResolvedDocumentId>{added, kept}));
}

TEST_F(ScheduledJobLoopTest, AbortedExecutorStopsItsJobs) {
  LogCapture logs;
  schedule(value::TableNamespace::global(), 0s);
  start_executor();
  ASSERT_EQ(started_.size(), 1u);
  stop_executor();
  EXPECT_EQ(logs.messages(log::Level::error),
            (std::vector<std::string>{"Scheduled job receiver closed"}));
}

// The delay of a "..., sleeping 1.5s" message.
std::chrono::nanoseconds logged_delay(const std::string& message) {
  const std::string text = message.substr(message.rfind(' ') + 1);
  size_t unit = 0;
  const double value = std::stod(text, &unit);
  const std::string suffix = text.substr(unit);
  const double scale = suffix == "s" ? 1e9 : suffix == "ms" ? 1e6 : suffix == "µs" ? 1e3 : 1.0;
  EXPECT_TRUE(suffix == "s" || suffix == "ms" || suffix == "µs" || suffix == "ns") << message;
  return std::chrono::nanoseconds(static_cast<int64_t>(value * scale));
}

std::vector<std::chrono::nanoseconds> delays_logged(const LogCapture& logs, std::string_view prefix) {
  std::vector<std::chrono::nanoseconds> out;
  for (const std::string& m : logs.messages(log::Level::error)) {
    if (m.starts_with(prefix)) out.push_back(logged_delay(m));
  }
  return out;
}

TEST_F(ScheduledJobLoopTest, MalformedJobFailsPassesWithGrowingDelaysUntilMended) {
  LogCapture logs;
  const auto id = schedule(value::TableNamespace::global(), 0s);
  auto set_state = [&](const value::ResolvedDocumentId& job, value::QuorvaValue state) {
    database::Transaction tx = begin();
    auto doc = run(tx.get(job));
    value::QuorvaObject changed =
        doc->value().filter_system_fields().insert(value::FieldName::from_str("state"), std::move(state));
    run(database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
            .replace(job, changed));
    commit(std::move(tx));
  };
  const value::QuorvaValue pending = [&] {
    database::Transaction tx = begin();
    return *run(tx.get(id))->value().get("state");
  }();
  set_state(id, value::QuorvaValue::string("odd"));
  start_executor();
  rt_->advance(60s);
  EXPECT_TRUE(started_.empty());
  // Failures in a row wait [0, 0.5 s), [0, 1 s), [0, 2 s), ...
  const std::vector<std::chrono::nanoseconds> delays =
      delays_logged(logs, "Scheduled job executor failed, sleeping ");
  ASSERT_GE(delays.size(), 6u);
  for (size_t i = 0; i < delays.size(); ++i) {
    EXPECT_LT(delays[i], std::chrono::milliseconds(500) * (int64_t{1} << std::min<size_t>(i, 20)))
        << "failure " << i + 1;
  }
  // Each failure is reported naming the row; nothing was written.
  const std::vector<std::string> errors = logs.messages(log::Level::error);
  EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& e) {
    return e.find(id.display()) != std::string::npos;
  })) << "no report names " << id.display();
  {
    database::Transaction tx = begin();
    EXPECT_EQ(run(tx.get(id))->value().get("state")->as_string()->as_str(), "odd");
  }
  // Mended: the next pass starts the job, and the backoff starts over.
  set_state(id, pending);
  rt_->advance(60s);
  ASSERT_EQ(started_.size(), 1u);
  const size_t before = delays_logged(logs, "Scheduled job executor failed, sleeping ").size();
  const auto other = schedule(value::TableNamespace::global(), 10s);
  set_state(other, value::QuorvaValue::string("odd"));
  rt_->run_until_idle();
  const std::vector<std::chrono::nanoseconds> after =
      delays_logged(logs, "Scheduled job executor failed, sleeping ");
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_LT(after.back(), std::chrono::milliseconds(500));
}

TEST_F(ScheduledJobLoopTest, FailedSubscriptionsWaitASecond) {
  start_executor();
  // With the subscription workers gone every subscription fails at once; each pass still waits
  // a second for the other events before it ends.
  db_->subscriptions().shutdown();
  rt_->run_until_idle();
  const uint64_t start = executor_->passes();
  rt_->advance(10s);
  const uint64_t passes = executor_->passes() - start;
  EXPECT_GE(passes, 9u);
  EXPECT_LE(passes, 11u);
  // A due job is still found by the next pass.
  schedule(value::TableNamespace::global(), 0s);
  rt_->advance(1s);
  EXPECT_EQ(started_.size(), 1u);
}

// ---- The garbage collector ---------------------------------------------------------------------

class GarbageCollectorTest : public ScheduledJobLoopTest {
 protected:
  // `n` jobs of `ns` completed (success) `ago` before now, with argument rows.
  std::vector<value::ResolvedDocumentId> finished(value::TableNamespace ns, size_t n) {
    std::vector<value::ResolvedDocumentId> ids;
    for (size_t i = 0; i < n; ++i) ids.push_back(schedule(ns, 0s));
    // A few per transaction, so that a small read-set limit still lets them through.
    for (size_t from = 0; from < n; from += 4) {
      database::Transaction tx = begin();
      for (size_t i = from; i < std::min(n, from + 4); ++i) {
        run(model::scheduled_jobs::SchedulerModel(tx, ns).complete(ids[i], ScheduledJobState::success()));
      }
      commit(std::move(tx));
    }
    return ids;
  }
  size_t count_jobs(value::TableNamespace ns) {
    database::Transaction tx = begin();
    return run(database::query_system(tx, ns,
                                      database::SystemIndex<model::scheduled_jobs::ScheduledJobsTable>::by_id())
                   .all())
        .size();
  }
  size_t count_args(value::TableNamespace ns) {
    database::Transaction tx = begin();
    return run(database::query_system(
                   tx, ns,
                   database::SystemIndex<model::scheduled_jobs::ScheduledJobArgsTable>::by_id())
                   .all())
        .size();
  }
  void start_collector() {
    collector_ = std::make_shared<ScheduledJobGarbageCollector>(rt_, *db_);
    gc_handle_ = rt_->spawn(runtime::task_names::kScheduledJobGarbageCollector,
                            [c = collector_]() -> runtime::Future<void> { co_await c->start(); });
    rt_->run_until_idle();
  }
  void TearDown() override {
    if (gc_handle_) gc_handle_->shutdown();
    gc_handle_.reset();
    collector_.reset();
    rt_->run_until_idle();
    ScheduledJobLoopTest::TearDown();
  }
  std::shared_ptr<ScheduledJobGarbageCollector> collector_;
  std::unique_ptr<runtime::SpawnHandle> gc_handle_;
};

constexpr runtime::Duration kRetention = std::chrono::seconds(604800);

TEST_F(GarbageCollectorTest, DeletesInBatchesWithPausesAcrossNamespaces) {
  const value::TableNamespace root = value::TableNamespace::global();
  const value::TableNamespace child = value::TableNamespace::by_component(make_child_component());
  finished(root, 250);
  finished(child, 80);
  ASSERT_EQ(count_args(root), 250u);
  ASSERT_EQ(count_args(child), 80u);
  // Commit timestamps of the completions run a little ahead of the manual wall clock.
  rt_->advance(kRetention + 1ms);
  start_collector();
  // 100 per transaction, root first, a second's pause after each.
  EXPECT_EQ(count_jobs(root), 150u);
  rt_->advance(1s);
  EXPECT_EQ(count_jobs(root), 50u);
  rt_->advance(1s);
  EXPECT_EQ(count_jobs(root), 0u);
  EXPECT_EQ(count_jobs(child), 30u);
  rt_->advance(1s);
  EXPECT_EQ(count_jobs(child), 0u);
  EXPECT_EQ(count_args(root), 0u);
  EXPECT_EQ(count_args(child), 0u);
}

TEST_F(GarbageCollectorTest, KeepsJobsUntilTheNanosecondTheyExpire) {
  const value::TableNamespace root = value::TableNamespace::global();
  const auto id = finished(root, 1).front();
  const sync_types::Timestamp completed = [&] {
    database::Transaction tx = begin();
    return *ScheduledJobMetadata::from_object(run(tx.get(id))->value()).completed_ts;
  }();
  start_collector();
  const sync_types::Timestamp now = sync_types::Timestamp::from_system_time(rt_->system_time());
  rt_->advance(kRetention - std::chrono::nanoseconds(now.nanos() - completed.nanos()) - 1ns);
  EXPECT_EQ(count_jobs(root), 1u);
  rt_->advance(1ns);
  EXPECT_EQ(count_jobs(root), 0u);
  EXPECT_EQ(count_args(root), 0u);
  // Running jobs stay.
  schedule(root, 0s);
  rt_->advance(kRetention);
  EXPECT_EQ(count_jobs(root), 1u);
}

// Run with a small TRANSACTION_MAX_READ_SET_INTERVALS: a batch of 13 deletions reads more
// intervals than a transaction may, one of 7 does not.
TEST_F(GarbageCollectorTest, BatchHalvesOnPaginationLimitsAndStaysDown) {
  LogCapture logs;
  const value::TableNamespace root = value::TableNamespace::global();
  finished(root, 40);
  rt_->advance(kRetention + 1ms);
  start_collector();
  std::vector<size_t> sizes{collector_->batch_size()};
  for (int i = 0; i < 4000; ++i) {
    rt_->advance(10ms);
    if (collector_->batch_size() != sizes.back()) sizes.push_back(collector_->batch_size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{50, 25, 13, 7}));
  EXPECT_EQ(count_jobs(root), 0u);
  EXPECT_EQ(count_args(root), 0u);
  // Each failure was logged with its delay: [0, 1 s), [0, 2 s), [0, 4 s), [0, 8 s).
  const std::vector<std::chrono::nanoseconds> delays =
      delays_logged(logs, "Scheduled job garbage collector failed, sleeping ");
  ASSERT_EQ(delays.size(), 4u);
  for (size_t i = 0; i < delays.size(); ++i) {
    EXPECT_LT(delays[i], std::chrono::seconds(1) * (int64_t{1} << i)) << "failure " << i + 1;
  }
}

TEST_F(GarbageCollectorTest, FailedSubscriptionsWaitASecond) {
  start_collector();
  db_->subscriptions().shutdown();
  rt_->run_until_idle();
  const uint64_t start = collector_->passes();
  rt_->advance(10s);
  const uint64_t passes = collector_->passes() - start;
  EXPECT_GE(passes, 9u);
  EXPECT_LE(passes, 11u);
}

// ---- The cron executor -------------------------------------------------------------------------

class CronLoopTest : public testing::LoopTest {
 protected:
  // Crons named after `due` (seconds from now) in the root.
  void crons(std::map<std::string, int64_t> due) {
    model::modules::AnalyzedModule module;
    model::modules::CronSpecs specs;
    for (const auto& [name, at] : due) {
      model::cron_jobs::SerializedCronSpec spec{
          "jobs:" + name, model::cron_jobs::NullableBytes{std::vector<uint8_t>{'[', ']'}},
          model::cron_jobs::CronSchedule{model::cron_jobs::CronInterval{3600}}};
      specs.insert(model::cron_jobs::CronIdentifier::from_str(name),
                   model::cron_jobs::CronSpec::try_from(std::move(spec)));
    }
    module.cron_specs = std::move(specs);
    model::modules::AnalyzeResults analysis;
    analysis.emplace(sync_types::CanonicalizedModulePath::from_str("crons.js"), std::move(module));
    database::Transaction tx = begin();
    model::cron_jobs::CronModel model(tx, common::components::ComponentId::root());
    (void)run(model.apply(std::move(analysis)));
    const sync_types::Timestamp now = sync_types::Timestamp::from_system_time(rt_->system_time());
    for (auto& [name, row] : run(model.list_metadata())) {
      auto next = (*run(model.next_run(row->id().developer_id)))->value();
      next.next_ts = now.add(sync_types::Duration::from_secs(static_cast<uint64_t>(due.at(name.as_str()))));
      run(model.update_job_state(next));
    }
    commit(std::move(tx));
  }
  void start() {
    executor_ = std::make_shared<cron_jobs::CronJobExecutor>(
        rt_, *db_, [this](model::cron_jobs::CronJob job) { return fake_run(std::move(job)); });
    handle_ = rt_->spawn(runtime::task_names::kCronJobExecutor,
                         [e = executor_]() -> runtime::Future<void> { co_await e->run(); });
    rt_->run_until_idle();
  }
  runtime::Future<value::ResolvedDocumentId> fake_run(model::cron_jobs::CronJob job) {
    started_.push_back(job.name.as_str());
    auto done = runtime::AsyncEvent::make();
    running_[job.name.as_str()] = done;
    co_await done->wait();
    co_return job.id;
  }
  // Ends a run as a real one does: the cron's next run is moved first.
  void finish(const std::string& name) {
    {
      database::Transaction tx = begin();
      model::cron_jobs::CronModel model(tx, common::components::ComponentId::root());
      const auto rows = run(model.list_metadata());
      const auto& row = rows.at(model::cron_jobs::CronIdentifier::from_str(name));
      auto next = (*run(model.next_run(row->id().developer_id)))->value();
      next.next_ts = sync_types::Timestamp::from_system_time(rt_->system_time())
                         .add(sync_types::Duration::from_secs(3600));
      run(model.update_job_state(next));
      commit(std::move(tx));
    }
    running_.at(name)->set();
    running_.erase(name);
    rt_->run_until_idle();
  }
  void stop() {
    if (handle_) handle_->shutdown();
    handle_.reset();
    executor_.reset();
    rt_->run_until_idle();
  }
  void TearDown() override {
    stop();
    LoopTest::TearDown();
  }
  std::shared_ptr<cron_jobs::CronJobExecutor> executor_;
  std::unique_ptr<runtime::SpawnHandle> handle_;
  std::vector<std::string> started_;
  std::map<std::string, std::shared_ptr<runtime::AsyncEvent>> running_;
};

TEST_F(CronLoopTest, StartsDueCronsInOrderOnceEach) {
  start();
  EXPECT_FALSE(executor_->next_job_ready_time().has_value());
  crons({{"late", 20}, {"early", 10}});
  rt_->run_until_idle();
  ASSERT_TRUE(executor_->next_job_ready_time().has_value());
  EXPECT_TRUE(started_.empty());
  rt_->advance(10s);
  EXPECT_EQ(started_, (std::vector<std::string>{"early"}));
  rt_->advance(10s);
  EXPECT_EQ(started_, (std::vector<std::string>{"early", "late"}));
  // Still running (its next run not moved): not started again.
  rt_->advance(30s);
  EXPECT_EQ(started_.size(), 2u);
  finish("early");
  EXPECT_EQ(executor_->running_jobs(), 1u);
  EXPECT_EQ(started_.size(), 2u);
}

TEST_F(CronLoopTest, NinthDueCronWaitsForASlot) {
  ASSERT_EQ(scheduled_jobs::execution_parallelism(), 8u);
  std::map<std::string, int64_t> due;
  for (int i = 0; i < 9; ++i) due.emplace("c" + std::to_string(i), 0);
  // All due at this very moment.
  crons(due);
  start();
  ASSERT_EQ(started_.size(), 8u);
  // Checked again every 5 s while it waits, not in a loop of zero timers.
  const uint64_t passes = executor_->passes();
  rt_->advance(5s);
  EXPECT_EQ(executor_->passes(), passes + 1);
  rt_->advance(10s);
  EXPECT_EQ(executor_->passes(), passes + 3);
  EXPECT_EQ(started_.size(), 8u);
  finish(started_.front());
  ASSERT_EQ(started_.size(), 9u);
  std::set<std::string> names(started_.begin(), started_.end());
  EXPECT_EQ(names.size(), 9u);
}

TEST_F(CronLoopTest, PausedDeploymentStartsNothing) {
  set_paused(true);
  crons({{"c", 0}});
  start();
  rt_->advance(10s);
  EXPECT_TRUE(started_.empty());
  set_paused(false);
  rt_->run_until_idle();
  EXPECT_EQ(started_.size(), 1u);
}

TEST_F(CronLoopTest, FailedSubscriptionsWaitASecond) {
  start();
  db_->subscriptions().shutdown();
  rt_->run_until_idle();
  const uint64_t start_passes = executor_->passes();
  rt_->advance(10s);
  const uint64_t passes = executor_->passes() - start_passes;
  EXPECT_GE(passes, 9u);
  EXPECT_LE(passes, 11u);
}

TEST_F(CronLoopTest, MalformedNextRunFailsTheIterationWithItsId) {
  LogCapture logs;
  crons({{"c", 0}});
  const value::ResolvedDocumentId next_run_id = [&] {
    database::Transaction tx = begin();
    model::cron_jobs::CronModel model(tx, common::components::ComponentId::root());
    const auto rows = run(model.list_metadata());
    const value::ResolvedDocumentId id =
        (*run(model.next_run(rows.begin()->second->id().developer_id)))->id();
    auto doc = run(tx.get(id));
    value::QuorvaObject bad = doc->value().filter_system_fields().insert(
        value::FieldName::from_str("state"), value::QuorvaValue::string("odd"));
    run(database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
            .replace(id, bad));
    commit(std::move(tx));
    return id;
  }();
  start();
  rt_->advance(2s);
  EXPECT_TRUE(started_.empty());
  const std::vector<std::string> errors = logs.messages(log::Level::error);
  ASSERT_FALSE(errors.empty());
  // Reported first, then logged with its delay.
  EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string& e) {
    return e.starts_with("Cron job executor failed, sleeping ");
  }));
  EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& e) {
    return e.find(next_run_id.display()) != std::string::npos;
  })) << "no report names " << next_run_id.display();
  database::Transaction tx = begin();
  EXPECT_EQ(run(tx.get(next_run_id))->value().get("state")->as_string()->as_str(), "odd");
}

TEST_F(CronLoopTest, AbortedExecutorStopsItsRuns) {
  LogCapture logs;
  crons({{"c", 0}});
  start();
  ASSERT_EQ(started_.size(), 1u);
  stop();
  EXPECT_EQ(logs.messages(log::Level::error), (std::vector<std::string>{"Cron job receiver closed"}));
}

}  // namespace scheduled_job_loops_test
}  // namespace
}  // namespace quorva::application::scheduled_jobs
