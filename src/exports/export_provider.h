#pragma once
// What the export worker asks of the writer of snapshot archives: `ExportProvider` writes one
// export's ZIP archive into export storage from `ExportComponents` (the database snapshot of the
// attempt and the stores), or resumes one from a saved token. The in-process writer implements
// it; the worker drops a provider's future to stop an export.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/json/json.h"
#include "common/runtime/runtime.h"
#include "database/database.h"
#include "database/usage.h"
#include "model/exports/types.h"
#include "storage/storage.h"
#include "value/document_id.h"

namespace quorva::exports {

// What one export attempt reads.
struct ExportComponents {
  runtime::RuntimePtr runtime;
  database::DatabaseSnapshot database;
  std::string instance_name;
  storage::StoragePtr exports_storage;
  storage::StoragePtr file_storage;
};

// Stores a progress message on the export's row; fails with the export's cancel.
using ProgressCallback = std::function<runtime::Future<void>(std::string message)>;
// Stores a resumption token on the export's row; fails with the export's cancel.
using ResumptionCallback = std::function<runtime::Future<void>(json::Object token)>;

// The archive written into export storage and the usage writing it caused.
struct ExportResult {
  storage::ObjectKey object_key;
  std::shared_ptr<database::FunctionUsageTracker> usage;
};

class ExportProvider {
 public:
  virtual ~ExportProvider() = default;
  // Writes a fresh archive.
  virtual runtime::Future<ExportResult> run_export(ExportComponents components,
                                                   bool include_storage,
                                                   model::exports::ExportRequestor requestor,
                                                   value::DeveloperDocumentId export_id,
                                                   ProgressCallback progress,
                                                   ResumptionCallback resumption) = 0;
  // Resumes from a saved token; none when there is nothing to resume.
  virtual runtime::Future<std::optional<ExportResult>> resume_export(
      std::string instance_name, json::Object token, value::DeveloperDocumentId export_id,
      ProgressCallback progress) = 0;
};

}  // namespace quorva::exports
