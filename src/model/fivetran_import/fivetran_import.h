#pragma once
// The row operations of the streaming import connector (Fivetran) inside the caller's
// transaction: upsert, update and hard delete of one row found by its primary key, and the
// soft or hard deletion of the rows synced before a time when a table is truncated. Nothing is
// committed here; a failed operation has written nothing.
//
// A synced table carries two database indexes in the global namespace:
//   "_fivetran_by_primary_key"  [fivetran.deleted?, <primary-key fields>..., _creationTime]
//   "_fivetran_by_synced"       [fivetran.deleted, fivetran.synced, _creationTime] or
//                               [fivetran.synced, _creationTime]
// Where `fivetran.deleted` is indexed it is pinned to false, so soft-deleted rows are never
// found again.
#include <chrono>
#include <optional>
#include <string_view>

#include "common/document/resolved_document.h"
#include "common/runtime/runtime.h"
#include "database/patch.h"
#include "database/query/mod.h"
#include "fivetran_destination/api_types.h"
#include "value/table_name.h"
#include "value/value.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::model::fivetran_import {

using fivetran_destination::BatchWriteOperation;
using fivetran_destination::DeleteType;

class FivetranImportModel {
 public:
  explicit FivetranImportModel(database::Transaction& tx) : tx_(tx) {}

  // Parses `table_name`, finds the stored document with the row's primary key and applies the
  // operation: Upsert replaces it (or inserts the row), Update patches it with
  // `fivetran_patch_value` (NotFound "FivetranMissingUpdatedRow" without one), HardDelete
  // deletes it (nothing without one). BadRequest "MissingFivetranPrimaryKeyIndex" and
  // "MissingValueForFivetranPrimaryKeyIndex" before anything is written; two documents with the
  // key fail with "Received more than one value for query".
  runtime::Future<void> apply_operation(std::string_view table_name, BatchWriteOperation operation,
                                        value::QuorvaObject row);

  // The query over the stored document with the row's primary key (see `apply_operation`).
  database::query::ResolvedQuery primary_key_query(const value::TableName& table,
                                                   const value::QuorvaObject& row);

  // The query over the rows of `table` to truncate: every row not marked deleted whose
  // `fivetran.synced` is below `delete_before` (every such row without a bound). BadRequest
  // "MissingFivetranSyncedIndex", "WrongFieldsInFivetranSyncedIndex"; "Unexpected index type"
  // for a text or vector index of that name. With `after` (a cursor of an earlier such query),
  // the rows after that position.
  database::query::ResolvedQuery synced_query(
      const value::TableName& table,
      std::optional<std::chrono::system_clock::time_point> delete_before,
      std::optional<database::query::Cursor> after = std::nullopt);

  // Deletes the document, or replaces it with its value marked as soft-deleted.
  runtime::Future<void> truncate_document(const common::document::ResolvedDocument& document,
                                          DeleteType delete_type);

  // `synced_query`, then `truncate_document` for every document it yields; the number truncated.
  runtime::Future<uint64_t> truncate(
      const value::TableName& table,
      std::optional<std::chrono::system_clock::time_point> delete_before, DeleteType delete_type);

 private:
  database::Transaction& tx_;
};

// The patch of an update: the row's top-level fields, its "fivetran" object merged over the
// stored one's (the row's values winning) when both are objects. Removes nothing.
database::PatchValue fivetran_patch_value(const value::QuorvaObject& stored,
                                          const value::QuorvaObject& row);

// The object with "fivetran"."deleted" set to true ("fivetran" made an object when it is absent
// or holds anything else). Fails only on the object limits.
value::QuorvaObject mark_as_soft_deleted(value::QuorvaObject object);

// The bound of a delete-before time: whole milliseconds since the Unix epoch (rounded down).
double delete_before_bound_ms(std::chrono::system_clock::time_point t);

}  // namespace quorva::model::fivetran_import
