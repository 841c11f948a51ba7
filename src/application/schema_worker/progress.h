#pragma once
// The progress row of one schema validation walk (`_schema_validation_progress`): documents
// validated so far and the documents of the walked tables when their counts are known, written in
// batches of the update threshold (5% of the known total, between 1 and 500; 500 without a
// total), each batch its own commit.
#include <cstdint>
#include <optional>
#include <set>

#include "database/database.h"
#include "value/document_id.h"
#include "value/table_name.h"

namespace quorva::application::schema_worker {

class SchemaValidationProgressTracker {
 public:
  // Writes the row afresh (0 validated, the known total) in a commit of its own
  // ("schema_validation_tracker_initialized").
  static runtime::Future<SchemaValidationProgressTracker> create(
      database::Database database, value::TableNamespace ns, value::ResolvedDocumentId schema_id,
      std::set<value::TableName> tables, std::optional<uint64_t> total);

  // Counts one document; every update threshold of them is written
  // ("schema_validation_progress_updated").
  runtime::Future<void> record_document_validated();
  // Writes what was counted since the last write ("schema_validation_progress_finished").
  runtime::Future<void> record_validation_finished();

  // The documents of the tracker's tables at `ts`, none while table counts are unknown.
  runtime::Future<std::optional<uint64_t>> total_docs_at_ts(common::types::RepeatableTimestamp ts);

  static uint64_t update_threshold(std::optional<uint64_t> total);
  uint64_t threshold() const { return threshold_; }

 private:
  SchemaValidationProgressTracker(database::Database database, value::TableNamespace ns,
                                  value::ResolvedDocumentId schema_id,
                                  std::set<value::TableName> tables, uint64_t threshold)
      : database_(std::move(database)),
        ns_(std::move(ns)),
        schema_id_(std::move(schema_id)),
        tables_(std::move(tables)),
        threshold_(threshold) {}
  runtime::Future<void> write(const char* write_source);

  database::Database database_;
  value::TableNamespace ns_;
  value::ResolvedDocumentId schema_id_;
  std::set<value::TableName> tables_;
  uint64_t threshold_;
  uint64_t docs_validated_ = 0;
};

// The sum of the table counts of `tables` in `ns` at the snapshot: none without table counts;
// "Failed to retrieve table count when table counts were present" for a table without one.
std::optional<uint64_t> total_of_tables(const database::Snapshot& snapshot,
                                        const value::TableNamespace& ns,
                                        const std::set<value::TableName>& tables);

}  // namespace quorva::application::schema_worker
