#pragma once
// The deployment's file operations (the upload and download endpoints' road), over the pieces of
// the application they use, so that `Application`'s file members are one call each.
//
// - `store_file`: refused while the deployment is paused; the body is written to the files
//   storage (length and digest checked) before the entry is recorded in the component's
//   `_file_storage` with the write source "file_storage_store_file"; then the upload counts as
//   the storage call "store" with its bytes as ingress. A failure after the bytes were written
//   leaves them in storage without a record.
// - `get_file` / `get_file_range`: refused while paused; the entry is looked up as the system
//   identity in a transaction that is never committed; the stream reads the object afterwards.
//   When it has delivered its last chunk, or is dropped before, one storage bandwidth event (the file's id text and the
//   delivered bytes, stamped at the wall clock's millisecond) goes to the log sender.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/components/component_id.h"
#include "common/runtime/runtime.h"
#include "database/database.h"
#include "events/log_sender.h"
#include "events/storage_usage.h"
#include "file_storage/file_stream.h"
#include "file_storage/transactional_file_storage.h"
#include "model/file_storage/types.h"
#include "storage/storage.h"
#include "value/document_id.h"
#include "value/sha256.h"

namespace quorva::application::files {

struct FileAccess {
  runtime::RuntimePtr runtime;
  database::Database database;
  std::shared_ptr<file_storage::TransactionalFileStorage> file_storage;
  std::shared_ptr<events::usage::StorageUsageTracker> usage;
  std::shared_ptr<events::LogSender> log_sender;
  // Fails (BadRequest "BackendIsNotRunning") while the deployment is paused.
  std::function<runtime::Future<void>()> bail_if_not_running;
};

// A malformed content type fails before any byte is written.
runtime::Future<value::DeveloperDocumentId> store_file(
    const FileAccess& access, common::components::ComponentId component,
    std::optional<uint64_t> content_length, std::optional<std::string> content_type,
    std::optional<value::Sha256Digest> expected_sha256, storage::ByteStreamPtr body);

// NotFound "FileNotFound": "File {} not found" for an unknown id, "Component {} not found" for an
// unknown component.
runtime::Future<file_storage::FileStream> get_file(const FileAccess& access,
                                                   common::components::ComponentId component,
                                                   model::file_storage::types::FileStorageId id);
// Also "object {} not found" when the stored object is gone, and "invalid content range" for a
// range that selects no byte of a non-empty file.
runtime::Future<file_storage::FileStream> get_file_range(
    const FileAccess& access, common::components::ComponentId component,
    model::file_storage::types::FileStorageId id, file_storage::FileRange range);

// The completion report of a download of the file whose document id text is `storage_id`.
file_storage::OnComplete storage_bandwidth_report(runtime::RuntimePtr runtime,
                                                  std::string storage_id,
                                                  std::shared_ptr<events::LogSender> log_sender);

}  // namespace quorva::application::files
