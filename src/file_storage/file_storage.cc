#include "file_storage/file_storage.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>

#include "common/identity/identity.h"
#include "database/transaction.h"
#include "database/usage_stats.h"
#include "model/file_storage/file_storage.h"
#include "model/modules/module_model.h"

namespace quorva::file_storage {

using model::file_storage::FileStorageModel;
using model::file_storage::types::FileStorageEntry;

FileStorage::FileStorage(database::Database database,
                         std::shared_ptr<TransactionalFileStorage> transactional)
    : database_(std::move(database)), transactional_(std::move(transactional)) {}

runtime::Future<StoredFile> FileStorage::store_file(
    common::components::ComponentId component, std::optional<uint64_t> content_length,
    std::optional<ContentType> content_type, storage::ByteStream& body,
    std::optional<value::Sha256Digest> expected_sha256) const {
  FileStorageEntry entry = co_await transactional_->upload_file(
      content_length, std::move(content_type), body, expected_sha256);
  co_return co_await store_entry(component, std::move(entry));
}

runtime::Future<StoredFile> FileStorage::store_entry(common::components::ComponentId component,
                                                     FileStorageEntry entry) const {
  database::Transaction tx = co_await database_.begin_with_usage(
      common::identity::Identity::system(), database::UsageStatsTracker::make());
  common::components::ComponentPath component_path =
      tx.component_registry().must_component_path(component, tx.reads());
  FileStorageEntry stored = entry;
  const value::DeveloperDocumentId id =
      co_await FileStorageModel(tx, model::modules::component_namespace(component))
          .store_file(std::move(stored));
  (void)co_await database_.commit_with_write_source(std::move(tx), "file_storage_store_file");
  co_return StoredFile{id, std::move(component_path), std::move(entry)};
}

}  // namespace quorva::file_storage
