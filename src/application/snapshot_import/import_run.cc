// g++ 12 reports a false mismatched new/delete when a coroutine frame's allocation is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "application/snapshot_import/import_run.h"

#include <fmt/format.h>

#include "base/log/log.h"
#include "database/bootstrap_model/system_metadata.h"
#include "errors/error_chain.h"
#include "keybroker/operations.h"

namespace quorva::application::snapshot_import {
namespace {

using model::snapshot_imports::ImportState;
using model::snapshot_imports::SnapshotImport;
using model::snapshot_imports::SnapshotImportModel;
using model::snapshot_imports::SnapshotImportsTable;

std::optional<uint64_t> member_of(const common::identity::Identity& identity) {
  const auto* admin = std::get_if<common::identity::Identity::InstanceAdmin>(&identity.variant());
  if (admin == nullptr) return std::nullopt;
  const auto* member =
      std::get_if<common::identity::AdminIdentityPrincipal::Member>(&admin->admin.principal.who);
  if (member == nullptr) return std::nullopt;
  return member->id.value;
}

runtime::Future<value::DeveloperDocumentId> insert_import(database::Transaction& tx,
                                                          SnapshotImport record) {
  value::QuorvaObject object = record.to_object();
  value::ResolvedDocumentId id =
      co_await database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
          .insert(SnapshotImportsTable::table_name(), std::move(object));
  co_return id.developer_id;
}

runtime::Future<bool> confirm_import(database::Transaction& tx, value::DeveloperDocumentId id) {
  SnapshotImportModel model(tx);
  ParsedSnapshotImport row = co_await model.must_get(id);
  if (std::holds_alternative<ImportState::WaitingForConfirmation>(row.value().state.v)) {
    std::function<ImportState(ImportState)> change = [](ImportState) {
      return ImportState{ImportState::InProgress{"Importing", {}}};
    };
    co_await model.update_state(id, change);
  }
  co_return true;
}

}  // namespace

runtime::Future<value::DeveloperDocumentId> start_stored_import(
    const database::Database& db, common::identity::Identity identity,
    model::snapshot_imports::ImportFormat format, model::snapshot_imports::ImportMode mode,
    common::components::ComponentPath component_path,
    common::types::FullyQualifiedObjectKey fq_object_key,
    model::snapshot_imports::ImportRequestor requestor) {
  keybroker::require_operation(identity, keybroker::DeploymentOp::ImportBackups);
  SnapshotImport record{ImportState{ImportState::Uploaded{}},
                        std::move(format),
                        mode,
                        std::move(component_path),
                        std::move(fq_object_key),
                        member_of(identity),
                        std::nullopt,
                        std::move(requestor)};
  auto body = [record](database::Transaction& tx) { return insert_import(tx, record); };
  auto result = co_await execute_with_overloaded_retries(
      db, std::move(identity), database::WriteSource::system("snapshot_import_store_uploaded"),
      body);
  co_return result.value;
}

runtime::Future<void> perform_import(const database::Database& db,
                                     common::identity::Identity identity,
                                     value::DeveloperDocumentId id) {
  keybroker::require_operation(identity, keybroker::DeploymentOp::ImportBackups);
  auto body = [id](database::Transaction& tx) { return confirm_import(tx, id); };
  (void)co_await execute_with_overloaded_retries(
      db, std::move(identity), database::WriteSource::system("snapshot_import_perform"), body);
}

runtime::Future<void> cancel_import(database::Transaction& tx, value::DeveloperDocumentId id) {
  SnapshotImportModel model(tx);
  ParsedSnapshotImport row = co_await model.must_get(id);
  const auto& v = row.value().state.v;
  if (std::holds_alternative<ImportState::Completed>(v)) {
    throw errors::Error(errors::ErrorMetadata::bad_request(
        "CannotCancelImport", "Cannot cancel an import that has completed"));
  }
  if (std::holds_alternative<ImportState::Failed>(v)) {
    throw errors::Error(errors::ErrorMetadata::bad_request(
        "CannotCancelImport", "Cannot cancel an import that has failed"));
  }
  co_await model.fail_import(id, "Import canceled");
}

runtime::Future<ParsedSnapshotImport> wait_for_import_worker(const database::Database& db,
                                                             common::identity::Identity identity,
                                                             value::DeveloperDocumentId id) {
  for (;;) {
    database::Transaction tx = co_await db.begin(identity);
    std::optional<ParsedSnapshotImport> row = co_await SnapshotImportModel(tx).get(id);
    if (!row) {
      throw errors::Error(errors::ErrorMetadata::not_found(
          "ImportNotFound", fmt::format("import {} not found", id.encode())));
    }
    const auto& v = row->value().state.v;
    if (!std::holds_alternative<ImportState::Uploaded>(v) &&
        !std::holds_alternative<ImportState::InProgress>(v)) {
      co_return std::move(*row);
    }
    (void)co_await db.subscribe_and_wait_for_invalidation(std::move(tx).into_token());
  }
}

runtime::Future<void> remove_import_upload(storage::StoragePtr storage,
                                           const model::snapshot_imports::SnapshotImport& record) {
  using model::snapshot_imports::ImportRequestor;
  if (!storage || !std::holds_alternative<ImportRequestor::SnapshotImport>(record.requestor.v)) {
    co_return;
  }
  std::optional<errors::Error> failure;
  try {
    // The store's own inverse of `fully_qualified_key`: it refuses a key of another store.
    storage::ObjectKey key =
        std::holds_alternative<storage::ObjectKey>(record.object_key)
            ? std::get<storage::ObjectKey>(record.object_key)
            : storage->test_only_decompose_fully_qualified_key(
                  std::get<storage::FullyQualifiedObjectKey>(record.object_key));
    // The cancel route and the worker may both get here: the second finds nothing to remove.
    if (co_await storage->get_object_attributes(key)) co_await storage->delete_object(key);
  } catch (const errors::Error& e) {
    failure = e;
  }
  if (failure) {
    log::warn("application::snapshot_import", "Could not remove an ended import's upload: {}",
              failure->chain());
  }
}

}  // namespace quorva::application::snapshot_import
