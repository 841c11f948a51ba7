#pragma once
// The deployment's user file storage: the bytes of stored files in the files blob store, and the
// public URLs of stored files as transactions see them.
//
// Uploads write the bytes under a new object key and measure them while they are written; the
// caller records the entry in `_file_storage`. Downloads stream the object, counting every
// delivered chunk as storage egress of the file's component.
//
// A file is served at "{origin}/api/storage/{uuid}", followed by "?component={id}" for a file of
// a child component. The origin is the URL recorded for the API in `_canonical_urls`
// (`quorvaCloud`) when there is one, else the origin the storage was created with.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/components/component_id.h"
#include "common/components/component_path.h"
#include "common/runtime/runtime.h"
#include "errors/error_chain.h"
#include "events/storage_usage.h"
#include "file_storage/file_stream.h"
#include "keybroker/broker.h"
#include "model/file_storage/file_storage.h"
#include "storage/storage.h"
#include "storage/storage_ext.h"
#include "value/sha256.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::file_storage {

// The origin under which clients reach the deployment's API, e.g. "http://127.0.0.1:3210".
struct QuorvaOrigin {
  std::string url;
};

// One key's public URL, none when the component has no such file, or that key's error.
using FileUrlResult = std::variant<std::optional<std::string>, errors::Error>;

// The refusal of an upload that sends more bytes than the upload limit allows; the HTTP layer
// answers it 413. It carries BadRequest "FileTooLarge" for other callers.
class FileTooLargeError final : public errors::ErrorObjectBase<FileTooLargeError> {
 public:
  explicit FileTooLargeError(uint64_t limit) : limit_(limit) {}
  uint64_t limit() const noexcept { return limit_; }
  std::string display() const override;

 private:
  uint64_t limit_;
};
// The error value of that refusal.
errors::Error file_too_large(uint64_t limit);

// Downloads are served in chunks of at most this many bytes, each counted when it is served.
inline constexpr size_t kMaxFileChunkBytes = 32768;

// The egress tags of downloads: a whole file, a byte range.
inline constexpr std::string_view kGetTag = "get";
inline constexpr std::string_view kGetRangeTag = "get range";

class TransactionalFileStorage {
 public:
  // Without a blob store: URL lookups only; reading or writing bytes fails.
  explicit TransactionalFileStorage(QuorvaOrigin origin);
  TransactionalFileStorage(runtime::RuntimePtr runtime, storage::StoragePtr files,
                           QuorvaOrigin origin);

  const QuorvaOrigin& quorva_origin() const noexcept { return origin_; }
  // The largest upload in bytes, 0 for none; `MAX_FILE_UPLOAD_BYTES` unless set.
  uint64_t max_upload_bytes() const noexcept { return max_upload_bytes_; }
  void set_max_upload_bytes(uint64_t limit) noexcept { max_upload_bytes_ = limit; }
  // The files blob store (null without one).
  const storage::StoragePtr& files_storage() const noexcept { return files_; }

  // The upload URL "{origin}/api/storage/upload?token={token}" for a store-file token bound to
  // `component` and issued at `issued`; without `origin`, the storage's own. The token issuer's
  // refusal (an issue time more than 15 seconds past) fails the call.
  std::string generate_upload_url_with_origin(
      std::optional<std::string> origin, const keybroker::FunctionRunnerKeyBroker& broker,
      runtime::UnixTimestamp issued, const common::components::ComponentId& component) const;

  // Writes `body` as a new object and answers its entry under a fresh storage id. Fails, with
  // the upload aborted, on an error item of the body, on more bytes than `max_upload_bytes`
  // (`FileTooLargeError`, the body cut as soon as it passes the limit), on a byte count other than
  // `content_length` (BadRequest "ContentLengthMismatch") and on a digest other than
  // `expected_sha256` (BadRequest "Sha256Mismatch", "Sha256 mismatch. Expected: {} Actual: {}",
  // both in Base64).
  runtime::Future<model::file_storage::FileStorageEntry> upload_file(
      std::optional<uint64_t> content_length, std::optional<ContentType> content_type,
      storage::ByteStream& body, std::optional<value::Sha256Digest> expected_sha256) const;

  // The whole file of `entry`, its read recorded as the storage call "get range" of `component`
  // and its chunks as egress. A missing object fails with "object {} not found" (the key's debug
  // form); a stored content type that does not parse fails with the parser's error.
  runtime::Future<FileStream> get_file_stream(const common::components::ComponentPath& component,
                                              const model::file_storage::FileStorageEntry& entry,
                                              events::usage::StorageUsageTracker& usage) const;

  // The bytes `range` selects of `entry`'s file, with their content range (none for an empty
  // file); a range that selects no byte of a non-empty file fails "invalid content range". The
  // read is recorded as for `get_file_stream`; the stream carries no digest.
  runtime::Future<FileStream> get_file_range_stream(
      const common::components::ComponentPath& component,
      const model::file_storage::FileStorageEntry& entry, events::usage::StorageUsageTracker& usage,
      FileRange range) const;

  // `stream`'s chunks cut to at most `kMaxFileChunkBytes`, each chunk's size counted as egress of
  // `component` on `call` (tagged "get range" for a range read, else "get").
  static storage::ByteStreamPtr track_stream_usage(
      common::components::ComponentPath component, storage::ByteStreamPtr stream,
      std::shared_ptr<events::usage::StorageCallTracker> call, bool is_range);

  // The URL of each file of `component` in the batch. When the canonical URLs cannot be read,
  // every key gets that error under "Fetching canonical urls failed" and no file is looked up.
  runtime::Future<std::map<model::file_storage::FileBatchKey, FileUrlResult>> get_url_batch(
      database::Transaction& tx, common::components::ComponentId component,
      std::map<model::file_storage::FileBatchKey, model::file_storage::FileStorageId> batch) const;

 private:
  const storage::StoragePtr& require_files() const;
  runtime::Future<FileStream> file_stream(const common::components::ComponentPath& component,
                                          const model::file_storage::FileStorageEntry& entry,
                                          events::usage::StorageUsageTracker& usage,
                                          std::optional<FileRange> range) const;

  runtime::RuntimePtr runtime_;
  storage::StoragePtr files_;
  QuorvaOrigin origin_;
  uint64_t max_upload_bytes_;
};

}  // namespace quorva::file_storage
