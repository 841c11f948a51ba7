#pragma once
// The S3 store of one storage use case: the use case's bucket, the deployment's key prefix and a
// share of the process's one S3 client.
//
// Object layout (the storage format of S3 deployments): the object with key K lies in the bucket
// under the S3 key `key_prefix` + K, nothing between them. The prefix is the same in all five
// buckets and ends with "/". The fully qualified key is "{bucket}/{key_prefix}{K}", split back
// at its first "/" (bucket names hold none), so reads by fully qualified key take the bucket from
// the key. Keys the store makes itself are fresh version-4 UUID texts.
//
// Every write is a multipart upload (S3Upload) asking for server-side encryption (AES256) and
// CRC32 checksums unless `AWS_S3_DISABLE_SSE` / `AWS_S3_DISABLE_CHECKSUMS` say otherwise. The
// store holds no mutable state; any number of operations may run at once.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "aws_s3/part.h"
#include "aws_s3/upload.h"
#include "aws_utils/s3_client.h"
#include "common/runtime/runtime.h"
#include "storage/buffered_upload.h"
#include "storage/storage.h"

namespace quorva::aws_s3 {

using common::types::FullyQualifiedObjectKey;
using storage::ObjectAttributes;
using storage::ObjectListing;
using storage::StorageGetStream;

// The bucket and the S3 key of a fully qualified key, split at its first "/". Fails with
// "Invalid fully qualified S3 key FullyQualifiedObjectKey(\"...\")" without one.
std::pair<std::string, std::string> split_fully_qualified_key(const FullyQualifiedObjectKey& key);

// The object's total size from a Content-Range text ("bytes 0-9/1234" gives 1234; "+1234" is
// taken; "*" is not). Fails with "invalid Content-Range header: {debug form}. If your
// S3-compatible storage provider doesn't return this header, set
// AWS_S3_DISABLE_RANGE_PREFETCH=true".
uint64_t total_size_from_content_range(const std::optional<std::string>& content_range);

class S3Storage final : public storage::Storage {
 public:
  // Builds the store on the shared client (`aws_utils::s3_client`); fails only when the client
  // cannot be built.
  static runtime::Future<std::shared_ptr<S3Storage>> new_with_prefix(std::string bucket,
                                                                     std::string key_prefix,
                                                                     runtime::RuntimePtr runtime);
  // A store on a given client (tests of client settings of their own).
  S3Storage(runtime::RuntimePtr runtime, std::string bucket, std::string key_prefix,
            S3ClientPtr client);

  const std::string& bucket() const { return bucket_; }
  const std::string& key_prefix() const { return key_prefix_; }
  const S3ClientPtr& client() const { return client_; }

  // S3Storage { bucket: "...", key_prefix: "..." }.
  std::string debug_string() const override;
  runtime::Future<storage::BufferedUpload> start_upload() override;
  // Opens a multipart upload for `key` (not a new key).
  runtime::Future<std::unique_ptr<S3Upload>> start_upload_with_key(ObjectKey key);
  runtime::Future<storage::ClientDrivenUploadToken> start_client_driven_upload() override;
  // Part numbers 1 to 9,999: 10,000 and above fail with the bad request "Invalid part number",
  // 0 with a plain error; nothing is sent then.
  runtime::Future<storage::ClientDrivenUploadPartToken> upload_part(
      const storage::ClientDrivenUploadToken& token, uint16_t part_number, Bytes part) override;
  // An empty list finishes with one empty part 1. A failed finish leaves the upload open, so it
  // can be finished again.
  runtime::Future<ObjectKey> finish_client_driven_upload(
      const storage::ClientDrivenUploadToken& token,
      std::vector<storage::ClientDrivenUploadPartToken> parts) override;
  // A presigned GetObject URL, computed locally; timed in `sign_url_seconds`.
  runtime::Future<std::string> signed_url(ObjectKey key, runtime::Duration lifetime) override;
  // A fresh key and a presigned PutObject URL that signs only the bucket and its S3 key.
  runtime::Future<std::pair<ObjectKey, std::string>> presigned_upload_url(
      runtime::Duration lifetime) override;
  runtime::Future<std::optional<ObjectAttributes>> get_object_attributes(
      const ObjectKey& key) override;
  runtime::Future<std::optional<ObjectAttributes>> get_fq_object_attributes(
      const FullyQualifiedObjectKey& key) override;
  // An empty range is an empty stream, without a request; a missing object fails with "No such
  // key"; a range past the end fails with `InvalidGetRangeError`.
  runtime::Future<StorageGetStream> get_small_range(const FullyQualifiedObjectKey& key,
                                                    uint64_t start, uint64_t end) override;
  // Offered unless `AWS_S3_DISABLE_RANGE_PREFETCH` is true.
  bool offers_small_range_and_total_size() const override;
  runtime::Future<std::optional<std::pair<StorageGetStream, uint64_t>>>
  get_small_range_and_total_size(const FullyQualifiedObjectKey& key, uint64_t start,
                                 uint64_t end) override;
  storage::StorageTypeProto storage_type_proto() const override;
  // `key_prefix` + key.
  storage::StorageCacheKey cache_key(const ObjectKey& key) const override;
  // "{bucket}/{key_prefix}{key}".
  FullyQualifiedObjectKey fully_qualified_key(const ObjectKey& key) const override;
  // The inverse of `fully_qualified_key`; a key of another bucket or prefix fails.
  ObjectKey test_only_decompose_fully_qualified_key(
      const FullyQualifiedObjectKey& key) const override;
  runtime::Future<void> delete_object(const ObjectKey& key) override;
  // One multipart upload of one part under `key`, replacing an existing object.
  runtime::Future<void> put_object(ObjectKey key, Bytes bytes) override;
  // Every page of ListObjectsV2 under `key_prefix` + `prefix`, keys given without `key_prefix`.
  runtime::Future<std::vector<ObjectListing>> list_objects(std::string prefix) override;

  struct RangeRead {
    StorageGetStream stream;
    std::optional<std::string> content_range;
  };
  // The ranged read both range operations share: none when the object is missing.
  runtime::Future<std::optional<RangeRead>> get_small_range_internal(
      const FullyQualifiedObjectKey& key, uint64_t start, uint64_t end);

 private:
  ObjectKey new_key() const;
  std::string s3_key(const ObjectKey& key) const { return key_prefix_ + key.as_str(); }

  runtime::RuntimePtr runtime_;
  std::string bucket_;
  std::string key_prefix_;
  S3ClientPtr client_;
};

}  // namespace quorva::aws_s3
