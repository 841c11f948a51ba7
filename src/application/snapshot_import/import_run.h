#pragma once
// Moving an import's row along on behalf of the import endpoints: recording a stored upload,
// the operator's confirmation, cancelling, and waiting for the worker. Confirmation and the
// recording of an upload demand `ImportBackups` of the caller before any transaction opens.
//
// Writes run through `execute_with_overloaded_retries`: a conflict or an overload is retried
// after 10 ms, doubling up to 30 s, for at most 20 failed attempts.
#include <chrono>
#include <functional>

#include "common/identity/identity.h"
#include "database/database.h"
#include "errors/error_chain.h"
#include "model/snapshot_imports/snapshot_imports.h"
#include "storage/storage.h"
#include "sync_types/backoff.h"

namespace quorva::application::snapshot_import {

using model::snapshot_imports::ParsedSnapshotImport;

inline constexpr uint32_t kOverloadedRetryMaxFailures = 20;
inline constexpr sync_types::Duration kOverloadedRetryInitial = sync_types::Duration::from_millis(10);
inline constexpr sync_types::Duration kOverloadedRetryMax = sync_types::Duration::from_secs(30);

template <typename F>
auto execute_with_overloaded_retries(const database::Database& db,
                                     common::identity::Identity identity,
                                     std::shared_ptr<database::FunctionUsageTracker> usage_tracker,
                                     database::WriteSource write_source, F body) {
  std::function<bool(const errors::Error&)> retriable = [](const errors::Error& e) {
    return errors::is_occ(e) || errors::is_overloaded(e);
  };
  return db.execute_with_retries(std::move(identity), kOverloadedRetryMaxFailures,
                                 sync_types::Backoff(kOverloadedRetryInitial, kOverloadedRetryMax),
                                 std::move(usage_tracker), std::move(retriable),
                                 std::move(write_source), std::move(body));
}
// The same with a fresh usage tracker that nothing reads.
template <typename F>
auto execute_with_overloaded_retries(const database::Database& db,
                                     common::identity::Identity identity,
                                     database::WriteSource write_source, F body) {
  return execute_with_overloaded_retries(db, std::move(identity), nullptr,
                                         std::move(write_source), std::move(body));
}

// A new import in state uploaded (its member id taken from an admin identity's member); its id.
runtime::Future<value::DeveloperDocumentId> start_stored_import(
    const database::Database& db, common::identity::Identity identity,
    model::snapshot_imports::ImportFormat format, model::snapshot_imports::ImportMode mode,
    common::components::ComponentPath component_path,
    common::types::FullyQualifiedObjectKey fq_object_key,
    model::snapshot_imports::ImportRequestor requestor);

// Waiting for confirmation becomes in progress ("Importing"); any other state is left as it is.
runtime::Future<void> perform_import(const database::Database& db,
                                     common::identity::Identity identity,
                                     value::DeveloperDocumentId id);

// Inside the caller's transaction: an import that has not ended becomes failed "Import
// canceled"; a completed or failed one is BadRequest "CannotCancelImport".
runtime::Future<void> cancel_import(database::Transaction& tx, value::DeveloperDocumentId id);

// Removes the archive a user uploaded for `record` from the snapshot-import store `storage`, once
// the import has ended (completed, failed or cancelled): nothing reads it again. An object kept
// elsewhere (the export a cloud restore reads) is left alone. A failure is logged, not thrown.
runtime::Future<void> remove_import_upload(storage::StoragePtr storage,
                                           const model::snapshot_imports::SnapshotImport& record);

// The row once it has left uploaded and in progress (at once when it has).
runtime::Future<ParsedSnapshotImport> wait_for_import_worker(const database::Database& db,
                                                             common::identity::Identity identity,
                                                             value::DeveloperDocumentId id);

}  // namespace quorva::application::snapshot_import
