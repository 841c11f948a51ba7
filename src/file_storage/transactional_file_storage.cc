#include "file_storage/transactional_file_storage.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <limits>

#include "base/log/log.h"
#include "base/text/quote.h"
#include "common/component_refs/component_id_text.h"
#include "common/knobs/knobs.h"
#include "database/transaction.h"
#include "file_storage/metrics.h"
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

constexpr std::string_view kTarget = "file_storage";

// Passes chunks on, cut to at most `kMaxFileChunkBytes`, and counts each one's bytes as egress of
// one storage call before it is yielded.
class UsageTrackingStream final : public storage::ByteStream {
 public:
  UsageTrackingStream(common::components::ComponentPath component, storage::ByteStreamPtr inner,
                      std::shared_ptr<events::usage::StorageCallTracker> call, std::string tag,
                      bool is_range)
      : component_(std::move(component)),
        inner_(std::move(inner)),
        call_(std::move(call)),
        tag_(std::move(tag)),
        is_range_(is_range) {}

  runtime::Future<std::optional<storage::StreamItem>> next() override {
    if (pending_offset_ >= pending_.size()) {
      std::optional<storage::StreamItem> item = co_await inner_->next();
      if (!item.has_value()) co_return std::nullopt;
      storage::Bytes* bytes = std::get_if<storage::Bytes>(&*item);
      if (bytes == nullptr) co_return item;  // errors pass untracked
      pending_ = std::move(*bytes);
      pending_offset_ = 0;
    }
    const size_t n = std::min(kMaxFileChunkBytes, pending_.size() - pending_offset_);
    storage::Bytes chunk =
        n == pending_.size() ? pending_ : pending_.slice(pending_offset_, pending_offset_ + n);
    pending_offset_ += n;
    if (pending_offset_ >= pending_.size()) pending_ = storage::Bytes();
    metrics::log_get_file_chunk_size(n, is_range_);
    co_await call_->track_storage_egress(component_, tag_, n);
    co_return storage::StreamItem(std::move(chunk));
  }

 private:
  common::components::ComponentPath component_;
  storage::ByteStreamPtr inner_;
  std::shared_ptr<events::usage::StorageCallTracker> call_;
  std::string tag_;
  bool is_range_;
  storage::Bytes pending_;
  size_t pending_offset_ = 0;
};

// The body of an upload, ended with `file_too_large` once more than `limit` bytes arrived.
class LimitedStream final : public storage::ByteStream {
 public:
  LimitedStream(storage::ByteStream& inner, uint64_t limit) : inner_(inner), limit_(limit) {}
  runtime::Future<std::optional<storage::StreamItem>> next() override {
    if (cut_) co_return std::nullopt;
    std::optional<storage::StreamItem> item = co_await inner_.next();
    if (item.has_value()) {
      if (const auto* bytes = std::get_if<storage::Bytes>(&*item)) {
        seen_ += bytes->size();
        if (seen_ > limit_) {
          cut_ = true;
          co_return storage::StreamItem(file_too_large(limit_));
        }
      }
    }
    co_return item;
  }

 private:
  storage::ByteStream& inner_;
  uint64_t limit_;
  uint64_t seen_ = 0;
  bool cut_ = false;
};

std::string debug_optional(const std::optional<std::string>& text) {
  return text.has_value() ? "Some(" + text::debug_quote(*text) + ")" : "None";
}

}  // namespace

std::string FileTooLargeError::display() const {
  return fmt::format("The file is larger than the upload limit of {} bytes", limit_);
}

errors::Error file_too_large(uint64_t limit) {
  FileTooLargeError typed(limit);
  std::string message = typed.display();
  return errors::into_error(errors::ErrorMetadata::bad_request("FileTooLarge", std::move(message)))
      .context(std::move(typed));
}

TransactionalFileStorage::TransactionalFileStorage(QuorvaOrigin origin)
    : origin_(std::move(origin)), max_upload_bytes_(*common::knobs::MAX_FILE_UPLOAD_BYTES) {}

TransactionalFileStorage::TransactionalFileStorage(runtime::RuntimePtr runtime,
                                                   storage::StoragePtr files, QuorvaOrigin origin)
    : runtime_(std::move(runtime)),
      files_(std::move(files)),
      origin_(std::move(origin)),
      max_upload_bytes_(*common::knobs::MAX_FILE_UPLOAD_BYTES) {}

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
  const common::types::StorageUuid storage_id(runtime_->new_uuid_v4());
  log::info(kTarget, "Uploading with content length {}",
            content_length.has_value() ? fmt::format("Some({})", *content_length) : "None");
  std::optional<quorva::metrics::StatusTimer> timer;
  timer.emplace(metrics::store_file_timer());
  storage::BufferedUpload upload = co_await files->start_upload();
  std::optional<LimitedStream> limited;
  storage::ByteStream* source = &body;
  if (max_upload_bytes_ != 0) {
    limited.emplace(body, max_upload_bytes_);
    source = &*limited;
  }
  std::optional<errors::Error> failed;
  std::pair<uint64_t, value::Sha256Digest> measured;
  try {
    measured = co_await storage::try_write_parallel_and_hash(upload, *source);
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
  const std::chrono::nanoseconds elapsed = timer->finish();
  std::optional<std::string> type_text;
  if (content_type.has_value()) type_text = content_type->text();
  log::info(kTarget, "Wrote file {} to {}. Total:{} ContentType:{}", measured.first,
            storage::debug_string(key), quorva::metrics::format_duration(elapsed),
            debug_optional(type_text));
  if (measured.first > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    throw errors::Error(
        fmt::format("File size {} does not fit a signed 64-bit integer", measured.first));
  }
  co_return model::file_storage::FileStorageEntry{storage_id, std::move(key), measured.second,
                                                  static_cast<int64_t>(measured.first),
                                                  std::move(type_text)};
}

runtime::Future<FileStream> TransactionalFileStorage::file_stream(
    const common::components::ComponentPath& component,
    const model::file_storage::FileStorageEntry& entry, events::usage::StorageUsageTracker& usage,
    std::optional<FileRange> range) const {
  const storage::StoragePtr& files = require_files();
  std::optional<ContentType> content_type;
  if (entry.content_type.has_value()) content_type = ContentType::parse(*entry.content_type);
  if (range.has_value()) range = range->resolved(static_cast<uint64_t>(entry.size));
  const storage::RangeBound start = range ? range->start : storage::RangeBound::unbounded();
  const storage::RangeBound end = range ? range->end : storage::RangeBound::unbounded();
  std::optional<storage::StorageGetStream> object =
      co_await storage::get_range(files, entry.storage_key, start, end);
  if (!object.has_value()) {
    throw errors::Error(
        fmt::format("object {} not found", storage::debug_string(entry.storage_key)));
  }
  std::optional<ContentRange> content_range =
      ContentRange::of(start, end, static_cast<uint64_t>(entry.size));
  std::string api(kGetRangeTag);
  std::shared_ptr<events::usage::StorageCallTracker> call = co_await usage.track_storage_call(
      component, std::move(api), entry.storage_id, entry.content_type, entry.sha256);
  const bool is_range = range.has_value();
  storage::ByteStreamPtr tracked =
      track_stream_usage(component, std::move(object->stream), std::move(call), is_range);
  std::optional<value::Sha256Digest> digest;
  if (!is_range) digest = entry.sha256;
  co_return FileStream(object->content_length, std::move(content_range), std::move(content_type),
                       std::move(tracked), digest);
}

runtime::Future<FileStream> TransactionalFileStorage::get_file_stream(
    const common::components::ComponentPath& component,
    const model::file_storage::FileStorageEntry& entry,
    events::usage::StorageUsageTracker& usage) const {
  co_return co_await file_stream(component, entry, usage, std::nullopt);
}

runtime::Future<FileStream> TransactionalFileStorage::get_file_range_stream(
    const common::components::ComponentPath& component,
    const model::file_storage::FileStorageEntry& entry, events::usage::StorageUsageTracker& usage,
    FileRange range) const {
  std::optional<FileRange> selected = range;
  co_return co_await file_stream(component, entry, usage, selected);
}

storage::ByteStreamPtr TransactionalFileStorage::track_stream_usage(
    common::components::ComponentPath component, storage::ByteStreamPtr stream,
    std::shared_ptr<events::usage::StorageCallTracker> call, bool is_range) {
  return std::make_unique<UsageTrackingStream>(
      std::move(component), std::move(stream), std::move(call),
      std::string(is_range ? kGetRangeTag : kGetTag), is_range);
}

}  // namespace quorva::file_storage
