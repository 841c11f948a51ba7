// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <optional>
#include <utility>

#include "application/application.h"
#include "application/snapshot_import/import_run.h"
#include "keybroker/operations.h"
#include "storage/buffered_upload.h"

namespace quorva::application {

runtime::Future<common::types::FullyQualifiedObjectKey> Application::upload_snapshot_import(
    storage::ByteStreamPtr body) const {
  const storage::StoragePtr& store = application_storage_.snapshot_imports;
  storage::BufferedUpload upload = co_await store->start_upload();
  std::optional<errors::Error> failed;
  try {
    co_await upload.try_write_parallel(*body);
  } catch (const errors::Error& e) {
    failed = e;
  }
  if (failed) {
    try {
      co_await upload.abort();
    } catch (const errors::Error&) {
      // The write's failure is the one answered.
    }
    throw std::move(*failed);
  }
  const storage::ObjectKey key = co_await upload.complete();
  co_return store->fully_qualified_key(key);
}

runtime::Future<storage::ClientDrivenUploadPartToken>
Application::upload_part_for_snapshot_import(Identity identity,
                                             storage::ClientDrivenUploadToken token,
                                             uint16_t part_number, storage::Bytes part) const {
  keybroker::require_operation(identity, keybroker::DeploymentOp::ImportBackups);
  co_return co_await application_storage_.snapshot_imports->upload_part(token, part_number,
                                                                        std::move(part));
}

runtime::Future<value::DeveloperDocumentId> Application::import_finish_upload(
    Identity identity, model::snapshot_imports::ImportFormat format,
    model::snapshot_imports::ImportMode mode, common::components::ComponentPath component_path,
    storage::ClientDrivenUploadToken token,
    std::vector<storage::ClientDrivenUploadPartToken> part_tokens) const {
  keybroker::require_operation(identity, keybroker::DeploymentOp::ImportBackups);
  const storage::StoragePtr& store = application_storage_.snapshot_imports;
  const storage::ObjectKey key =
      co_await store->finish_client_driven_upload(token, std::move(part_tokens));
  common::types::FullyQualifiedObjectKey fq_key = store->fully_qualified_key(key);
  model::snapshot_imports::ImportRequestor requestor;
  requestor.v = model::snapshot_imports::ImportRequestor::SnapshotImport{};
  co_return co_await snapshot_import::start_stored_import(
      database_, std::move(identity), std::move(format), mode, std::move(component_path),
      std::move(fq_key), std::move(requestor));
}

}  // namespace quorva::application
