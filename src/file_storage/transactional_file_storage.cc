#include "file_storage/transactional_file_storage.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "common/component_refs/component_id_text.h"
#include "database/transaction.h"
#include "keybroker/tokens.h"
#include "model/canonical_urls/canonical_urls.h"
#include "storage/buffered_upload.h"

namespace quorva::file_storage {

using model::file_storage::FileBatchKey;
using model::file_storage::FileBatchResult;
using model::file_storage::FileEntry;
using model::file_storage::FileStorageId;

runtime::Future<std::map<FileBatchKey, FileUrlResult>> TransactionalFileStorage::get_url_batch(
    database::Transaction& tx, common::components::ComponentId component,
    std::map<FileBatchKey, FileStorageId> batch) const {
  std::map<FileBatchKey, FileUrlResult> out;
  std::string origin = origin_.url;
  std::optional<errors::Error> urls_failed;
  try {
    auto urls = co_await model::canonical_urls::CanonicalUrlsModel(tx).get_canonical_urls();
    if (auto it = urls.find(common::http::RequestDestination::QuorvaCloud); it != urls.end()) {
      origin = it->second.value().url;
    }
  } catch (const errors::Error& e) {
    urls_failed = errors::Error(e).context("Fetching canonical urls failed");
  }
  if (urls_failed.has_value()) {
    for (const auto& [key, id] : batch) out.emplace(key, *urls_failed);
    co_return out;
  }
  const std::string suffix =
      component.is_root()
          ? std::string()
          : "?component=" + common::components::serialize_to_string(component).value_or("");
  const value::TableNamespace ns = component.is_root()
                                       ? value::TableNamespace::global()
                                       : value::TableNamespace::by_component(component);
  std::map<FileBatchKey, FileBatchResult> found =
      co_await model::file_storage::FileStorageModel(tx, ns).get_file_batch(std::move(batch));
  for (auto& [key, result] : found) {
    if (auto* e = std::get_if<errors::Error>(&result)) {
      out.emplace(key, std::move(*e));
      continue;
    }
    const auto& entry = std::get<std::optional<FileEntry>>(result);
    if (!entry.has_value()) {
      out.emplace(key, std::optional<std::string>());
      continue;
    }
    out.emplace(key,
                std::optional<std::string>(fmt::format(
                    "{}/api/storage/{}{}", origin, entry->value().storage_id.to_string(), suffix)));
  }
  co_return out;
}

}  // namespace quorva::file_storage

// ---- bytes of stored files

namespace quorva::file_storage {

namespace {

// Passes chunks on and counts each one's bytes as egress of one storage call.
class UsageTrackingStream final : public storage::ByteStream {
 public:
  UsageTrackingStream(common::components::ComponentPath component, storage::ByteStreamPtr inner,
                      std::shared_ptr<events::usage::StorageCallTracker> call, std::string tag)
      : component_(std::move(component)),
        inner_(std::move(inner)),
        call_(std::move(call)),
        tag_(std::move(tag)) {}

  runtime::Future<std::optional<storage::StreamItem>> next() override {
    std::optional<storage::StreamItem> item = co_await inner_->next();
    if (item.has_value()) {
      if (const auto* bytes = std::get_if<storage::Bytes>(&*item)) {
        const uint64_t n = bytes->size();
        co_await call_->track_storage_egress(component_, tag_, n);
      }
    }
    co_return item;
  }

 private:
  common::components::ComponentPath component_;
  storage::ByteStreamPtr inner_;
  std::shared_ptr<events::usage::StorageCallTracker> call_;
  std::string tag_;
};

}  // namespace

std::string TransactionalFileStorage::generate_upload_url_with_origin(
    std::optional<std::string> origin, const keybroker::FunctionRunnerKeyBroker& broker,
    runtime::UnixTimestamp issued, const common::components::ComponentId& component) const {
  if (!runtime_) throw errors::Error("Upload URLs need the file storage's runtime");
  const keybroker::StoreFileAuthorization token =
      keybroker::issue_store_file_authorization(broker, *runtime_, issued, component);
  return fmt::format("{}/api/storage/upload?token={}", origin.value_or(origin_.url),
                     token.display());
}

const storage::StoragePtr& TransactionalFileStorage::require_files() const {
  if (files_ == nullptr || runtime_ == nullptr) {
    throw errors::Error("This file storage has no blob store");
  }
  return files_;
}

runtime::Future<model::file_storage::FileStorageEntry> TransactionalFileStorage::upload_file(
    std::optional<uint64_t> content_length, std::optional<ContentType> content_type,
    storage::ByteStream& body, std::optional<value::Sha256Digest> expected_sha256) const {
  const storage::StoragePtr& files = require_files();
  storage::BufferedUpload upload = co_await files->start_upload();
  std::optional<errors::Error> failed;
  std::pair<uint64_t, value::Sha256Digest> measured;
  try {
    measured = co_await storage::try_write_parallel_and_hash(upload, body);
    const auto& [size, digest] = measured;
    if (content_length.has_value() && *content_length != size) {
      throw errors::into_error(errors::ErrorMetadata::bad_request(
          "ContentLengthMismatch",
          fmt::format("Content length mismatch. Expected: {} Actual: {}", *content_length, size)));
    }
    if (expected_sha256.has_value() && *expected_sha256 != digest) {
      throw errors::into_error(errors::ErrorMetadata::bad_request(
          "Sha256Mismatch", fmt::format("Sha256 mismatch. Expected: {} Actual: {}",
                                        expected_sha256->as_base64(), digest.as_base64())));
    }
  } catch (const errors::Error& e) {
    failed = e;
  }
  if (failed.has_value()) {
    // The abort's own failure must not hide why the upload was refused.
    try {
      co_await upload.abort();
    } catch (const errors::Error&) {
    }
    throw std::move(*failed);
  }
  common::types::ObjectKey key = co_await upload.complete();
  std::optional<std::string> type_text;
  if (content_type.has_value()) type_text = content_type->text();
  co_return model::file_storage::FileStorageEntry{
      common::types::StorageUuid(runtime_->new_uuid_v4()), std::move(key), measured.second,
      static_cast<int64_t>(measured.first), std::move(type_text)};
}

runtime::Future<FileStream> TransactionalFileStorage::get_file_stream(
    const common::components::ComponentPath& component,
    const model::file_storage::FileStorageEntry& entry,
    events::usage::StorageUsageTracker& usage) const {
  const storage::StoragePtr& files = require_files();
  std::optional<ContentType> content_type;
  if (entry.content_type.has_value()) content_type = ContentType::parse(*entry.content_type);
  std::optional<storage::StorageGetStream> object = co_await storage::get(files, entry.storage_key);
  if (!object.has_value()) {
    throw errors::Error(
        fmt::format("object {} not found", storage::debug_string(entry.storage_key)));
  }
  std::string api(kGetRangeTag);
  std::shared_ptr<events::usage::StorageCallTracker> call = co_await usage.track_storage_call(
      component, std::move(api), entry.storage_id, entry.content_type, entry.sha256);
  storage::ByteStreamPtr tracked =
      track_stream_usage(component, std::move(object->stream), std::move(call), false);
  co_return FileStream(object->content_length, std::nullopt, std::move(content_type),
                       std::move(tracked));
}

storage::ByteStreamPtr TransactionalFileStorage::track_stream_usage(
    common::components::ComponentPath component, storage::ByteStreamPtr stream,
    std::shared_ptr<events::usage::StorageCallTracker> call, bool is_range) {
  return std::make_unique<UsageTrackingStream>(std::move(component), std::move(stream),
                                               std::move(call),
                                               std::string(is_range ? kGetRangeTag : kGetTag));
}

}  // namespace quorva::file_storage
