#include "application/files.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "application/application.h"
#include "application/path_resolution.h"
#include "common/component_refs/component_id_text.h"
#include "common/identity/identity.h"
#include "database/transaction.h"
#include "database/usage_stats.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "file_storage/file_storage.h"
#include "keybroker/tokens.h"
#include "model/file_storage/file_storage.h"
#include "model/modules/module_model.h"
#include "storage/storage_ext.h"
#include "usage_tracking/usage_counter.h"

namespace quorva::application::files {

using common::components::ComponentId;
using common::components::ComponentPath;
using common::identity::Identity;
using model::file_storage::FileEntry;
using model::file_storage::FileStorageModel;
using model::file_storage::types::FileStorageId;

namespace {

errors::Error file_not_found(std::string message) {
  return errors::into_error(errors::ErrorMetadata::not_found("FileNotFound", std::move(message)));
}

// The component's path, the entry and the entry's document id text, read in one uncommitted
// system transaction.
struct FoundFile {
  FileEntry entry;
  ComponentPath component_path;
  std::string id_text;
};

runtime::Future<FoundFile> find_file(const FileAccess& access, ComponentId component,
                                     FileStorageId id) {
  database::Transaction tx = co_await access.database.begin(Identity::system());
  // The component first: an unknown one has no file table to look in.
  std::optional<ComponentPath> path =
      tx.component_registry().get_component_path(component, tx.reads());
  if (!path.has_value()) {
    throw file_not_found(
        fmt::format("Component {} not found", common::components::debug_string(component)));
  }
  const std::string id_display = id.display();
  std::optional<FileEntry> entry =
      co_await FileStorageModel(tx, model::modules::component_namespace(component))
          .get_file(std::move(id));
  if (!entry.has_value()) throw file_not_found(fmt::format("File {} not found", id_display));
  std::string id_text = entry->id().developer_id.encode();
  co_return FoundFile{std::move(*entry), std::move(*path), std::move(id_text)};
}

}  // namespace

file_storage::OnComplete storage_bandwidth_report(runtime::RuntimePtr runtime,
                                                  std::string storage_id,
                                                  std::shared_ptr<events::LogSender> log_sender) {
  return [runtime = std::move(runtime), storage_id = std::move(storage_id),
          log_sender = std::move(log_sender)](uint64_t delivered) {
    const runtime::UnixTimestamp now = runtime->unix_timestamp();
    const runtime::UnixTimestamp at_ms = runtime::UnixTimestamp::from_parts(
        now.seconds(), now.subsec_nanos() / 1'000'000 * 1'000'000);
    std::vector<events::log_streaming::LogEvent> events;
    events.push_back(events::log_streaming::LogEvent{
        at_ms, events::log_streaming::StorageApiBandwidth{storage_id, delivered}});
    log_sender->send_logs(std::move(events));
  };
}

runtime::Future<value::DeveloperDocumentId> store_file(
    const FileAccess& access, ComponentId component, std::optional<uint64_t> content_length,
    std::optional<std::string> content_type, std::optional<value::Sha256Digest> expected_sha256,
    storage::ByteStreamPtr body) {
  co_await access.bail_if_not_running();
  std::optional<file_storage::ContentType> parsed_type;
  if (content_type.has_value()) parsed_type = file_storage::ContentType::parse(*content_type);
  const file_storage::FileStorage files(access.database, access.file_storage);
  file_storage::StoredFile stored = co_await files.store_file(
      component, content_length, std::move(parsed_type), *body, expected_sha256);
  const model::file_storage::types::FileStorageEntry& entry = stored.entry;
  ComponentPath& component_path = stored.component_path;

  std::string api = "store";
  std::shared_ptr<events::usage::StorageCallTracker> call =
      co_await access.usage->track_storage_call(component_path, std::move(api), entry.storage_id,
                                                entry.content_type, entry.sha256);
  std::string tag = "store";
  const auto size = static_cast<uint64_t>(entry.size);
  co_await call->track_storage_ingress(std::move(component_path), std::move(tag), size);
  co_return stored.id;
}

runtime::Future<file_storage::FileStream> get_file(const FileAccess& access, ComponentId component,
                                                   FileStorageId id) {
  co_await access.bail_if_not_running();
  FoundFile found = co_await find_file(access, component, std::move(id));
  file_storage::FileStream stream = co_await access.file_storage->get_file_stream(
      found.component_path, found.entry.value(), *access.usage);
  stream.add_on_complete(
      storage_bandwidth_report(access.runtime, std::move(found.id_text), access.log_sender));
  co_return stream;
}

runtime::Future<file_storage::FileStream> get_file_range(const FileAccess& access,
                                                         ComponentId component, FileStorageId id,
                                                         file_storage::FileRange range) {
  co_await access.bail_if_not_running();
  FoundFile found = co_await find_file(access, component, std::move(id));
  file_storage::FileStream stream = co_await access.file_storage->get_file_range_stream(
      found.component_path, found.entry.value(), *access.usage, range);
  stream.add_on_complete(
      storage_bandwidth_report(access.runtime, std::move(found.id_text), access.log_sender));
  co_return stream;
}

}  // namespace quorva::application::files

// ---- the application's file members

namespace quorva::application {

using common::components::ComponentId;
using common::components::ComponentPath;
using model::file_storage::types::FileStorageId;

namespace {

files::FileAccess file_access(const Application& app) {
  return files::FileAccess{app.runtime(),
                           app.database(),
                           app.file_storage(),
                           app.usage_tracking(),
                           app.log_manager_client(),
                           [database = app.database()]() { return bail_if_not_running(database); }};
}

}  // namespace

runtime::Future<ComponentId> Application::check_store_file_authorization(
    common::execution_context::RequestId /*request_id*/, std::string token,
    runtime::Duration validity) const {
  co_return keybroker::check_store_file_authorization(
      key_broker_, *runtime_, token, std::chrono::duration_cast<std::chrono::seconds>(validity));
}

runtime::Future<value::DeveloperDocumentId> Application::store_file(
    common::execution_context::RequestId /*request_id*/, std::string /*origin*/,
    ComponentId component, std::optional<uint64_t> content_length,
    std::optional<std::string> content_type, std::optional<value::Sha256Digest> expected_sha256,
    storage::ByteStreamPtr body) const {
  const files::FileAccess access = file_access(*this);
  co_return co_await files::store_file(access, component, content_length, std::move(content_type),
                                       expected_sha256, std::move(body));
}

runtime::Future<file_storage::FileStream> Application::get_file_range(
    common::execution_context::RequestId /*request_id*/, std::string /*origin*/,
    ComponentId component, FileStorageId storage_id, file_storage::FileRange range) const {
  const files::FileAccess access = file_access(*this);
  co_return co_await files::get_file_range(access, component, std::move(storage_id), range);
}

runtime::Future<file_storage::FileStream> Application::get_file(
    common::execution_context::RequestId /*request_id*/, std::string /*origin*/,
    ComponentId component, FileStorageId storage_id) const {
  const files::FileAccess access = file_access(*this);
  co_return co_await files::get_file(access, component, std::move(storage_id));
}

}  // namespace quorva::application
