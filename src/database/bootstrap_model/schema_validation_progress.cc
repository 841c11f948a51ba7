#include "database/bootstrap_model/schema_validation_progress.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "database/bootstrap_model/defaults.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/system_query/system_query.h"
#include "database/transaction.h"

namespace quorva::database::bootstrap_model {

bool SchemaValidationProgressModel::has_table() {
  return tx_.table_mapping().namespace_view(ns_).name_exists(
      SchemaValidationProgressTable::table_name());
}

runtime::Future<std::optional<
    std::shared_ptr<const common::document::ParsedDocument<SchemaValidationProgressMetadata>>>>
SchemaValidationProgressModel::existing_schema_validation_progress(
    value::ResolvedDocumentId schema_id) {
  if (!has_table()) co_return std::nullopt;
  std::optional<SystemRecordPtr<SchemaValidationProgressTable>> row =
      co_await query_system(tx_, ns_, SCHEMA_VALIDATION_PROGRESS_BY_SCHEMA_ID())
          .eq_str(schema_id.developer_id.encode())
          .unique();
  co_return row;
}

runtime::Future<void> SchemaValidationProgressModel::initialize_schema_validation_progress(
    value::ResolvedDocumentId schema_id, std::optional<uint64_t> total_docs) {
  auto existing = co_await existing_schema_validation_progress(schema_id);
  SchemaValidationProgressMetadata row{schema_id.developer_id, 0, total_docs};
  SystemMetadataModel model(tx_, ns_);
  if (existing) {
    (void)co_await model.replace((*existing)->id(), row.to_object());
  } else {
    (void)co_await model.insert(SchemaValidationProgressTable::table_name(), row.to_object());
  }
}

runtime::Future<void> SchemaValidationProgressModel::update_schema_validation_progress(
    value::ResolvedDocumentId schema_id, uint64_t num_docs_validated,
    std::optional<uint64_t> total_docs) {
  auto existing = co_await existing_schema_validation_progress(schema_id);
  if (!existing) co_return;
  const SchemaValidationProgressMetadata& old = ***existing;
  SchemaValidationProgressMetadata row{schema_id.developer_id,
                                       old.num_docs_validated + num_docs_validated,
                                       old.total_docs ? old.total_docs : total_docs};
  (void)co_await SystemMetadataModel(tx_, ns_).replace((*existing)->id(), row.to_object());
}

runtime::Future<void> SchemaValidationProgressModel::delete_schema_validation_progress(
    value::ResolvedDocumentId schema_id) {
  auto existing = co_await existing_schema_validation_progress(schema_id);
  if (!existing) co_return;
  (void)co_await SystemMetadataModel(tx_, ns_).delete_document((*existing)->id());
}

}  // namespace quorva::database::bootstrap_model
