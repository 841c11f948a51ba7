#pragma once
// The first step of an import's life, once its file is stored: the file is parsed and read once
// to its end (a row that does not parse fails here, before anything is confirmed), its tables are
// compared with what the deployment holds, and the import moves to waiting for confirmation with
// the change summary, one checkpoint per table and whether confirming would delete documents.
#include <cstdint>
#include <string>
#include <vector>

#include "application/snapshot_import/parse.h"
#include "application/snapshot_import/table_change.h"
#include "database/database.h"
#include "model/snapshot_imports/snapshot_imports.h"
#include "storage/storage.h"

namespace quorva::application::snapshot_import {

using model::snapshot_imports::ParsedSnapshotImport;

struct ImportSummary {
  TableChanges changes;
  std::vector<model::snapshot_imports::ImportTableCheckpoint> checkpoints;
  bool require_manual_confirmation = false;
  std::string message_to_confirm;
};

// The import's file parsed from the start ("import not found" for a missing row); a CSV import's
// empty optional cells dropped by the active schema of its component.
runtime::Future<ParsedImport> parse_import(const database::Database& db,
                                           storage::StoragePtr storage,
                                           value::DeveloperDocumentId import_id);

// Reads every stream of `parsed` to its end and plans the import against the latest snapshot:
// per table the rows in the file, the existing rows ("_storage" counted in "_file_storage"; 0
// where no component is mounted), the rows to delete by mode (RequireEmpty refuses a non-empty
// table), ReplaceAll's other active tables, the tables listed in "_tables".
runtime::Future<ImportSummary> summarize_import(const database::Database& db,
                                                const ParsedSnapshotImport& import,
                                                ParsedImport parsed);

// The uploaded state's step (failures through `fail_or_retry`).
runtime::Future<void> handle_uploaded_state(const database::Database& db,
                                            storage::StoragePtr storage,
                                            const ParsedSnapshotImport& import,
                                            uint32_t backoff_failures);

}  // namespace quorva::application::snapshot_import
