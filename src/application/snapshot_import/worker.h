#pragma once
// The background task that moves snapshot imports forward: each pass looks up the oldest import
// in state "uploaded", then the oldest "in_progress" one, and hands one of them (uploaded first)
// to the import steps; with nothing to do it sleeps on a subscription to what it read. A step
// stops at its next wait once its import is cancelled through the admin API, and the allocator
// is asked to return what a pass freed. A failed pass is counted ("snapshot_import_failed_total"),
// reported as "SnapshotImportWorker died" and retried after a random backoff below 30 s, 60 s,
// 120 s, 240 s, then 300 s; a pass that succeeds resets the count.
//
// The steps themselves decide whether a failure gives the import up (`fail_or_retry`): a bad
// request, or any failure once the worker counts 5 or more consecutive failed passes, marks the
// import failed with its message; anything else is retried. So a transient failure is tried six
// times in all.
#include <cstdint>
#include <functional>
#include <memory>

#include "common/runtime/runtime.h"
#include "database/database.h"
#include "model/snapshot_imports/snapshot_imports.h"
#include "sync_types/backoff.h"

namespace quorva::application::snapshot_import {

using model::snapshot_imports::ParsedSnapshotImport;

inline constexpr sync_types::Duration kImportBackoffInitial = sync_types::Duration::from_secs(30);
inline constexpr sync_types::Duration kImportBackoffMax = sync_types::Duration::from_secs(300);
// Failed passes after which a step's failure of any kind fails the import.
inline constexpr uint32_t kImportMaxFailedPasses = 5;

// The state steps the worker drives; `backoff_failures` is the worker's count of consecutive
// failed passes. Each returns once the step is done (or the import was marked failed) and throws
// for a pass to be retried.
class ImportSteps {
 public:
  virtual ~ImportSteps() = default;
  virtual runtime::Future<void> handle_uploaded_state(const ParsedSnapshotImport& import,
                                                      uint32_t backoff_failures) = 0;
  virtual runtime::Future<void> handle_in_progress_state(const ParsedSnapshotImport& import,
                                                         uint32_t backoff_failures) = 0;
  // After a pass whose import has ended (completed, failed or cancelled), with its last record.
  virtual runtime::Future<void> import_ended(const ParsedSnapshotImport& /*import*/) { co_return; }
};

class SnapshotImportWorker {
 public:
  // Held for the length of one pass (not its subscription wait): the facade's worker-status
  // guard (`log_worker_starting("SnapshotImport")`), which lives above this library.
  using PassGuard = std::function<std::shared_ptr<void>()>;

  SnapshotImportWorker(runtime::RuntimePtr runtime, database::Database database,
                       std::shared_ptr<ImportSteps> steps, PassGuard pass_guard = {});

  // The endless loop, for the facade to spawn as "snapshot_import_worker".
  static runtime::Future<void> start(std::shared_ptr<SnapshotImportWorker> worker);
  // One pass: the token of what it read.
  runtime::Future<database::Token> run_once();

  uint32_t failures() const { return backoff_.failures(); }

 private:
  runtime::RuntimePtr runtime_;
  database::Database database_;
  std::shared_ptr<ImportSteps> steps_;
  PassGuard pass_guard_;
  sync_types::Backoff backoff_;
};

// Runs `step` (a pass over `import`) until it ends (true), or until the import's record is failed
// by someone else (a cancel) or removed: then the step is stopped at its next wait (long loops
// wait at least at their budget points) and false is returned. The step's failure, or the
// watcher's, is thrown.
runtime::Future<bool> run_unless_cancelled(database::Database db, const ParsedSnapshotImport& import,
                                           runtime::Future<void> step);

// Fails with BadRequest "ImportFailed" / "Import took too long. Try again or contact Quorva."
// when the import is older than `MAX_IMPORT_AGE` (an age exactly equal passes), measured from
// its creation to the database's newest read timestamp, in whole milliseconds.
void fail_if_too_old(const database::Database& database, const ParsedSnapshotImport& import);

// The failure rule of the import steps: `e` passes through `wrap_import_err`; a bad request, or
// any failure with `backoff_failures` at 5 or more, is reported and marks the import failed with
// its message (write source "snapshot_import_fail", retried on conflicts and overload; an import
// already failed, a cancelled one, keeps its own), and the call succeeds; otherwise the wrapped
// failure is thrown for the worker to retry.
runtime::Future<void> fail_or_retry(const database::Database& database,
                                    const ParsedSnapshotImport& import, const errors::Error& e,
                                    uint32_t backoff_failures);

}  // namespace quorva::application::snapshot_import
