#include "application/schema_worker/progress.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <cmath>

#include "base/log/log.h"
#include "database/bootstrap_model/schema_validation_progress.h"

namespace quorva::application::schema_worker {

namespace {
constexpr std::string_view kTarget = "application::schema_worker";
constexpr uint64_t kMaxThreshold = 500;
}  // namespace

std::optional<uint64_t> total_of_tables(const database::Snapshot& snapshot,
                                        const value::TableNamespace& ns,
                                        const std::set<value::TableName>& tables) {
  if (!snapshot.table_summaries.has_value()) return std::nullopt;
  uint64_t total = 0;
  for (const value::TableName& table : tables) {
    std::optional<uint64_t> n = snapshot.table_count(ns, table);
    if (!n.has_value()) {
      throw errors::Error("Failed to retrieve table count when table counts were present");
    }
    total += *n;
  }
  return total;
}

uint64_t SchemaValidationProgressTracker::update_threshold(std::optional<uint64_t> total) {
  if (!total.has_value()) return kMaxThreshold;
  const uint64_t twentieth = static_cast<uint64_t>(std::ceil(static_cast<double>(*total) * 0.05));
  return std::clamp<uint64_t>(twentieth, 1, kMaxThreshold);
}

runtime::Future<SchemaValidationProgressTracker> SchemaValidationProgressTracker::create(
    database::Database database, value::TableNamespace ns, value::ResolvedDocumentId schema_id,
    std::set<value::TableName> tables, std::optional<uint64_t> total) {
  database::Transaction tx = co_await database.begin_system();
  co_await database::bootstrap_model::SchemaValidationProgressModel(tx, ns)
      .initialize_schema_validation_progress(schema_id, total);
  const char* source = "schema_validation_tracker_initialized";
  co_await database.commit_with_write_source(std::move(tx), source);
  SchemaValidationProgressTracker tracker(std::move(database), std::move(ns), std::move(schema_id),
                                          std::move(tables), update_threshold(total));
  co_return tracker;
}

runtime::Future<std::optional<uint64_t>> SchemaValidationProgressTracker::total_docs_at_ts(
    common::types::RepeatableTimestamp ts) {
  const database::DatabaseSnapshot snapshot = database_.snapshot(ts);
  co_return total_of_tables(snapshot.snapshot(), ns_, tables_);
}

runtime::Future<void> SchemaValidationProgressTracker::write(const char* write_source) {
  database::Transaction tx = co_await database_.begin_system();
  std::optional<uint64_t> total = co_await total_docs_at_ts(tx.begin_timestamp());
  co_await database::bootstrap_model::SchemaValidationProgressModel(tx, ns_)
      .update_schema_validation_progress(schema_id_, docs_validated_, total);
  co_await database_.commit_with_write_source(std::move(tx), write_source);
  docs_validated_ = 0;
}

runtime::Future<void> SchemaValidationProgressTracker::record_document_validated() {
  ++docs_validated_;
  if (docs_validated_ % threshold_ != 0) co_return;
  log::debug(kTarget, "Updating schema validation progress with docs_validated: {}, update threshold: {}",
             docs_validated_, threshold_);
  co_await write("schema_validation_progress_updated");
}

runtime::Future<void> SchemaValidationProgressTracker::record_validation_finished() {
  log::debug(kTarget, "Finalizing schema validation progress with docs_validated: {}",
             docs_validated_);
  co_await write("schema_validation_progress_finished");
}

}  // namespace quorva::application::schema_worker
