#pragma once
// The write path for documents of system tables inside a transaction.
//
// A `SystemMetadataModel` is made for one operation from the transaction (used exclusively while
// it lives) and the namespace in which table names are resolved. Inserts by name take the
// transaction's next id and creation time and hand the document to the transaction, which checks
// the schema and stages it:
// - `insert` (and `insert_with_internal_id`): system table names only ("Condition failed:
//   `table.is_system()`"), system or instance-admin identity only (Forbidden
//   "SystemIdentityRequired", "Operation insert_metadata not permitted"), the table must exist
//   (the mapping's error under "Failed to find system table {}");
// - `insert_metadata`: no guard; a user table the namespace lacks is created first, a missing
//   system table fails with the mapping's "cannot find table" error.
// `replace`, `patch` and `delete_document` act on the id's own table, which must be a system
// table ("Condition failed: `self.tx.table_mapping().is_system_tablet(id.tablet_id)`"); a
// missing document fails with BadRequest "NonexistentDocument".
//
// Nothing is undone when a later step fails: the caller decides whether to commit.
#include "common/document/pending_document.h"
#include "common/document/resolved_document.h"
#include "common/runtime/runtime.h"
#include "database/patch.h"
#include "errors/error_metadata.h"
#include "value/document_id.h"
#include "value/pending_value.h"
#include "value/table_mapping.h"
#include "value/table_name.h"
#include "value/value.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::database::bootstrap_model {

// Forbidden "SystemIdentityRequired": "Operation {} not permitted".
errors::ErrorMetadata unauthorized_error(std::string_view operation);
// Whether the transaction acts for the system or an instance admin.
bool is_system_or_admin(const Transaction& tx);

class SystemMetadataModel {
 public:
  SystemMetadataModel(Transaction& tx, value::TableNamespace ns) : tx_(tx), ns_(std::move(ns)) {}

  // The tablet and number of `table` in the model's namespace (records the table-mapping
  // dependency).
  value::TabletIdAndTableNumber lookup_table_id(const value::TableName& table);

  runtime::Future<value::ResolvedDocumentId> insert(value::TableName table,
                                                    value::QuorvaObject value);
  runtime::Future<value::ResolvedDocumentId> insert_with_internal_id(value::TableName table,
                                                                     value::InternalId internal_id,
                                                                     value::QuorvaObject value);
  runtime::Future<value::ResolvedDocumentId> insert_metadata(value::TableName table,
                                                             value::QuorvaObject value);
  runtime::Future<value::ResolvedDocumentId> insert_metadata_pending(value::TableName table,
                                                                     value::PendingValue value);
  runtime::Future<common::document::ResolvedDocument> replace(value::ResolvedDocumentId id,
                                                              value::QuorvaObject value);
  runtime::Future<common::document::PendingDocument> patch(value::ResolvedDocumentId id,
                                                           PatchValue patch);
  runtime::Future<common::document::ResolvedDocument> delete_document(value::ResolvedDocumentId id);

 private:
  void check_system_tablet(const value::ResolvedDocumentId& id);

  Transaction& tx_;
  value::TableNamespace ns_;
};

}  // namespace quorva::database::bootstrap_model
