#pragma once
// The data change of each system data version: `MigrationExecutor::perform_migration(target)`
// takes the stored system data from version target - 1 to target in one committed transaction
// (or changes nothing), then logs, at warning level, which log line marks the step complete.
//
// Targets 117 to `DB_METADATA_VERSION` are defined; 117, 119, 121, 124 and 125 change data (write
// sources "migration_117" ...), the others do nothing. Below 117: "Transition too old!"; anything
// else: "Version did not define a migration! {}". Every step leaves data it already migrated as it
// is, so running it again after a stop before the version update is harmless.
#include <cstdint>
#include <string>
#include <variant>

#include "common/runtime/runtime.h"
#include "database/database.h"

namespace quorva::migrations_model {

// Which log line tells an operator that the step is complete.
struct MigrationCompletionCriterion {
  struct MigratedVersion {
    int64_t version;
  };
  struct LogLine {
    std::string text;
  };
  std::variant<MigratedVersion, LogLine> v;

  // "Wait for log line 'Migrated {}'" / "Wait for log line '{}'".
  std::string display() const;
};

class MigrationExecutor {
 public:
  MigrationExecutor(database::Database db, runtime::RuntimePtr runtime)
      : db_(std::move(db)), runtime_(std::move(runtime)) {}

  // Returns once the step's transaction is committed; nothing of a failed step is stored.
  runtime::Future<void> perform_migration(int64_t target);

 private:
  runtime::Future<void> migrate_117();
  runtime::Future<void> migrate_119();
  runtime::Future<void> migrate_121();
  runtime::Future<void> migrate_124();
  runtime::Future<void> migrate_125();

  database::Database db_;
  runtime::RuntimePtr runtime_;
};

}  // namespace quorva::migrations_model
