#include "application/application.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <utility>

#include "application/cron_jobs/executor.h"
#include "application/database_workers.h"
#include "application/metrics.h"
#include "application/scheduled_jobs/runner.h"
#include "application/exports/worker.h"
#include "exports/in_process.h"
#include "application/snapshot_import/in_progress.h"
#include "application/system_table_cleanup/system_table_cleanup.h"
#include "aws_s3/storage.h"
#include "aws_utils/config.h"
#include "aws_utils/firehose_client.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/text/quote.h"
#include "common/knobs/knobs.h"
#include "database/subscription_manager.h"
#include "database/system_query/system_query.h"
#include "migrations_model/database_globals.h"
#include "common/runtime/task_names.h"
#include "model/migrations/migration_worker.h"
#include "model/deployment_audit_log/audit_log_config.h"
#include "model/log_sinks/log_sinks.h"
#include "model/usage_limits/usage_limits.h"
#include "usage_gauges_tracking_worker/worker.h"
#include "usage_limits/worker.h"
#include "storage/local.h"
#include "common/runtime/long_work.h"
#include "search_index_workers/fast_forward.h"

namespace quorva::application {

namespace {

constexpr std::string_view kTarget = "application";

// Every row of `_usage_limits`, with its id.
runtime::Future<std::vector<std::pair<value::ResolvedDocumentId, usage_limits::UsageLimitConfig>>>
read_usage_limits(database::Transaction& tx) {
  using model::usage_limits::UsageLimitsTable;
  std::vector<database::SystemRecordPtr<UsageLimitsTable>> rows =
      co_await database::query_system(tx, value::TableNamespace::global(),
                                      database::SystemIndex<UsageLimitsTable>::by_id())
          .all();
  std::vector<std::pair<value::ResolvedDocumentId, usage_limits::UsageLimitConfig>> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.emplace_back(row->id(), row->value());
  co_return out;
}

// The audit log client of this start: to the configuration's Firehose stream, once its name is
// checked, through the process's one Firehose client; otherwise through the log streams.
runtime::Future<std::shared_ptr<AuditLogClient>> make_audit_log_client(
    database::Transaction& tx, const std::string& instance_name,
    std::shared_ptr<log_streaming::LogManagerClient> log_manager_client) {
  model::deployment_audit_log::AuditLogConfigModel model(tx);
  std::shared_ptr<const model::deployment_audit_log::AuditLogConfigDoc> config =
      co_await model.get_or_create();
  std::shared_ptr<AuditLogFirehoseClient> firehose;
  if (const auto& stream = config->value().firehose_stream_name) {
    model::deployment_audit_log::validate_audit_log_firehose_stream_name(*stream, instance_name);
    std::shared_ptr<aws_utils::FirehoseClient> client = co_await aws_utils::firehose_client();
    firehose = std::make_shared<AuditLogFirehoseClient>(AuditLogFirehoseClient{*stream, client});
  }
  co_return std::make_shared<AuditLogClient>(std::move(log_manager_client), std::move(firehose));
}

}  // namespace

// ---- Worker handles ---------------------------------------------------------------------------

void TaskHandle::shutdown() const {
  std::lock_guard lock(state_->mu);
  if (state_->handle) state_->handle->shutdown();
}

bool TaskHandle::is_empty() const {
  std::lock_guard lock(state_->mu);
  return state_->handle == nullptr;
}

runtime::Future<void> OptionalTaskHandle::shutdown_and_join() const {
  std::unique_ptr<runtime::SpawnHandle> handle;
  {
    std::lock_guard lock(state_->mu);
    handle = std::move(state_->handle);
  }
  if (!handle) co_return;
  handle->shutdown();
  try {
    co_await handle->join();
  } catch (const errors::Error& e) {
    // Cancelled by the shutdown: stopped. Any other end is the task's failure.
    const auto* join = e.find<runtime::JoinError>();
    if (join == nullptr || !join->is_canceled()) throw;
  }
}

void OptionalTaskHandle::set(std::unique_ptr<runtime::SpawnHandle> handle) const {
  std::lock_guard lock(state_->mu);
  state_->handle = std::move(handle);
}

bool OptionalTaskHandle::is_empty() const {
  std::lock_guard lock(state_->mu);
  return state_->handle == nullptr;
}

// ---- The record ------------------------------------------------------------------------------

Application::Application(
    runtime::RuntimePtr runtime, database::Database database,
    std::shared_ptr<application_function_runner::ApplicationFunctionRunner> runner,
    function_log::FunctionExecutionLog function_log,
    std::shared_ptr<file_storage::TransactionalFileStorage> file_storage,
    ApplicationStorage application_storage,
    std::shared_ptr<usage_tracking::UsageCounter> usage_tracking,
    std::shared_ptr<events::usage::UsageEventLogger> usage_event_logger,
    std::shared_ptr<usage_limits::UsageMeter> usage_meter, keybroker::KeyBroker key_broker,
    DeploymentMetadata deployment_metadata, WorkerHandles worker_handles,
    function_log::LogVisibilityPtr log_visibility,
    std::set<common::env_vars::EnvVarName> system_env_var_names,
    std::shared_ptr<authentication::ApplicationAuth> app_auth,
    std::shared_ptr<log_streaming::LogManagerClient> log_manager_client,
    std::shared_ptr<AuditLogClient> audit_log_client,
    std::shared_ptr<http_client::CachedHttpClient> cached_http_client)
    : runtime_(std::move(runtime)),
      database_(std::move(database)),
      runner_(std::move(runner)),
      function_log_(std::move(function_log)),
      file_storage_(std::move(file_storage)),
      application_storage_(std::move(application_storage)),
      usage_tracking_(std::move(usage_tracking)),
      usage_event_logger_(std::move(usage_event_logger)),
      usage_meter_(std::move(usage_meter)),
      key_broker_(std::move(key_broker)),
      deployment_metadata_(std::move(deployment_metadata)),
      worker_handles_(std::move(worker_handles)),
      log_visibility_(std::move(log_visibility)),
      system_env_var_names_(std::move(system_env_var_names)),
      app_auth_(std::move(app_auth)),
      log_manager_client_(std::move(log_manager_client)),
      audit_log_client_(std::move(audit_log_client)),
      cached_http_client_(std::move(cached_http_client)) {}

// ---- Storages ----------------------------------------------------------------------------------

runtime::Future<storage::StoragePtr> create_storage(runtime::RuntimePtr runtime,
                                                    migrations_model::StorageType storage_type,
                                                    StorageUseCase use_case) {
  if (const auto* local = std::get_if<migrations_model::StorageType::Local>(&storage_type.v)) {
    std::shared_ptr<storage::LocalDirStorage> store =
        storage::LocalDirStorage::for_use_case(std::move(runtime), local->dir, use_case);
    log::info(kTarget, "{} storage path: {}", storage::to_string(use_case),
              text::debug_quote(store->dir()));
    storage::StoragePtr out = std::move(store);
    co_return out;
  }
  const auto& s3 = std::get<migrations_model::StorageType::S3>(storage_type.v);
  // The bucket is checked before any client is built.
  std::string bucket = aws_utils::s3_bucket_name(use_case);
  std::string prefix = s3.s3_prefix;
  std::shared_ptr<aws_s3::S3Storage> store = co_await aws_s3::S3Storage::new_with_prefix(
      std::move(bucket), std::move(prefix), std::move(runtime));
  storage::StoragePtr out = std::move(store);
  co_return out;
}

runtime::Future<ApplicationStorage> Application::initialize_storage(
    runtime::RuntimePtr runtime, database::Database database, std::string instance_name,
    migrations_model::StorageTagInitializer storage_tag_initializer) {
  database::Transaction tx = co_await database.begin_system();
  migrations_model::StorageType storage_type =
      co_await migrations_model::DatabaseGlobalsModel(tx).initialize_storage_tag(
          std::move(storage_tag_initializer), std::move(instance_name));
  co_await database.commit_with_write_source(std::move(tx), "init_storage");

  ApplicationStorage storages;
  storages.files = co_await create_storage(runtime, storage_type, StorageUseCase::Files);
  storages.modules = co_await create_storage(runtime, storage_type, StorageUseCase::Modules);
  storages.search = co_await create_storage(runtime, storage_type, StorageUseCase::SearchIndexes);
  storages.exports = co_await create_storage(runtime, storage_type, StorageUseCase::Exports);
  storages.snapshot_imports =
      co_await create_storage(runtime, storage_type, StorageUseCase::SnapshotImports);
  database.set_search_storage(storages.search);
  log::info(kTarget, "{} storage is configured.", storage_type.debug_string());
  co_return storages;
}

runtime::Future<void> add_local_log_sink_on_startup(runtime::RuntimePtr /*runtime*/,
                                                    database::Database database, std::string path) {
  database::Transaction tx = co_await database.begin_system();
  model::log_sinks::SinkConfig config{model::log_sinks::LocalSinkConfig{path}};
  co_await model::log_sinks::LogSinksModel(tx).add_on_startup(std::move(config));
  co_await database.commit_with_write_source(std::move(tx), "add_local_log_sink_startup");
  log::info(kTarget, "Local log sink configured at {}.", path);
}

// ---- Construction ------------------------------------------------------------------------------

runtime::Future<Application> Application::create(ApplicationInputs in) {
  const runtime::RuntimePtr& rt = in.runtime;
  const std::string& instance_name = in.deployment_metadata.instance_name;

  // Usage accounting: every event passes the meter before it reaches the given logger.
  auto usage_meter = std::make_shared<usage_limits::UsageMeter>(rt->system_time());
  std::shared_ptr<events::usage::UsageEventLogger> usage_event_logger =
      std::make_shared<usage_limits::UsageLimitRecorder>(rt, usage_meter,
                                                         std::move(in.usage_event_logger));
  auto usage_tracking = std::make_shared<usage_tracking::UsageCounter>(usage_event_logger, rt);

  // The built-in environment variables.
  application_function_runner::EnvironmentVariables system_env_vars;
  system_env_vars.emplace(common::env_vars::EnvVarName::from_str("QUORVA_CLOUD_URL"),
                          common::env_vars::EnvVarValue::from_str(in.cloud_origin_url));
  system_env_vars.emplace(common::env_vars::EnvVarName::from_str("QUORVA_SITE_URL"),
                          common::env_vars::EnvVarValue::from_str(in.site_url));

  WorkerHandles workers;
  // The workers that walk whole tables or files run on the long-work threads, never on those
  // that serve requests (docs/architecture.md, "Threads").
  const runtime::RuntimePtr long_rt = runtime::long_work_runtime(rt);
  if (*common::knobs::ENABLE_INDEX_BACKFILL) {
    workers.index_worker = OptionalTaskHandle(
        spawn_index_worker(long_rt, in.persistence, in.database, instance_name, usage_tracking));
  }
  // The database keeps the bootstrap's handle and stops it with its own shutdown.
  in.database.start_search_and_vector_bootstrap();
  workers.table_summary_worker =
      TableSummaryWorker::start(long_rt, in.database, in.persistence, std::move(in.shutdown_signal));
  workers.schema_worker = TaskHandle(spawn_schema_worker(long_rt, in.database));
  workers.fast_forward_worker = TaskHandle(long_rt->spawn(
      runtime::task_names::kFastForwardWorker,
      search_index_workers::retry_loop_expect_occs_and_overloaded(
          "FastForwardWorker", long_rt, runtime::Duration(0),
          common::knobs::INDEX_WORKERS_INITIAL_BACKOFF.get(), std::chrono::seconds(600),
          std::make_shared<search_index_workers::FastForwardIndexWorker>(in.database))));
  if (in.searcher) {
    std::lock_guard lock(workers.search_workers->mu);
    // The process's searcher also merges the segments of the compactors.
    workers.search_workers->workers = search_index_workers::SearchIndexWorkers::create_and_start(
        long_rt, in.database, in.application_storage.search, in.searcher,
        std::dynamic_pointer_cast<search::Searcher>(in.searcher),
        std::dynamic_pointer_cast<vector::VectorSearcher>(in.searcher));
  }
  workers.system_table_cleanup_worker =
      TaskHandle(system_table_cleanup::SystemTableCleanupWorker::create(
          long_rt, in.database, in.application_storage.exports, std::move(in.table_cleanup_receiver)));
  // Brings the stored system data up to this build's version; nothing waits for it.
  workers.migration_worker = OptionalTaskHandle(long_rt->spawn(
      runtime::task_names::kMigrationWorker,
      model::migrations::MigrationWorker::go(model::migrations::MigrationWorker(
          long_rt, in.database, in.application_storage.modules, in.function_runner))));

  {
    auto import_worker = std::make_shared<snapshot_import::SnapshotImportWorker>(
        long_rt, in.database,
        snapshot_import::make_import_steps(
            in.database, in.application_storage.snapshot_imports,
            snapshot_import::ImportServices{in.file_storage, usage_tracking, {}}),
        [] {
          return std::make_shared<metrics::AppWorkerStatus>(
              metrics::log_worker_starting("SnapshotImport"));
        });
    workers.snapshot_import_worker = OptionalTaskHandle(long_rt->spawn(
        runtime::task_names::kSnapshotImportWorker,
        snapshot_import::SnapshotImportWorker::start(std::move(import_worker))));
  }

  {
    auto export_worker = std::make_shared<exports::ExportWorker>(
        long_rt, in.database, in.application_storage.exports, in.application_storage.files,
        std::make_shared<::quorva::exports::InProcessExportProvider>(), usage_tracking,
        instance_name, [] {
          return std::make_shared<metrics::AppWorkerStatus>(
              metrics::log_worker_starting("ExportWorker"));
        });
    workers.export_worker = OptionalTaskHandle(long_rt->spawn(
        runtime::task_names::kExportWorker, exports::ExportWorker::start(std::move(export_worker))));
  }

  // Read only, and dropped without commit: a default audit log configuration inserted here is
  // used for this start only.
  database::Transaction startup_tx = co_await in.database.begin_system();

  if (in.local_log_sink_path) {
    std::string path = *in.local_log_sink_path;
    co_await add_local_log_sink_on_startup(rt, in.database, std::move(path));
  }

  std::shared_ptr<log_streaming::LogManagerClient> log_manager_client =
      log_streaming::LogManager::start(log_streaming::LogManagerArgs{
          .runtime = rt,
          .database = in.follow_log_sinks ? std::optional<database::Database>(in.database)
                                          : std::nullopt,
          .fetch_client = in.fetch_client,
          .usage_counter = usage_tracking,
          .deployment_name = instance_name,
          .deployment_region = in.deployment_metadata.region_name,
      });

  std::shared_ptr<AuditLogClient> audit_log_client =
      co_await make_audit_log_client(startup_tx, instance_name, log_manager_client);

  auto limits = co_await read_usage_limits(startup_tx);
  usage_meter->refresh_configs(std::move(limits));
  workers.usage_limit_notifier = std::move(in.usage_limit_notifier);
  workers.usage_limit_worker = OptionalTaskHandle(usage_limits::UsageLimitWorker::start(
      rt, in.database, log_manager_client, workers.usage_limit_notifier, usage_meter));
  workers.usage_gauges_tracking_worker =
      OptionalTaskHandle(usage_gauges_tracking_worker::UsageGaugesTrackingWorker::start(
          rt, in.database, usage_event_logger, log_manager_client, instance_name));

  function_log::FunctionExecutionLog function_log(rt, usage_tracking, log_manager_client);

  in.database.invalidation_callback()->set(
      [function_log](std::vector<database::InvalidationEvent> events) {
        function_log.record_subscription_invalidations(std::move(events));
      });

  std::shared_ptr<application_function_runner::ApplicationFunctionRunner> runner =
      application_function_runner::ApplicationFunctionRunner::create(
          rt, in.database, in.key_broker, in.function_runner, in.node_actions, in.file_storage,
          in.application_storage.modules, in.source_map_cache, function_log, audit_log_client,
          system_env_vars, std::move(in.query_cache));
  in.function_runner->set_action_callbacks(runner);

  scheduled_jobs::RunnerHandles scheduled =
      scheduled_jobs::start_runner(rt, instance_name, in.database, runner, function_log);
  workers.scheduled_job_runner.executor = TaskHandle(std::move(scheduled.executor));
  workers.scheduled_job_runner.garbage_collector =
      TaskHandle(std::move(scheduled.garbage_collector));
  workers.cron_job_executor = TaskHandle(
      cron_jobs::CronJobExecutor::start(rt, instance_name, in.database, runner, function_log));

  std::set<common::env_vars::EnvVarName> system_env_var_names;
  for (const auto& [name, value] : system_env_vars) system_env_var_names.insert(name);
  { database::Transaction dropped = std::move(startup_tx); }

  co_return Application(
      std::move(in.runtime), std::move(in.database), std::move(runner), std::move(function_log),
      std::move(in.file_storage), std::move(in.application_storage), std::move(usage_tracking),
      std::move(usage_event_logger), std::move(usage_meter), std::move(in.key_broker),
      std::move(in.deployment_metadata), std::move(workers), std::move(in.log_visibility),
      std::move(system_env_var_names), std::move(in.app_auth), std::move(log_manager_client),
      std::move(audit_log_client), std::move(in.cached_http_client));
}

// ---- Shutdown ----------------------------------------------------------------------------------

runtime::Future<void> Application::shutdown() const {
  const WorkerHandles& w = worker_handles_;
  co_await w.usage_gauges_tracking_worker.shutdown_and_join();
  co_await w.table_summary_worker.shutdown();
  w.system_table_cleanup_worker.shutdown();
  w.schema_worker.shutdown();
  co_await w.index_worker.shutdown_and_join();
  {
    std::lock_guard lock(w.search_workers->mu);
    if (w.search_workers->workers) w.search_workers->workers->shutdown();
  }
  w.search_and_vector_bootstrap_worker.shutdown();
  w.fast_forward_worker.shutdown();
  co_await w.export_worker.shutdown_and_join();
  co_await w.snapshot_import_worker.shutdown_and_join();
  w.scheduled_job_runner.shutdown();
  w.cron_job_executor.shutdown();
  co_await w.migration_worker.shutdown_and_join();
  co_await w.usage_limit_worker.shutdown_and_join();
  if (w.usage_limit_notifier) co_await w.usage_limit_notifier->shutdown();

  co_await log_manager_client_->shutdown_and_join();
  if (const auto& node_actions = runner_->node_actions()) node_actions->shutdown();
  co_await database_.shutdown();
  function_log_.shutdown();
  co_await usage_event_logger_->shutdown();
  log::info(kTarget, "Application shut down");
}

}  // namespace quorva::application
