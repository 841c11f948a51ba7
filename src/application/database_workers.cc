#include "application/database_workers.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "application/schema_worker/schema_worker.h"
#include "application/system_table_cleanup/system_table_cleanup.h"
#include "common/knobs/knobs.h"
#include "common/runtime/task_names.h"
#include "database/database_index_workers/index_worker.h"

namespace quorva::application {

namespace names = runtime::task_names;

namespace {
runtime::Future<void> run_schema_worker(std::shared_ptr<schema_worker::SchemaWorker> worker) {
  co_await worker->start();
}
}  // namespace

std::unique_ptr<runtime::SpawnHandle> spawn_index_worker(
    runtime::RuntimePtr runtime, common::persistence::PersistencePtr persistence,
    database::Database database, std::string instance_name,
    database::UsageCounterPtr usage_counter) {
  auto retention = database.retention_manager();
  return runtime->spawn(
      names::kIndexWorker,
      database::database_index_workers::IndexWorker::create(
          runtime, std::move(persistence), std::move(retention), std::move(database),
          std::move(instance_name), std::move(usage_counter)));
}

std::unique_ptr<runtime::SpawnHandle> spawn_schema_worker(runtime::RuntimePtr runtime,
                                                          database::Database database) {
  auto worker = std::make_shared<schema_worker::SchemaWorker>(runtime, std::move(database));
  return runtime->spawn(names::kSchemaWorker, run_schema_worker(std::move(worker)));
}

DatabaseWorkers start_database_workers(runtime::RuntimePtr runtime, database::Database database,
                                       common::persistence::PersistencePtr persistence,
                                       storage::StoragePtr exports_storage,
                                       database::retention::DeletedTabletReceiver deleted_tablets,
                                       runtime::ShutdownSignal shutdown,
                                       database::UsageCounterPtr usage_counter) {
  std::vector<std::unique_ptr<runtime::SpawnHandle>> handles;
  if (*common::knobs::ENABLE_INDEX_BACKFILL) {
    handles.push_back(
        spawn_index_worker(runtime, persistence, database, "quorva", std::move(usage_counter)));
  }
  database.start_search_and_vector_bootstrap();
  handles.push_back(spawn_schema_worker(runtime, database));
  TableSummaryClient table_summaries =
      TableSummaryWorker::start(runtime, database, persistence, std::move(shutdown));
  handles.push_back(system_table_cleanup::SystemTableCleanupWorker::create(
      runtime, database, std::move(exports_storage), std::move(deleted_tablets)));
  return DatabaseWorkers(std::move(handles), std::move(table_summaries));
}

runtime::Future<void> DatabaseWorkers::shutdown() {
  co_await table_summaries_.shutdown();
  for (auto& handle : handles_) handle->shutdown();
  for (auto& handle : handles_) {
    try {
      co_await handle->join();
    } catch (const errors::Error&) {
      // Stopped.
    }
  }
  handles_.clear();
}

}  // namespace quorva::application
