#include "errors/error_chain.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <fmt/format.h>

#include "common/tracing/span.h"
#include "database/bootstrap_model/schema.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/bootstrap_model/table.h"
#include "database/transaction.h"

namespace quorva::database::bootstrap_model {

using common::document::CreationTime;
using common::document::PendingDocument;
using common::document::ResolvedDocument;

errors::ErrorMetadata unauthorized_error(std::string_view operation) {
  return errors::ErrorMetadata::forbidden("SystemIdentityRequired",
                                          fmt::format("Operation {} not permitted", operation));
}

bool is_system_or_admin(const Transaction& tx) {
  const auto& v = tx.identity().variant();
  return std::holds_alternative<common::identity::Identity::System>(v) ||
         std::holds_alternative<common::identity::Identity::InstanceAdmin>(v);
}

namespace {

void check_system_name(const value::TableName& table) {
  if (!table.is_system()) throw errors::Error("Condition failed: `table.is_system()`");
}

void check_identity(const Transaction& tx) {
  if (!is_system_or_admin(tx)) throw errors::into_error(unauthorized_error("insert_metadata"));
}

}  // namespace

value::TabletIdAndTableNumber SystemMetadataModel::lookup_table_id(const value::TableName& table) {
  try {
    return tx_.table_mapping().namespace_view(ns_).id(table);
  } catch (errors::Error& e) {
    throw std::move(e).context(fmt::format("Failed to find system table {}", table.to_string()));
  }
}

runtime::Future<value::ResolvedDocumentId> SystemMetadataModel::insert(value::TableName table,
                                                                       value::QuorvaObject value) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "database::bootstrap_model::system_metadata::SystemMetadataModel::insert");
  check_system_name(table);
  check_identity(tx_);
  value::TabletIdAndTableNumber table_id = lookup_table_id(table);
  value::ResolvedDocumentId id{
      table_id.tablet_id,
      value::DeveloperDocumentId(table_id.table_number, tx_.id_generator().generate_internal())};
  CreationTime creation_time = tx_.take_next_creation_time();
  PendingDocument document = PendingDocument::make(
      id, creation_time, value::PendingValue(value::QuorvaValue(std::move(value))));
  co_return co_await tx_.insert_pending_document(std::move(document));
}

runtime::Future<value::ResolvedDocumentId> SystemMetadataModel::insert_with_internal_id(
    value::TableName table, value::InternalId internal_id, value::QuorvaObject value) {
  check_system_name(table);
  check_identity(tx_);
  value::TabletIdAndTableNumber table_id = lookup_table_id(table);
  value::ResolvedDocumentId id{table_id.tablet_id,
                               value::DeveloperDocumentId(table_id.table_number, internal_id)};
  CreationTime creation_time = tx_.take_next_creation_time();
  PendingDocument pending = PendingDocument::make(
      id, creation_time, value::PendingValue(value::QuorvaValue(std::move(value))));
  const value::TableNamespace tablet_ns = tx_.table_mapping().tablet_namespace(id.tablet_id);
  {
    common::document::DocumentRef checked = pending.to_document_with_max_commit_ts();
    co_await SchemaModel(tx_, tablet_ns).enforce(*checked);
  }
  tx_.apply_validated_write(id, std::nullopt, std::move(pending));
  co_return id;
}

runtime::Future<value::ResolvedDocumentId> SystemMetadataModel::insert_metadata(
    value::TableName table, value::QuorvaObject value) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "database::bootstrap_model::system_metadata::SystemMetadataModel::insert_metadata");
  co_return co_await insert_metadata_pending(
      std::move(table), value::PendingValue(value::QuorvaValue(std::move(value))));
}

runtime::Future<value::ResolvedDocumentId> SystemMetadataModel::insert_metadata_pending(
    value::TableName table, value::PendingValue value) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "database::bootstrap_model::system_metadata::SystemMetadataModel::insert_metadata_pending");
  co_await TableModel(tx_).insert_table_metadata(ns_, table);
  value::TabletIdAndTableNumber table_id = tx_.table_mapping().namespace_view(ns_).id(table);
  value::ResolvedDocumentId id = tx_.id_generator().generate_resolved(table_id);
  CreationTime creation_time = tx_.take_next_creation_time();
  PendingDocument document = PendingDocument::make(id, creation_time, std::move(value));
  co_return co_await tx_.insert_pending_document(std::move(document));
}

void SystemMetadataModel::check_system_tablet(const value::ResolvedDocumentId& id) {
  if (!tx_.table_mapping().is_system_tablet(id.tablet_id)) {
    throw errors::Error(
        "Condition failed: `self.tx.table_mapping().is_system_tablet(id.tablet_id)`");
  }
}

runtime::Future<ResolvedDocument> SystemMetadataModel::replace(value::ResolvedDocumentId id,
                                                               value::QuorvaObject value) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "database::bootstrap_model::system_metadata::SystemMetadataModel::replace");
  check_system_tablet(id);
  PendingDocument document = co_await tx_.replace_inner(id, std::move(value));
  co_return std::move(document).into_resolved();
}

runtime::Future<PendingDocument> SystemMetadataModel::patch(value::ResolvedDocumentId id,
                                                            PatchValue patch) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "database::bootstrap_model::system_metadata::SystemMetadataModel::patch");
  check_system_tablet(id);
  co_return co_await tx_.patch_inner(id, std::move(patch));
}

runtime::Future<ResolvedDocument> SystemMetadataModel::delete_document(
    value::ResolvedDocumentId id) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "database::bootstrap_model::system_metadata::SystemMetadataModel::delete");
  check_system_tablet(id);
  co_return co_await tx_.delete_inner(id);
}

}  // namespace quorva::database::bootstrap_model
