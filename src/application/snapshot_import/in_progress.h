#pragma once
// The second step of an import's life, once it has been confirmed: the file is parsed again, each
// table gets its destination (a new hidden table with copies of the replaced table's indexes, or
// the existing table when appending), its rows are written in batches with progress lines and
// checkpoints on the record, and one finalize transaction checks the schemas, deletes what the
// mode removes, turns the hidden tables into the active ones and writes one audit-log event. The
// import is then completed with that transaction's commit timestamp and the number of rows.
//
// Resuming. Every batch commits, in its own transaction, the table's `num_rows_written` on the
// import's checkpoint, so a pass that is retried (or a worker that restarts) skips exactly the
// rows already written: into a hidden table by its document count, into an existing table it
// appends to by that checkpoint. Nothing written by an import other than an append into an
// existing table is visible before the finalize commit; the hidden tables of an import that
// fails stay behind, unreachable.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/snapshot_import/parse.h"
#include "application/snapshot_import/worker.h"
#include "common/bootstrap_model/schema_state.h"
#include "common/identity/identity.h"
#include "common/schemas/database_schema.h"
#include "database/database.h"
#include "database/usage.h"
#include "database/usage_stats.h"
#include "model/deployment_audit_log/events.h"
#include "model/snapshot_imports/snapshot_imports.h"
#include "storage/storage.h"
#include "value/document_id.h"
#include "value/table_mapping.h"

namespace quorva::file_storage {
class TransactionalFileStorage;
}

namespace quorva::application::snapshot_import {

using model::snapshot_imports::ParsedSnapshotImport;

// What the in-progress step uses beside the database and the snapshot-import store.
struct ImportServices {
  // Where the stored files of an archive are uploaded; without it an archive that brings stored
  // files fails (internal error, retried).
  std::shared_ptr<file_storage::TransactionalFileStorage> file_storage;
  // Records each completed import as one call ("import", or "cloud_restore" for a cloud
  // restore) with the usage the import caused; none records nothing.
  database::UsageCounterPtr usage_counter;
  // A test hook: the run passes the named point "before_finalize_import" (after every row is
  // written, before the finalize transaction) by waiting for what this returns. The server sets
  // none.
  std::function<runtime::Future<void>(std::string_view point)> pause;
};

// The usage tag of an import's requestor: "snapshot_import", "cloud_restore" or
// "streaming_import".
std::string_view import_usage_tag(const model::snapshot_imports::ImportRequestor& requestor);

// One schema document of a namespace: Active, Validated or Pending.
struct ImportSchemaEntry {
  value::TableNamespace table_namespace;
  common::bootstrap_model::SchemaState state;
  value::ResolvedDocumentId id;
  std::shared_ptr<const common::schemas::DatabaseSchema> schema;
};
using ImportSchemaList = std::vector<ImportSchemaEntry>;
bool same_schemas(const ImportSchemaList& a, const ImportSchemaList& b);

// Every namespace with a `_schemas` table, in namespace order, each with its Active, Validated and
// Pending schema (in that order) where it has one.
ImportSchemaList schemas_for_import(database::Transaction& tx);

// In `tx`: a hidden table `table_name` of `ns` (under `table_number` when given, else a fresh
// number), carrying a backfilling copy of every enabled developer index of the active table of
// that name, recorded on the first checkpoint of the import keyed (`component_path`,
// `display_table_name`). Refuses a bootstrap system table's name ("Conflict with bootstrap system
// table {}") and a replaced table whose indexes are still backfilling (BadRequest
// "InvalidImport").
runtime::Future<value::TabletIdAndTableNumber> create_empty_table(
    database::Transaction& tx, value::TableNamespace ns, value::TableName table_name,
    std::optional<value::TableNumber> table_number, std::optional<value::DeveloperDocumentId> import_id,
    ComponentPath component_path, value::TableName display_table_name);

// In `tx`: enables every index of `tablet` that is not enabled yet (each must be backfilled).
runtime::Future<void> backfill_and_enable_indexes_on_table(database::Transaction& tx,
                                                           value::TabletId tablet);

// Progress lines on the record. The checkpoint message is retried on conflicts and overload and
// its failure returned; the progress message is one attempt whose failure is only reported.
runtime::Future<void> add_checkpoint_message(const database::Database& db,
                                             common::identity::Identity identity,
                                             value::DeveloperDocumentId import_id,
                                             std::string message, ComponentPath component_path,
                                             value::TableName display_table_name,
                                             int64_t num_rows_written);
runtime::Future<void> best_effort_update_progress_message(
    const database::Database& db, common::identity::Identity identity,
    value::DeveloperDocumentId import_id, std::string message, ComponentPath component_path,
    value::TableName display_table_name, int64_t num_rows_written);

struct FinalizeResult {
  sync_types::Timestamp ts;
  uint64_t documents_deleted = 0;
};

// The one transaction that makes an import visible (write source "snapshot_import_finalize"):
// the record must still be in progress ("Import is not in progress", "Import already
// completed", "Import failed: {}"); the schemas must equal `initial_schemas` (BadRequest
// "ImportSchemaChanged"); ReplaceAll deletes the active user tables the import does not bring;
// every hidden table of `table_mapping_in_import` replaces the active table of its name (a
// number held by another active table: BadRequest "TableConflict"); one audit-log event. Without
// an import id and a format, the event is the clearing of tables.
runtime::Future<FinalizeResult> finalize_import(
    const database::Database& db, common::identity::Identity identity,
    std::optional<value::DeveloperDocumentId> import_id, value::TableMapping table_mapping_in_import,
    model::snapshot_imports::ImportMode mode,
    std::optional<model::snapshot_imports::ImportFormat> import_format,
    model::snapshot_imports::ImportRequestor requestor, ImportSchemaList initial_schemas,
    std::optional<uint64_t> member_id,
    model::deployment_audit_log::RequestMetadata request_metadata = {},
    std::shared_ptr<database::FunctionUsageTracker> usage = nullptr);

struct ImportObjectsResult {
  value::TableMapping table_mapping_in_import;
  uint64_t num_rows_written = 0;
};

// Writes every table of `parsed` into its destination (see the header comment), resuming from
// the record's checkpoints. The stored files of an archive are collected first (a bad name fails
// before any row is written); the `_storage` table's rows are their metadata: each file listed
// there is uploaded into `services.file_storage` with its content type and digest checked, and
// its `_file_storage` document written under its exported id, storage id and creation time.
// Writes are charged to `usage` (none: not counted), the files also as storage calls and ingress
// under the requestor's tag.
runtime::Future<ImportObjectsResult> import_objects(
    const database::Database& db, common::identity::Identity identity,
    const ParsedSnapshotImport& import, ParsedImport parsed, const ImportSchemaList& schemas,
    const ImportServices& services = {},
    std::shared_ptr<database::UsageStatsTracker> usage = nullptr);

// The in-progress state's step: the import written, the import file's size charged as storage
// egress, the pause point passed, finalized, its usage recorded as one call, and completed
// (write source "snapshop_import_complete"); failures through `fail_or_retry`.
runtime::Future<void> handle_in_progress_state(const database::Database& db,
                                               storage::StoragePtr storage,
                                               const ParsedSnapshotImport& import,
                                               uint32_t backoff_failures,
                                               const ImportServices& services = {});

// Empties each listed table at one commit, keeping its name, number and indexes (a name without
// a table becomes a new empty table, a missing component is created unmounted); the documents
// removed. Each empty twin is prepared in transactions of its own (its indexes backfilled and
// enabled) before one finalize transaction, charged to `usage`, swaps them all in and records
// the clearing of tables in the audit log with `request_metadata`. Errors are returned
// unchanged; twins prepared before a failure stay hidden.
runtime::Future<uint64_t> clear_tables(
    const database::Database& db, common::identity::Identity identity,
    std::vector<std::pair<ComponentPath, value::TableName>> tables,
    model::snapshot_imports::ImportRequestor requestor,
    model::deployment_audit_log::RequestMetadata request_metadata = {},
    std::shared_ptr<database::FunctionUsageTracker> usage = nullptr);

// The steps the import worker drives in a running server: the uploaded step and the in-progress
// step over `db` and the snapshot-import store.
std::shared_ptr<ImportSteps> make_import_steps(database::Database db, storage::StoragePtr storage,
                                               ImportServices services = {});

}  // namespace quorva::application::snapshot_import
