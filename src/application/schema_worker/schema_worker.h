#pragma once
// The schema validation worker ("schema_worker"): decides whether a newly pushed schema fits the
// documents already stored.
//
// Each pass finds every pending schema (at most one per namespace with a `_schemas` table),
// works out per table whether the new validator could refuse a stored document (tables whose
// enforced validator or inferred shape already fits are skipped), reads every document of the
// remaining tables at the pass's snapshot, and marks the schema Validated, or Failed at the first
// document that does not match ("Document with ID \"{}\" in table \"{}\" does not match the
// schema: {}"). After each pass it waits until a commit invalidates what the pass read (schema
// records, table mapping, index metadata); it never polls. A failed pass is reported ("SchemaWorker
// died") and retried after a back-off of 10 ms up to 5 s.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "common/schema_shapes/revalidation.h"
#include "database/database.h"
#include "database/table_summary/table_summary.h"
#include "metrics/timer.h"

namespace quorva::application::schema_worker {

// The shape provider of `table_validation_outcomes` for one namespace: no shape for any table
// without published shapes; the empty shape (nothing to read) for a table the mapping lacks, with
// or without shapes; else the table's shape, failing with "table {} (tablet {}) is in the table
// mapping at ts {} but has no shape in the table shapes at ts {}" when the shapes do not list it.
common::schema_shapes::TableShapeProvider table_shape_provider(
    database::table_summary::TableShapesPtr shapes, value::NamespacedTableMapping mapping,
    sync_types::Timestamp pass_ts);

struct PendingSchemaValidation {
  value::TableNamespace ns;
  value::ResolvedDocumentId schema_id;
  database::DatabaseSchemaPtr schema;
  database::DatabaseSchemaPtr active_schema;
  std::shared_ptr<quorva::metrics::StatusTimer> timer;
  value::NamespacedTableMapping table_mapping;
  common::virtual_system_mapping::VirtualSystemMapping virtual_system_mapping;
  common::types::RepeatableTimestamp snapshot_ts;
  std::map<value::TabletId, common::types::IndexId> by_id_indexes;
};

struct PassResult {
  std::map<value::TableNamespace, std::set<value::TableName>> walked;
  database::Token token;
};

class SchemaWorker {
 public:
  SchemaWorker(runtime::RuntimePtr runtime, database::Database database)
      : runtime_(std::move(runtime)), database_(std::move(database)) {}

  // The task body; loops for ever.
  runtime::Future<void> start();
  // One pass.
  runtime::Future<PassResult> run();
  runtime::Future<void> validate_tables(PendingSchemaValidation validation,
                                        std::set<value::TableName> tables,
                                        std::optional<uint64_t> total);

 private:
  runtime::Future<std::vector<PendingSchemaValidation>> pending_schema_validations(
      database::Transaction& tx);
  runtime::Future<void> mark_failed(PendingSchemaValidation& validation,
                                    common::schemas::SchemaValidationError error);
  runtime::Future<void> mark_validated(PendingSchemaValidation& validation);

  runtime::RuntimePtr runtime_;
  database::Database database_;
};

}  // namespace quorva::application::schema_worker
