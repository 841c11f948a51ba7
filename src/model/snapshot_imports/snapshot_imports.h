#pragma once
// Snapshot imports: the `_snapshot_imports` table and the model through which import code finds
// and changes import records inside a transaction. The record and its stored forms are in
// types.h.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/document/parsed_document.h"
#include "common/runtime/runtime.h"
#include "database/system_query/system_table.h"
#include "model/snapshot_imports/types.h"
#include "value/document_id.h"
#include "value/table_name.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::model::snapshot_imports {

// `_snapshot_imports`: no own indexes. A document must read as a `SnapshotImport`.
struct SnapshotImportsTable {
  using Metadata = SnapshotImport;
  static value::TableName table_name();
  static std::vector<database::SystemIndex<SnapshotImportsTable>> indexes() { return {}; }
};

using ParsedSnapshotImport = common::document::ParsedDocument<SnapshotImport>;

// The imports of the global namespace, read and written through one transaction; the caller
// commits and retries.
class SnapshotImportModel {
 public:
  explicit SnapshotImportModel(database::Transaction& tx) : tx_(tx) {}

  // The import with that id, an owned copy; none for an id of another table or a deleted one.
  runtime::Future<std::optional<ParsedSnapshotImport>> get(value::DeveloperDocumentId id);
  // As `get`; none fails with NotFound "ImportNotFound", "import {id} not found".
  runtime::Future<ParsedSnapshotImport> must_get(value::DeveloperDocumentId id);
  // The oldest import whose state has the variant of `state` (its payload plays no part): a scan
  // of the table in creation order filtered on "state.state". A matching record that does not
  // read fails under "Failed to parse document id: {}".
  runtime::Future<std::optional<ParsedSnapshotImport>> import_in_state(ImportState state);
  // Sets the state to `change(current)` when the transition is allowed ("invalid import state
  // transition {} -> {}" otherwise, nothing written); patches only the "state" field.
  runtime::Future<void> update_state(value::DeveloperDocumentId id,
                                     std::function<ImportState(ImportState)> change);
  // `update_state` to `Failed(message)`.
  runtime::Future<void> fail_import(value::DeveloperDocumentId id, std::string error_message);
  // Replaces the record with its checkpoint list (an empty one when it had none) changed by
  // `change`; any state.
  runtime::Future<void> update_checkpoints(
      value::DeveloperDocumentId id,
      std::function<void(std::vector<ImportTableCheckpoint>&)> change);

 private:
  database::Transaction& tx_;
};

}  // namespace quorva::model::snapshot_imports
