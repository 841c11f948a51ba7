#pragma once
// The database's background and maintenance workers of a deployment, started together: the
// index backfill worker (unless INDEX_BACKFILL_ENABLE is off), the search index bootstrap, the
// schema validation worker, the table summary worker and the system table cleanup worker. The
// retention workers are the database's own (started by its load).
//
// The application facade starts these once it exists; until then servers and tests call
// `start_database_workers` after loading the database.
#include <memory>
#include <string>
#include <vector>

#include "application/table_summary_worker.h"
#include "common/persistence/persistence.h"
#include "common/runtime/runtime.h"
#include "common/runtime/shutdown.h"
#include "database/database.h"
#include "database/retention/retention.h"
#include "database/usage.h"
#include "storage/storage.h"

namespace quorva::application {

class DatabaseWorkers {
 public:
  // Stops every worker (the table summary worker through its client) and waits for them.
  runtime::Future<void> shutdown();

 private:
  friend DatabaseWorkers start_database_workers(runtime::RuntimePtr, database::Database,
                                                common::persistence::PersistencePtr,
                                                storage::StoragePtr,
                                                database::retention::DeletedTabletReceiver,
                                                runtime::ShutdownSignal, database::UsageCounterPtr);
  DatabaseWorkers(std::vector<std::unique_ptr<runtime::SpawnHandle>> handles,
                  TableSummaryClient table_summaries)
      : handles_(std::move(handles)), table_summaries_(std::move(table_summaries)) {}
  std::vector<std::unique_ptr<runtime::SpawnHandle>> handles_;
  TableSummaryClient table_summaries_;
};

// The index backfill worker's task, spawned as "index_worker".
std::unique_ptr<runtime::SpawnHandle> spawn_index_worker(
    runtime::RuntimePtr runtime, common::persistence::PersistencePtr persistence,
    database::Database database, std::string instance_name,
    database::UsageCounterPtr usage_counter);
// The schema validation worker's task, spawned as "schema_worker".
std::unique_ptr<runtime::SpawnHandle> spawn_schema_worker(runtime::RuntimePtr runtime,
                                                          database::Database database);

// `exports_storage` is the store of the snapshot exports' archives; `deleted_tablets` is the
// receiving end of the channel whose sender went to the database's load
// (`DatabaseOptions::deleted_tablet_sender`).
DatabaseWorkers start_database_workers(runtime::RuntimePtr runtime, database::Database database,
                                       common::persistence::PersistencePtr persistence,
                                       storage::StoragePtr exports_storage,
                                       database::retention::DeletedTabletReceiver deleted_tablets,
                                       runtime::ShutdownSignal shutdown,
                                       database::UsageCounterPtr usage_counter = nullptr);

}  // namespace quorva::application
