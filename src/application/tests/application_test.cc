// The application's construction and shutdown over a whole database (SQLite and Postgres), a
// real in-process function runner and local directory storages.
#include "application/application.h"

#include <gtest/gtest.h>

#include <fstream>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "application/tests/application_fixture.h"
#include "application/tests/log_capture.h"
#include "common/knobs/knobs.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/system_query/system_query.h"
#include "errors/error_metadata.h"
#include "file_storage/transactional_file_storage.h"
#include "function_runner/tests/function_runner_test_util.h"
#include "model/cron_jobs/cron_model.h"
#include "model/deployment_audit_log/audit_log_config.h"
#include "model/deployment_audit_log/deployment_audit_log.h"
#include "model/log_sinks/log_sinks.h"
#include "model/scheduled_jobs/scheduled_jobs.h"
#include "model/usage_limits/usage_limits.h"

namespace quorva::application {
namespace {
namespace application_test {

using model::testing::Driver;
using testing::LogCapture;

// Polls `condition` for up to `limit` of wall time.
void wait_until(const std::function<bool()>& condition,
                std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "condition never held";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

class ApplicationTest : public testing::ApplicationFixture {
 protected:
  void TearDown() override {
    if (app_) (void)run_error_or_none(app_->shutdown());
    app_.reset();
    ApplicationFixture::TearDown();
  }

  std::optional<errors::Error> run_error_or_none(runtime::Future<void> f) {
    try {
      run(std::move(f));
    } catch (errors::Error& e) {
      return std::move(e);
    }
    return std::nullopt;
  }

  void start() { app_.emplace(run(Application::create(inputs(storages())))); }

  size_t audit_log_config_rows() {
    database::Transaction tx = begin();
    return run(database::query_system(
                   tx, value::TableNamespace::global(),
                   database::SystemIndex<model::deployment_audit_log::AuditLogConfigTable>::by_id())
                   .all())
        .size();
  }
  void insert_audit_log_config(std::optional<std::string> stream) {
    database::Transaction tx = begin();
    model::deployment_audit_log::AuditLogConfig config{std::move(stream)};
    (void)run(database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
                  .insert(model::deployment_audit_log::AuditLogConfigTable::table_name(),
                          config.to_object()));
    commit(std::move(tx));
  }

  std::optional<Application> app_;
};

TEST_P(ApplicationTest, StartsServesAndShutsDownInOrder) {
  LogCapture logs;
  start();
  const Application& app = *app_;

  // One directory per use case under the configured root, each logged as it is opened.
  std::vector<std::string> expected_info;
  for (std::string_view use_case : {"files", "modules", "search", "exports", "snapshot_imports"}) {
    const std::string dir = storage_root() + "/" + std::string(use_case);
    EXPECT_TRUE(std::filesystem::is_directory(dir)) << dir;
    expected_info.push_back(fmt::format("{} storage path: \"{}\"", use_case, dir));
  }
  expected_info.push_back(
      fmt::format("Local {{ dir: \"{}\" }} storage is configured.", storage_root()));
  std::vector<std::string> info = logs.messages(log::Level::info);
  for (const std::string& line : expected_info) {
    EXPECT_NE(std::find(info.begin(), info.end(), line), info.end()) << line;
  }

  // Workers that exist are running; the index worker only while backfill is on (the default;
  // a ctest entry runs this test with it off).
  EXPECT_EQ(app.worker_handles().index_worker.is_empty(), !*common::knobs::ENABLE_INDEX_BACKFILL);
  EXPECT_FALSE(app.worker_handles().schema_worker.is_empty());
  EXPECT_FALSE(app.worker_handles().fast_forward_worker.is_empty());
  EXPECT_FALSE(app.worker_handles().system_table_cleanup_worker.is_empty());
  EXPECT_FALSE(app.worker_handles().usage_gauges_tracking_worker.is_empty());
  EXPECT_FALSE(app.worker_handles().scheduled_job_runner.executor.is_empty());
  EXPECT_FALSE(app.worker_handles().scheduled_job_runner.garbage_collector.is_empty());
  EXPECT_FALSE(app.worker_handles().cron_job_executor.is_empty());
  EXPECT_EQ(app.system_env_var_names(),
            (std::set{common::env_vars::EnvVarName::from_str("QUORVA_CLOUD_URL"),
                      common::env_vars::EnvVarName::from_str("QUORVA_SITE_URL")}));
  EXPECT_EQ(app.runner()
                ->system_env_vars()
                .at(common::env_vars::EnvVarName::from_str("QUORVA_SITE_URL"))
                .as_str(),
            "http://127.0.0.1:3211");

  // The default audit log configuration was used for this start only: the startup transaction
  // never commits, and audit lines go to the log streams.
  EXPECT_EQ(audit_log_config_rows(), 0u);
  EXPECT_FALSE(app.audit_log_client()->has_firehose());

  // The log manager runs, with no sink configured: events are dropped without a trace.
  EXPECT_EQ(app.log_manager_client()->running_sink_count(), 0u);
  app.log_manager_client()->send_logs(
      {events::log_streaming::LogEvent{runtime::UnixTimestamp::from_parts(1, 0),
                                       events::log_streaming::CustomAudit{json::Value(1)}}});

  // Copies share the deployment.
  Application copy = app;
  EXPECT_EQ(copy.log_manager_client(), app.log_manager_client());

  // A second application over the same database is refused.
  {
    auto [sender, receiver] = database::retention::deleted_tablet_channel();
    deleted_tablets_.emplace(std::move(receiver));
    ApplicationInputs second = inputs(app.application_storage());
    errors::Error e = run_error(Application::create(std::move(second)));
    EXPECT_EQ(e.display(), "Invalidation callback already set");
  }

  run(copy.shutdown());
  const std::vector<std::string> after = logs.messages(log::Level::info);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back(), "Application shut down");
  // The database went down before the application's last line.
  const auto db_down = std::find(after.begin(), after.end(), "Database shut down");
  EXPECT_NE(db_down, after.end());
  EXPECT_TRUE(app.worker_handles().index_worker.is_empty());
  // The log manager had started.
  const std::vector<std::string> started = logs.messages(log::Level::info);
  EXPECT_NE(std::find(started.begin(), started.end(), "Starting LogManager"), started.end());
  // The database is down: nothing commits.
  database::Transaction tx = begin();
  (void)run_error(od_->db->commit_with_write_source(std::move(tx), "test"));
  app_.reset();
}

TEST_P(ApplicationTest, RunsDueScheduledFunctionsAndCrons) {
  push({isolate::testing::module(
      "jobs.js", "import { call } from './syscalls';\n" +
                     isolate::testing::export_fn(
                         "add", "mutation",
                         "await call('1.0/insert', { table: 'notes', value: {} }); return 1;"))});
  set_udf_config(runtime::UnixTimestamp::from_secs(1600000000));
  start();
  const common::components::CanonicalizedComponentFunctionPath path{
      common::components::ComponentPath::root(),
      sync_types::CanonicalizedUdfPath::from_str("jobs.js:add")};
  const value::ResolvedDocumentId id = [&] {
    database::Transaction tx = begin();
    value::ResolvedDocumentId scheduled = run(model::scheduled_jobs::SchedulerModel(tx, value::TableNamespace::global())
                 .schedule(path, value::QuorvaArray::empty(), od_->rt->unix_timestamp(),
                           std::nullopt));
    commit(std::move(tx));
    return scheduled;
  }();
  wait_until([&] {
    database::Transaction tx = begin();
    return model::scheduled_jobs::ScheduledJobMetadata::from_object(run(tx.get(id))->value())
        .state.debug_string() == "Success";
  });
  // A cron due now runs once and moves on to its next run, an hour later.
  {
    model::modules::AnalyzedModule crons;
    model::modules::CronSpecs specs;
    specs.insert(model::cron_jobs::CronIdentifier::from_str("hourly"),
                 model::cron_jobs::CronSpec::try_from(model::cron_jobs::SerializedCronSpec{
                     "jobs:add", model::cron_jobs::NullableBytes{std::vector<uint8_t>{'[', ']'}},
                     model::cron_jobs::CronSchedule{model::cron_jobs::CronInterval{3600}}}));
    crons.cron_specs = std::move(specs);
    model::modules::AnalyzeResults analysis;
    analysis.emplace(sync_types::CanonicalizedModulePath::from_str("crons.js"), std::move(crons));
    database::Transaction tx = begin();
    (void)run(model::cron_jobs::CronModel(tx, common::components::ComponentId::root())
                  .apply(std::move(analysis)));
    commit(std::move(tx));
  }
  wait_until([&] {
    database::Transaction tx = begin();
    return run(database::query_system(tx, value::TableNamespace::global(),
                                      model::cron_jobs::CRON_JOB_LOGS_INDEX_BY_NAME_TS())
                   .all())
               .size() == 1;
  });
}

TEST_P(ApplicationTest, FailedWorkerEndsShutdownBeforeTheLaterSteps) {
  start();
  const Application& app = *app_;
  // A worker task that aborted with its own error: its join reports the failure.
  class AbortedTask final : public runtime::SpawnHandle {
   public:
    void shutdown() override {}
    runtime::Future<void> join() override {
      throw runtime::JoinError::panicked("gauges failed").to_error();
      co_return;
    }
    bool is_finished() const override { return true; }
    void detach() override {}
  };
  app.worker_handles().usage_gauges_tracking_worker.set(std::make_unique<AbortedTask>());

  LogCapture logs;
  std::optional<errors::Error> e = run_error_or_none(app.shutdown());
  ASSERT_TRUE(e.has_value());
  EXPECT_NE(e->chain().find("gauges failed"), std::string::npos) << e->chain();
  // Nothing after the workers ran: the log manager still queues, the database still serves.
  const std::vector<std::string> info = logs.messages(log::Level::info);
  EXPECT_EQ(std::find(info.begin(), info.end(), "Application shut down"), info.end());
  app.log_manager_client()->send_logs(
      {events::log_streaming::LogEvent{runtime::UnixTimestamp::from_parts(1, 0),
                                       events::log_streaming::CustomAudit{json::Value(1)}}});
  // Still running: no disconnect is reported.
  for (const std::string& line : logs.messages(log::Level::error)) {
    EXPECT_EQ(line.find("Log event(s) skipped from disconnect"), std::string::npos) << line;
  }
  (void)begin();

  // The failed handle was taken out: a second shutdown completes.
  run(app.shutdown());
  app_.reset();
}

INSTANTIATE_TEST_SUITE_P(Drivers, ApplicationTest,
                         ::testing::Values(Driver::Sqlite, Driver::Postgres),
                         model::testing::driver_test_name);

// Start-up choices that need one driver only.
class ApplicationStartTest : public ApplicationTest {};

TEST_P(ApplicationStartTest, ALocalLogSinkPathIsRegisteredAtStart) {
  auto sinks = [&] {
    database::Transaction tx = begin();
    return run(model::log_sinks::LogSinksModel(tx).get_all());
  };
  LogCapture logs;
  ApplicationInputs in = inputs(storages());
  in.local_log_sink_path = dir_.path() + "/logs.jsonl";
  app_.emplace(run(Application::create(std::move(in))));
  const auto rows = sinks();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(
      rows[0]->value().config,
      model::log_sinks::SinkConfig{model::log_sinks::LocalSinkConfig{dir_.path() + "/logs.jsonl"}});
  const auto info = logs.messages(log::Level::info);
  EXPECT_NE(std::find(info.begin(), info.end(),
                      "Local log sink configured at " + dir_.path() + "/logs.jsonl."),
            info.end());

  // The log manager starts the sink and events reach the file.
  wait_until([&] {
    return app_->log_manager_client()->running_sink_count() == 1 &&
           std::holds_alternative<model::log_sinks::SinkActive>(sinks()[0]->value().status);
  });
  app_->log_manager_client()->send_logs(
      {events::log_streaming::LogEvent{runtime::UnixTimestamp::from_parts(1, 0),
                                       events::log_streaming::CustomAudit{json::Value(7)}}});
  wait_until(
      [&] {
        std::ifstream in(dir_.path() + "/logs.jsonl");
        std::string line;
        return std::getline(in, line) &&
               line == R"({"timestamp":1000,"topic":"custom_audit","body":7})";
      },
      std::chrono::seconds(20));
}

TEST_P(ApplicationStartTest, WithoutALocalLogSinkPathNoSinkIsWritten) {
  start();
  database::Transaction tx = begin();
  EXPECT_TRUE(run(model::log_sinks::LogSinksModel(tx).get_all()).empty());
}

TEST_P(ApplicationStartTest, UsageLimitsAreLoadedIntoTheMeter) {
  {
    database::Transaction tx = begin();
    model::usage_limits::UsageLimitConfig limit;
    limit.limit = 1000;
    (void)run(model::usage_limits::UsageLimitsModel(tx).create(limit));
    commit(std::move(tx));
  }
  start();
  const auto configs = app_->usage_meter()->configs();
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].second.limit, 1000u);
}

TEST_P(ApplicationStartTest, AFirehoseStreamInTheConfigurationStopsTheStart) {
  struct Case {
    std::string stream;
    std::string error;
  };
  const std::vector<Case> cases{
      {"customer-audit-logs-other",
       "Expected audit log firehose stream name to start with \"customer-audit-logs-quorva-test\" "
       "but got customer-audit-logs-other"},
      {"customer-audit-logs-quorva-test",
       "The audit log configuration names the AWS Firehose stream "
       "customer-audit-logs-quorva-test, but this server cannot deliver audit logs to AWS "
       "Firehose"},
  };
  ApplicationStorage storage = storages();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    {
      // Replace the configuration row.
      database::Transaction tx = begin();
      for (const auto& row :
           run(database::query_system(
                   tx, value::TableNamespace::global(),
                   database::SystemIndex<model::deployment_audit_log::AuditLogConfigTable>::by_id())
                   .all())) {
        (void)run(
            database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
                .delete_document(row->id()));
      }
      commit(std::move(tx));
    }
    insert_audit_log_config(c.stream);
    if (!deleted_tablets_) {
      auto [sender, receiver] = database::retention::deleted_tablet_channel();
      deleted_tablets_.emplace(std::move(receiver));
    }
    errors::Error e = run_error(Application::create(inputs(storage)));
    EXPECT_EQ(e.display(), c.error);
  }
}

TEST_P(ApplicationStartTest, S3StorageNeedsTheFilesBucketFirst) {
  ::unsetenv("S3_STORAGE_FILES_BUCKET");
  const migrations_model::StorageType s3 = migrations_model::StorageType::s3("quorva-test/");
  errors::Error e = run_error(create_storage(od_->rt, s3, StorageUseCase::Files));
  EXPECT_EQ(e.display(), "S3_STORAGE_FILES_BUCKET env variable is required when using S3 storage");
}

INSTANTIATE_TEST_SUITE_P(Sqlite, ApplicationStartTest, ::testing::Values(Driver::Sqlite),
                         model::testing::driver_test_name);

}  // namespace application_test
}  // namespace
}  // namespace quorva::application
