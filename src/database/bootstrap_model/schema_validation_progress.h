#pragma once
// The rows of `_schema_validation_progress`: how far the check of a pending schema against the
// documents already stored has got. At most one row per schema, found through `by_schema_id` by
// the public id text of the schema's `_schemas` record; finding two fails every operation with
// "expected at most 1 document from index {}, got {}".
//
// The schema validation worker creates (or resets) the row when it starts, adds counts as it goes;
// the schema model deletes the row once the schema is failed, overwritten or made active. Updates
// that come after the row is gone are dropped silently. A namespace without the progress table
// has no rows: lookups find none, updates and deletions do nothing.
#include <cstdint>
#include <optional>

#include "common/document/parsed_document.h"
#include "common/runtime/runtime.h"
#include "database/bootstrap_model/types.h"
#include "value/document_id.h"
#include "value/table_mapping.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::database::bootstrap_model {

class SchemaValidationProgressModel {
 public:
  SchemaValidationProgressModel(Transaction& tx, value::TableNamespace ns)
      : tx_(tx), ns_(std::move(ns)) {}

  // The schema's row, or none.
  runtime::Future<
      std::optional<std::shared_ptr<const common::document::ParsedDocument<
          SchemaValidationProgressMetadata>>>>
  existing_schema_validation_progress(value::ResolvedDocumentId schema_id);

  // Sets the row to 0 validated and `total_docs` (also when none), creating it when missing.
  runtime::Future<void> initialize_schema_validation_progress(value::ResolvedDocumentId schema_id,
                                                              std::optional<uint64_t> total_docs);

  // Adds `num_docs_validated`; a total already recorded stays, otherwise `total_docs` is taken.
  // Without a row nothing is written.
  runtime::Future<void> update_schema_validation_progress(value::ResolvedDocumentId schema_id,
                                                          uint64_t num_docs_validated,
                                                          std::optional<uint64_t> total_docs);

  // Deletes the schema's row if there is one.
  runtime::Future<void> delete_schema_validation_progress(value::ResolvedDocumentId schema_id);

 private:
  bool has_table();

  Transaction& tx_;
  value::TableNamespace ns_;
};

}  // namespace quorva::database::bootstrap_model
