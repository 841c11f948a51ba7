#pragma once
// The background task that carries snapshot exports through their states: it moves the one
// requested export to "in_progress", has the export provider write its archive while watching
// the row for a cancel or a delete, and marks it "completed" with the archive's key and size.
// Failed attempts are retried without limit after a random backoff below 1 s, 2 s, 4 s, ... up to
// 900 s; a cancel (or a deleted row) ends an export without retry. The worker never writes
// "failed".
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/runtime/runtime.h"
#include "database/database.h"
#include "database/usage.h"
#include "exports/export_provider.h"
#include "model/exports/exports.h"
#include "storage/storage.h"
#include "sync_types/backoff.h"

namespace quorva::application::exports {

using model::exports::ParsedExport;

inline constexpr sync_types::Duration kExportBackoffInitial = sync_types::Duration::from_secs(1);
inline constexpr sync_types::Duration kExportBackoffMax = sync_types::Duration::from_secs(900);

// The export was canceled or its row deleted: the attempt ends and is not retried. Found by
// type in an error chain.
class ExportCanceled final : public errors::ErrorObjectBase<ExportCanceled> {
 public:
  std::string display() const override { return "Export canceled"; }
  std::string debug_string() const { return "ExportCanceled"; }
};

class ExportWorker {
 public:
  // Held for the length of one pass that processes an export: the facade's worker-status guard
  // (`log_worker_starting("ExportWorker")`), which lives above this library.
  using PassGuard = std::function<std::shared_ptr<void>()>;

  ExportWorker(runtime::RuntimePtr runtime, database::Database database,
               storage::StoragePtr exports_storage, storage::StoragePtr file_storage,
               std::shared_ptr<quorva::exports::ExportProvider> provider,
               database::UsageCounterPtr usage_counter, std::string instance_name,
               PassGuard pass_guard = {});

  // The endless loop, for the facade to spawn as "export_worker".
  static runtime::Future<void> start(std::shared_ptr<ExportWorker> worker);
  // One pass: none when an export was processed, else the token of the state lookups.
  runtime::Future<std::optional<database::Token>> run();
  // Attempts for one in-progress export until one completes or the export is canceled.
  runtime::Future<void> export_loop(ParsedExport export_row);
  // One attempt.
  runtime::Future<void> export_and_mark_complete(const ParsedExport& export_row);

  uint32_t failures() const { return backoff_.failures(); }

 private:
  runtime::Future<void> export_branch(const ParsedExport& export_row,
                                      quorva::exports::ExportComponents components,
                                      std::optional<quorva::exports::ExportResult>& out);
  runtime::Future<void> cancel_watcher(value::DeveloperDocumentId id);

  runtime::RuntimePtr runtime_;
  database::Database database_;
  storage::StoragePtr exports_storage_;
  storage::StoragePtr file_storage_;
  std::shared_ptr<quorva::exports::ExportProvider> provider_;
  database::UsageCounterPtr usage_counter_;
  std::string instance_name_;
  PassGuard pass_guard_;
  sync_types::Backoff backoff_;
};

// "snapshot_export_failed_total" +1, labelled by the failure's status label.
void log_export_failed(const errors::Error& e);

}  // namespace quorva::application::exports
