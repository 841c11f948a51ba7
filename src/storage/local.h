#pragma once
// The local directory store: each object one file in the use case's directory on the server's
// own disk. The object with key K of use case U under the storage root R is the file
// R/U/K.blob; a key holding "/" places the file in subdirectories, created when it is written.
//
// An upload that is aborted or dropped before it completes removes its file.
//
// Directories are created with mode 0700 and files with mode 0600: the objects are the
// deployment's own (user files among them), not for other local users. A key with an empty, "."
// or ".." segment, or a leading "/", is refused before any file is touched, so that no key (those
// carried back in client-held upload tokens included) reaches outside the directory.
//
// File work runs directly on the calling task; the reads that `StorageExt` makes are at most
// 8 MiB each.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/runtime/runtime.h"
#include "storage/buffered_upload.h"
#include "storage/storage.h"

namespace quorva::storage {

// The parts a local upload takes at most, and the largest part.
inline constexpr uint64_t kLocalMaxNumParts = 10000;
inline constexpr uint64_t kLocalDirMaxPartSize = 8589934592ULL;

// The backend upload of the local store: appends each part to the object's file. An upload made
// with `path` removes that file when it is aborted or dropped before `complete`, so that a failed
// or abandoned upload leaves no partial object behind.
class LocalDirUpload final : public Upload {
 public:
  LocalDirUpload(ObjectKey key, int fd, std::string path = {})
      : key_(std::move(key)), fd_(fd), path_(std::move(path)) {}
  LocalDirUpload(const LocalDirUpload&) = delete;
  LocalDirUpload& operator=(const LocalDirUpload&) = delete;
  ~LocalDirUpload() override;

  runtime::Future<void> write(Bytes part) override;
  runtime::Future<void> try_write_parallel(ByteStream& parts) override;
  runtime::Future<void> abort() override;
  // Flushes the file's data and metadata, and the directory entry that names it, to the device,
  // closes it and gives the key.
  runtime::Future<ObjectKey> complete() override;

  uint64_t num_parts() const { return num_parts_; }

 private:
  void write_part(const Bytes& part);

  ObjectKey key_;
  uint64_t num_parts_ = 0;
  int fd_;  // -1 once completed or aborted
  std::string path_;
};

class LocalDirStorage final : public Storage, public std::enable_shared_from_this<LocalDirStorage> {
 public:
  // The store of `use_case` under `root` (made absolute from the working directory when
  // relative), its directory created with its missing parents. An empty root fails with
  // "Condition failed: `!dir.is_empty()`".
  static std::shared_ptr<LocalDirStorage> for_use_case(runtime::RuntimePtr runtime,
                                                       const std::string& root,
                                                       StorageUseCase use_case);

  const std::string& dir() const { return dir_; }

  // LocalDirStorage { dir: "..." }.
  std::string debug_string() const override;
  runtime::Future<BufferedUpload> start_upload() override;
  runtime::Future<ClientDrivenUploadToken> start_client_driven_upload() override;
  // Client-driven uploads keep each part in a file of its own named by its part number (a part
  // sent again replaces the earlier one); the part token is the number. Finishing writes the
  // object from the parts the tokens name, in the tokens' order (a token listed twice, or one
  // naming no stored part, is refused), then removes the part files.
  runtime::Future<ClientDrivenUploadPartToken> upload_part(const ClientDrivenUploadToken& token,
                                                           uint16_t part_number,
                                                           Bytes part) override;
  runtime::Future<ObjectKey> finish_client_driven_upload(
      const ClientDrivenUploadToken& token,
      std::vector<ClientDrivenUploadPartToken> parts) override;
  // The file URL of the object's path; the lifetime is not used.
  runtime::Future<std::string> signed_url(ObjectKey key, runtime::Duration lifetime) override;
  runtime::Future<std::pair<ObjectKey, std::string>> presigned_upload_url(
      runtime::Duration lifetime) override;
  runtime::Future<std::optional<ObjectAttributes>> get_object_attributes(
      const ObjectKey& key) override;
  // None when the file cannot be opened; the size from the open file's status.
  runtime::Future<std::optional<ObjectAttributes>> get_fq_object_attributes(
      const FullyQualifiedObjectKey& key) override;
  runtime::Future<StorageGetStream> get_small_range(const FullyQualifiedObjectKey& key,
                                                    uint64_t start, uint64_t end) override;
  StorageTypeProto storage_type_proto() const override;
  StorageCacheKey cache_key(const ObjectKey& key) const override;
  // D/K.blob; a key with an empty, "." or ".." segment or a leading "/" is refused.
  FullyQualifiedObjectKey fully_qualified_key(const ObjectKey& key) const override;
  ObjectKey test_only_decompose_fully_qualified_key(
      const FullyQualifiedObjectKey& key) const override;
  runtime::Future<void> delete_object(const ObjectKey& key) override;
  runtime::Future<void> put_object(ObjectKey key, Bytes bytes) override;
  runtime::Future<std::vector<ObjectListing>> list_objects(std::string prefix) override;

 private:
  LocalDirStorage(runtime::RuntimePtr runtime, std::string dir)
      : runtime_(std::move(runtime)), dir_(std::move(dir)) {}
  ObjectKey new_key() const;
  // The upload a token names, its file inside this store and still present.
  ClientDrivenUpload checked_upload(const ClientDrivenUploadToken& token) const;
  // The file of a fully qualified key, checked to lie inside this store's directory.
  std::string checked_path(const FullyQualifiedObjectKey& key) const;

  runtime::RuntimePtr runtime_;
  std::string dir_;
};

}  // namespace quorva::storage
