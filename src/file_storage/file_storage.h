#pragma once
// User file storage with its database: a stored file's bytes and its `_file_storage` row in one
// call. The bytes are written first; the row is inserted in a transaction of its own, committed
// with the write source "file_storage_store_file". A failure after the bytes were written leaves
// them in storage without a row.
#include <memory>
#include <optional>

#include "common/components/component_id.h"
#include "common/components/component_path.h"
#include "common/runtime/runtime.h"
#include "database/database.h"
#include "file_storage/transactional_file_storage.h"
#include "model/file_storage/types.h"
#include "storage/storage.h"
#include "value/document_id.h"
#include "value/sha256.h"

namespace quorva::file_storage {

// A file once its row is committed: the row's public id, the path of the component that owns
// it and the recorded entry.
struct StoredFile {
  value::DeveloperDocumentId id;
  common::components::ComponentPath component_path;
  model::file_storage::types::FileStorageEntry entry;
};

class FileStorage {
 public:
  FileStorage(database::Database database, std::shared_ptr<TransactionalFileStorage> transactional);

  const std::shared_ptr<TransactionalFileStorage>& transactional() const noexcept {
    return transactional_;
  }

  // `upload_file` of the body (its refusals as they come), then `store_entry` of its entry.
  runtime::Future<StoredFile> store_file(common::components::ComponentId component,
                                         std::optional<uint64_t> content_length,
                                         std::optional<ContentType> content_type,
                                         storage::ByteStream& body,
                                         std::optional<value::Sha256Digest> expected_sha256) const;

  // Inserts `entry` into `_file_storage` of `component` as the system and commits it with the
  // write source "file_storage_store_file". An unknown component fails before anything is
  // written.
  runtime::Future<StoredFile> store_entry(common::components::ComponentId component,
                                          model::file_storage::types::FileStorageEntry entry) const;

 private:
  database::Database database_;
  std::shared_ptr<TransactionalFileStorage> transactional_;
};

}  // namespace quorva::file_storage
