#pragma once
// Snapshot exports: the `_exports` table and the model that finds exports inside a transaction.
// The record and its stored document are in types.h.
#include <optional>
#include <string>
#include <vector>

#include "common/document/parsed_document.h"
#include "common/runtime/runtime.h"
#include "database/system_query/system_table.h"
#include "model/exports/types.h"
#include "sync_types/timestamp.h"
#include "value/document_id.h"
#include "value/field_name.h"
#include "value/table_name.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::model::exports {

struct ExportsTable;

const value::FieldPath& EXPORTS_STATE_FIELD();
const value::FieldPath& EXPORTS_TS_FIELD();
const value::FieldPath& EXPORTS_REQUESTOR_FIELD();
const value::FieldPath& EXPORTS_EXPIRATION_TS_FIELD();
const database::SystemIndex<ExportsTable>& EXPORTS_BY_STATE_AND_TS_INDEX();
const database::SystemIndex<ExportsTable>& EXPORTS_BY_REQUESTOR();

// `_exports`: `by_state_and_ts` [state, start_ts]; `by_requestor` [requestor, _creationTime].
// A document must read as an `Export`.
struct ExportsTable {
  using Metadata = Export;
  static value::TableName table_name();
  static std::vector<database::SystemIndex<ExportsTable>> indexes();
};

using ParsedExport = common::document::ParsedDocument<Export>;

// The exports of the global namespace, read through one transaction (its own writes included);
// every read enters the transaction's read set.
class ExportsModel {
 public:
  explicit ExportsModel(database::Transaction& tx) : tx_(tx) {}

  // The export whose stored state is `state` ("requested", "in_progress", ...), none when there
  // is none; two fail with "expected at most 1 document from index _exports.by_state_and_ts,
  // got 2". Reads at most two documents.
  runtime::Future<std::optional<ParsedExport>> export_in_state(std::string state);
  // The completed export whose snapshot (`start_ts`) is `start_ts`, through `by_state_and_ts`;
  // two fail as `export_in_state` does.
  runtime::Future<std::optional<ParsedExport>> completed_at(int64_t start_ts);
  // The export with that id; none for a deleted export or an id of another table.
  runtime::Future<std::optional<ParsedExport>> get(value::DeveloperDocumentId id);
  // Every export in `by_id` order, each an owned copy.
  runtime::Future<std::vector<ParsedExport>> list();

  // Deletes, in the transaction, the exports that ended before `cutoff`: completed ones whose
  // `expiration_ts` is below it, failed ones whose `failed_ts` is, canceled ones whose
  // `canceled_ts` is; requested and in-progress exports are kept. Returns the archive key of
  // each deleted completed export, in `by_id` order.
  runtime::Future<std::vector<std::string>> cleanup_expired(sync_types::Timestamp cutoff);

  // The completed exports of the requestor "cloudBackup" whose expiration lies after the
  // transaction's begin timestamp, read through `by_requestor`, in its order.
  runtime::Future<std::vector<ParsedExport>> list_unexpired_cloud_backups();

 private:
  database::Transaction& tx_;
};

}  // namespace quorva::model::exports
