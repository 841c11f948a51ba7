#include "isolate/environment/udf/storage_syscalls.h"

// g++ 12 misreads the coroutine frames' own operator delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "common/identity/identity.h"
#include "common/tracing/span.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/transaction.h"
#include "errors/error_chain.h"
#include "isolate/environment/helpers/syscall_decode.h"
#include "isolate/environment/helpers/syscall_results.h"
#include "isolate/metrics.h"
#include "model/file_storage/file_storage.h"

namespace quorva::isolate::async_syscall {
namespace {

using common::tracing::Span;
using model::file_storage::FileEntry;
using model::file_storage::FileStorageId;

runtime::Future<std::optional<FileEntry>> lookup_file(database::Transaction& tx,
                                                      const value::TableNamespace& ns,
                                                      FileStorageId id) {
  std::map<model::file_storage::FileBatchKey, FileStorageId> batch;
  batch.emplace(0, std::move(id));
  auto results =
      co_await model::file_storage::FileStorageModel(tx, ns).get_file_batch(std::move(batch));
  auto it = results.find(0);
  if (it == results.end()) throw errors::Error("batch_key missing");
  if (auto* error = std::get_if<errors::Error>(&it->second)) throw std::move(*error);
  co_return std::get<std::optional<FileEntry>>(std::move(it->second));
}

}  // namespace

runtime::Future<std::string> storage_delete(DatabaseUdfSyscallProvider& p, json::Value args) {
  auto span =
      Span::enter_with_local_parent("isolate::environment::udf::async_syscall::storage_delete");
  FileStorageId id = decode_storage_delete(args);
  database::Transaction& tx = p.tx();
  const value::TableNamespace ns = p.table_namespace();
  std::optional<FileEntry> entry = co_await lookup_file(tx, ns, id);
  if (!entry.has_value()) {
    throw errors::into_error(errors::ErrorMetadata::bad_request(
        "StorageIdNotFound", fmt::format("storage id {} not found", id.display())));
  }
  auto model_span = Span::enter_with_local_parent(
      "database::bootstrap_model::system_metadata::SystemMetadataModel::delete");
  co_await database::bootstrap_model::SystemMetadataModel(tx, ns).delete_document(entry->id());
  co_return "null";
}

runtime::Future<std::string> storage_get_metadata(DatabaseUdfSyscallProvider& p, json::Value args) {
  auto span = Span::enter_with_local_parent(
      "isolate::environment::udf::async_syscall::storage_get_metadata");
  FileStorageId id = decode_storage_get_metadata(args);
  database::Transaction& tx = p.tx();
  std::optional<FileEntry> entry = co_await lookup_file(tx, p.table_namespace(), std::move(id));
  if (!entry.has_value()) co_return to_json_text(std::optional<FileMetadataJson>());
  const model::file_storage::FileStorageEntry& e = entry->value();
  co_return to_json_text(std::optional<FileMetadataJson>(
      FileMetadataJson{e.storage_id.to_string(), e.sha256.as_hex(), e.size, e.content_type}));
}

runtime::Future<std::string> get_user_identity(DatabaseUdfSyscallProvider& p, json::Value) {
  p.observe_identity();
  database::Transaction& tx = p.tx();
  sync_types::SharedUserIdentityAttributes attributes;
  if (const auto* user = std::get_if<common::identity::Identity::User>(&tx.identity().variant())) {
    attributes = user->user.attributes;
  } else if (const auto* acting =
                 std::get_if<common::identity::Identity::ActingUser>(&tx.identity().variant())) {
    attributes = acting->attributes;
  }
  if (!p.component().is_root()) log_component_get_user_identity(attributes != nullptr);
  if (attributes == nullptr) co_return "null";
  co_return json::to_string(attributes->to_json());
}

}  // namespace quorva::isolate::async_syscall
