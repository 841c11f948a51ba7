// The file-storage calls of a running action: the records of the component's stored files and
// their public URLs, refused while the deployment is not running.
#include <fmt/format.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <map>
#include <utility>

#include "application/application_function_runner/application_function_runner.h"
#include "common/component_refs/component_id_text.h"
#include "database/usage_stats.h"
#include "file_storage/transactional_file_storage.h"
#include "model/file_storage/file_storage.h"

namespace quorva::application::application_function_runner {

namespace {

using model::file_storage::FileEntry;
using model::file_storage::FileStorageId;
using model::file_storage::FileStorageModel;

value::TableNamespace namespace_of(const common::components::ComponentId& component) {
  return component.is_root() ? value::TableNamespace::global()
                             : value::TableNamespace::by_component(component);
}

}  // namespace

runtime::Future<std::optional<std::string>> ApplicationFunctionRunner::storage_get_url_body(
    Identity identity, common::components::ComponentId component, FileStorageId storage_id) {
  database::Transaction tx =
      co_await database_.begin_with_usage(std::move(identity), database::UsageStatsTracker::make());
  co_await bail_if_backend_not_running(tx);
  std::map<model::file_storage::FileBatchKey, FileStorageId> batch;
  batch.emplace(0, std::move(storage_id));
  auto urls = co_await file_storage_->get_url_batch(tx, component, std::move(batch));
  auto it = urls.find(0);
  if (it == urls.end()) throw errors::Error("batch_key missing");
  if (auto* e = std::get_if<errors::Error>(&it->second)) throw errors::Error(*e);
  co_return std::get<std::optional<std::string>>(std::move(it->second));
}

runtime::Future<void> ApplicationFunctionRunner::storage_delete_body(
    Identity identity, common::components::ComponentId component, FileStorageId storage_id) {
  // Held uncommitted for the whole call: only the guard's reads are in it.
  database::Transaction guard =
      co_await database_.begin_with_usage(identity, database::UsageStatsTracker::make());
  co_await bail_if_backend_not_running(guard);
  const value::TableNamespace ns = namespace_of(component);
  auto attempt = [&](database::Transaction& tx) -> runtime::Future<bool> {
    std::optional<FileEntry> deleted =
        co_await FileStorageModel(tx, ns).delete_file(storage_id, Identity::system());
    if (!deleted.has_value()) {
      throw errors::into_error(errors::ErrorMetadata::bad_request(
          "StorageIdNotFound", fmt::format("storage id {} not found", storage_id.display())));
    }
    co_return true;
  };
  (void)co_await database_.execute_with_occ_retries(
      std::move(identity), database::UsageStatsTracker::make(),
      database::WriteSource::system("app_ostrel_storage_delete"), std::move(attempt));
}

runtime::Future<std::optional<udf::ComponentFileEntry>>
ApplicationFunctionRunner::storage_get_file_entry_body(Identity identity,
                                                       common::components::ComponentId component,
                                                       FileStorageId storage_id) {
  database::Transaction tx =
      co_await database_.begin_with_usage(std::move(identity), database::UsageStatsTracker::make());
  co_await bail_if_backend_not_running(tx);
  std::optional<common::components::ComponentPath> path =
      tx.component_registry().get_component_path(component, tx.reads());
  if (!path.has_value()) co_return std::nullopt;
  std::optional<FileEntry> entry =
      co_await FileStorageModel(tx, namespace_of(component)).get_file(std::move(storage_id));
  if (!entry.has_value()) co_return std::nullopt;
  co_return udf::ComponentFileEntry{std::move(*path), entry->value()};
}

runtime::Future<std::pair<common::components::ComponentPath, value::DeveloperDocumentId>>
ApplicationFunctionRunner::storage_store_file_entry_body(
    Identity identity, common::components::ComponentId component,
    model::file_storage::types::FileStorageEntry entry) {
  database::Transaction guard =
      co_await database_.begin_with_usage(identity, database::UsageStatsTracker::make());
  co_await bail_if_backend_not_running(guard);
  const value::TableNamespace ns = namespace_of(component);
  using Stored = std::pair<common::components::ComponentPath, value::DeveloperDocumentId>;
  auto attempt = [&](database::Transaction& tx) -> runtime::Future<Stored> {
    std::optional<common::components::ComponentPath> path =
        tx.component_registry().get_component_path(component, tx.reads());
    if (!path.has_value()) {
      throw errors::Error(
          fmt::format("Component {} not found", common::components::debug_string(component)));
    }
    const value::DeveloperDocumentId id = co_await FileStorageModel(tx, ns).store_file(entry);
    co_return Stored{std::move(*path), id};
  };
  auto committed = co_await database_.execute_with_occ_retries(
      std::move(identity), database::UsageStatsTracker::make(),
      database::WriteSource::system("app_ostrel_storage_store_file_entry"), std::move(attempt));
  co_return std::move(committed.value);
}

}  // namespace quorva::application::application_function_runner
