#pragma once
// The migration worker: the background task that brings the stored system data up to
// `DB_METADATA_VERSION`, one version step at a time, recording each step's version in the `_db`
// row ("migrate_persisted_version") after the step's own commit. Failures are counted
// (`migration_worker_failed_total`), reported and retried after a back-off of 60 s doubling up to
// an hour; the task ends at its first successful attempt (up to date, migrated, or a store ahead
// of this build). Nothing waits for it: the server serves while it runs.
//
// A stored version of 0 or below is no version this system writes: the attempt fails with
// "Persisted db metadata version {} is not a valid version", running no step and writing nothing.
#include <cstdint>
#include <functional>
#include <memory>

#include "common/runtime/runtime.h"
#include "database/database.h"
#include "storage/storage.h"

namespace quorva::function_runner {
class FunctionRunner;
}

namespace quorva::model::migrations {

// Adds one to `migration_worker_failed_total`.
void log_migration_worker_failed();

class MigrationWorker {
 public:
  // The storage and the function runner are held for steps that need them; none does today.
  MigrationWorker(runtime::RuntimePtr runtime, database::Database database,
                  storage::StoragePtr storage,
                  std::shared_ptr<function_runner::FunctionRunner> function_runner)
      : runtime_(std::move(runtime)),
        database_(std::move(database)),
        storage_(std::move(storage)),
        function_runner_(std::move(function_runner)) {}

  // Runs until the stored data is current (or ahead); never fails, every error is retried.
  static runtime::Future<void> go(MigrationWorker worker);

  // For tests: called after each step's commit and before its version update, with the target;
  // an error it throws fails the attempt there.
  std::function<runtime::Future<void>(int64_t)> after_step_for_test;

 private:
  runtime::Future<void> attempt();

  runtime::RuntimePtr runtime_;
  database::Database database_;
  storage::StoragePtr storage_;
  std::shared_ptr<function_runner::FunctionRunner> function_runner_;
};

}  // namespace quorva::model::migrations
