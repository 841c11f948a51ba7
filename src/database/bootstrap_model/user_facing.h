#pragma once
// The developer's view of the database: documents named by public ids (`DeveloperDocumentId`),
// tables named within one namespace, virtual tables served from the system tables behind them.
//
// `UserFacingModel` is made for one call over a transaction (used exclusively while it lives) and
// a namespace:
// - writes (`insert`, `replace`, `patch`, `delete_document`) first require the namespace's
//   component to be mounted; `insert` refuses virtual tables (BadRequest "ReadOnlyTable") and
//   system names (BadRequest "InvalidTableName") and creates a missing user table; replace, patch
//   and delete of a system table's document need the system or an instance-admin identity
//   (Forbidden "SystemIdentityRequired");
// - `get_with_ts` reads one document by public id (none for an unknown table number); the system
//   table behind a virtual table answers in the virtual table's form;
// - `record_read_document` counts a document a query returns against the read limits and usage.
//
// `start_index_range` and `index_range_batch` turn the page requests of a batch of queries into
// one batched read of the transaction's index view (at most 1024 rows per page).
#include <map>
#include <optional>

#include "common/document/packed_document.h"
#include "common/document/pending_document.h"
#include "common/document/resolved_document.h"
#include "common/runtime/runtime.h"
#include "database/patch.h"
#include "database/query/stream.h"
#include "database/transaction_index.h"
#include "indexing/cache/index_reader.h"
#include "value/id_v6.h"
#include "value/table_mapping.h"
#include "value/table_name.h"
#include "value/value.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::database::bootstrap_model {

using query::BatchKey;
using query::ClientVersionOpt;
using query::DeveloperDocument;
using query::DocumentAndTs;
using query::IndexRangeRequest;

// Rows a page request reads at most, whatever it asks for.
inline constexpr uint64_t kMaxIndexRangePageRows = 1024;

// The range read for one page request; none when there is nothing to read (an empty interval or a
// `Missing` index). A `Physical` tablet unknown to the mapping is an error.
std::optional<indexing::RangeRequest> start_index_range(Transaction& tx,
                                                        const IndexRangeRequest& request);

// Reads every request of the batch with one batched read of the transaction's index view. Never
// fails as a whole: exactly one answer (a page or that request's error) per key.
runtime::Future<std::map<BatchKey, IndexRangeResult>> index_range_batch(
    Transaction& tx, std::map<BatchKey, IndexRangeRequest> requests);

class UserFacingModel {
 public:
  UserFacingModel(Transaction& tx, value::TableNamespace ns) : tx_(tx), ns_(std::move(ns)) {}

  // One document by public id with its write timestamp; none when the namespace has no table of
  // the id's number or there is no such document.
  runtime::Future<std::optional<DocumentAndTs>> get_with_ts(value::DeveloperDocumentId id,
                                                            ClientVersionOpt version);

  runtime::Future<value::DeveloperDocumentId> insert(value::TableName table,
                                                     value::QuorvaObject value);
  runtime::Future<common::document::PendingDocument> replace(value::DeveloperDocumentId id,
                                                             value::QuorvaObject value);
  runtime::Future<common::document::PendingDocument> patch(value::DeveloperDocumentId id,
                                                           PatchValue patch);
  runtime::Future<DeveloperDocument> delete_document(value::DeveloperDocumentId id);

  // Counts one returned document against the read limits and its egress in the usage of the
  // namespace's component (a missing component is an error).
  void record_read_document(const common::document::PackedDocument& document,
                            const value::TableName& table_name);

  // Succeeds for the root namespace without reading; otherwise the component must exist
  // ("Component not found for id: {}") and be mounted (BadRequest "UnmountedComponent").
  runtime::Future<void> require_active_component();

 private:
  // The tablet of the id's table number in the namespace ("cannot find table with id {}").
  value::ResolvedDocumentId resolve(const value::DeveloperDocumentId& id);
  // The Forbidden check of replace/patch/delete on system tables.
  void check_system_write(const value::DeveloperDocumentId& id, std::string_view operation);

  Transaction& tx_;
  value::TableNamespace ns_;
};

class VirtualTable {
 public:
  explicit VirtualTable(Transaction& tx) : tx_(tx) {}

  // The document of a system table in its virtual table's form. BadRequest "InvalidClientVersion"
  // without a version; "System document cannot be converted to a virtual document" for a table
  // without a converter; the converter's own errors.
  runtime::Future<DeveloperDocument> system_to_virtual_doc(common::document::ResolvedDocument doc,
                                                           ClientVersionOpt version);

  // The virtual document of a system table's id with the system document's write timestamp;
  // none when there is no such document.
  runtime::Future<std::optional<DocumentAndTs>> get(value::TableNamespace ns,
                                                    value::DeveloperDocumentId id,
                                                    ClientVersionOpt version);

 private:
  Transaction& tx_;
};

}  // namespace quorva::database::bootstrap_model
