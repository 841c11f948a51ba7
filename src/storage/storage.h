#pragma once
// The blob store interface: every large object the server keeps outside its database (user
// files, pushed code packages, search index segments, snapshot exports and imports) goes through
// a `Storage`, one per use case, shared by all tasks and threads. Nothing above it knows which
// backend holds the objects (a local directory here; S3 in its own module).
//
// Byte streams: a `ByteStream` yields chunks in order, each either bytes or an error item; an
// error item does not end the stream by itself (consumers decide). Chunks are shared immutable
// buffers, so passing one on never copies it.
//
// Writes of unknown length go through an `Upload` that the store wraps in a `BufferedUpload`
// (buffered_upload.h); reads of whole objects and ranges with retries are `StorageExt`
// (storage_ext.h).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "common/runtime/runtime.h"
#include "common/types/object_key.h"
#include "packed_value/byte_buffer.h"

namespace quorva::storage {

using common::types::FullyQualifiedObjectKey;
using common::types::ObjectKey;
using Bytes = packed_value::ByteBuffer;

// ---- use cases

enum class StorageUseCase : uint8_t { Exports, SnapshotImports, Modules, Files, SearchIndexes };
// "exports", "snapshot_imports", "modules", "files", "search".
std::string_view to_string(StorageUseCase u);

// ---- streams

// One chunk of a stream: bytes, or the error that broke the stream at that point.
using StreamItem = std::variant<Bytes, errors::Error>;

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // The next chunk, or none after the last.
  virtual runtime::Future<std::optional<StreamItem>> next() = 0;
};
using ByteStreamPtr = std::unique_ptr<ByteStream>;

// A stream of the given items, in order.
ByteStreamPtr stream_of(std::vector<StreamItem> items);
// `first`'s items, then `second`'s.
ByteStreamPtr chain_streams(ByteStreamPtr first, ByteStreamPtr second);

// The bytes of an object or a range, read as a stream, with the number of bytes the stream yields
// when read to its end.
struct StorageGetStream {
  int64_t content_length = 0;
  ByteStreamPtr stream;

  // Every chunk, concatenated; the first error item is thrown.
  runtime::Future<std::string> collect() &&;
};

// ---- read results and keys

struct ObjectAttributes {
  uint64_t size = 0;
};

struct ObjectListing {
  ObjectKey key;
  std::chrono::system_clock::time_point last_modified;
};

// The key of a stored object in caches of downloaded objects.
struct StorageCacheKey {
  std::string text;
  // StorageCacheKey("...").
  std::string debug_string() const;
  friend bool operator==(const StorageCacheKey&, const StorageCacheKey&) = default;
};

// The debug form of a key: the type name, then the quoted text in parentheses.
std::string debug_string(const ObjectKey& key);
std::string debug_string(const FullyQualifiedObjectKey& key);

// Where a store keeps its objects: an S3 bucket with a key prefix, or a local directory.
struct StorageTypeProto {
  struct S3 {
    std::string prefix;
    std::string bucket;
  };
  struct Local {
    std::string dir;
  };
  std::variant<S3, Local> v;
};

// Opaque texts of a client-driven upload, understood only by the store that issued them.
struct ClientDrivenUploadToken {
  std::string text;
};
struct ClientDrivenUploadPartToken {
  std::string text;
};

// The local directory store's client-driven upload: the key and the path of the file being
// written. Its token is {"objectKey": key, "filepath": path} (the path null when not UTF-8).
struct ClientDrivenUpload {
  ObjectKey object_key;
  std::string filepath;

  ClientDrivenUploadToken to_token() const;
  // Fails with the JSON reader's error, "missing objectKey" (also for a text that is not a JSON
  // object), "objectKey should be str", the key check's error, "missing filepath" or "filepath
  // should be str".
  static ClientDrivenUpload from_token(const ClientDrivenUploadToken& token);
};

// Raised by a backend when a requested byte range lies beyond the object's end; readers treat it
// as an empty read.
class InvalidGetRangeError final : public errors::ErrorObjectBase<InvalidGetRangeError> {
 public:
  std::string display() const override { return "Requested get range exceeds object's size"; }
  std::string debug_string() const { return "InvalidGetRangeError"; }
};

// ---- uploads

// An open write of one new object, used by one task at a time.
class Upload {
 public:
  virtual ~Upload() = default;
  // One part, written after the parts written before.
  virtual runtime::Future<void> write(Bytes part) = 0;
  // Every item of the stream becomes one part, in order; an error item or a failed part ends the
  // call with that error. A backend may send several parts at once.
  virtual runtime::Future<void> try_write_parallel(ByteStream& parts) = 0;
  // Ends the upload without completing it; no other call may follow.
  virtual runtime::Future<void> abort() = 0;
  // Finishes the upload and gives the new object's key; no other call may follow.
  virtual runtime::Future<ObjectKey> complete() = 0;
};

class BufferedUpload;

// ---- the store

class Storage {
 public:
  virtual ~Storage() = default;

  virtual std::string debug_string() const = 0;

  virtual runtime::Future<BufferedUpload> start_upload() = 0;
  virtual runtime::Future<ClientDrivenUploadToken> start_client_driven_upload() = 0;
  virtual runtime::Future<ClientDrivenUploadPartToken> upload_part(
      const ClientDrivenUploadToken& token, uint16_t part_number, Bytes part) = 0;
  virtual runtime::Future<ObjectKey> finish_client_driven_upload(
      const ClientDrivenUploadToken& token, std::vector<ClientDrivenUploadPartToken> parts) = 0;
  virtual runtime::Future<std::string> signed_url(ObjectKey key, runtime::Duration lifetime) = 0;
  virtual runtime::Future<std::pair<ObjectKey, std::string>> presigned_upload_url(
      runtime::Duration lifetime) = 0;
  virtual runtime::Future<std::optional<ObjectAttributes>> get_object_attributes(
      const ObjectKey& key) = 0;
  virtual runtime::Future<std::optional<ObjectAttributes>> get_fq_object_attributes(
      const FullyQualifiedObjectKey& key) = 0;
  // Exactly the bytes [start, end).
  virtual runtime::Future<StorageGetStream> get_small_range(const FullyQualifiedObjectKey& key,
                                                            uint64_t start, uint64_t end) = 0;
  // Whether `get_small_range_and_total_size` is offered (the local directory store does not).
  virtual bool offers_small_range_and_total_size() const { return false; }
  // None when the object is missing; may fail with `InvalidGetRangeError`.
  virtual runtime::Future<std::optional<std::pair<StorageGetStream, uint64_t>>>
  get_small_range_and_total_size(const FullyQualifiedObjectKey& key, uint64_t start, uint64_t end);
  virtual StorageTypeProto storage_type_proto() const = 0;
  virtual StorageCacheKey cache_key(const ObjectKey& key) const = 0;
  virtual FullyQualifiedObjectKey fully_qualified_key(const ObjectKey& key) const = 0;
  virtual ObjectKey test_only_decompose_fully_qualified_key(
      const FullyQualifiedObjectKey& key) const = 0;
  virtual runtime::Future<void> delete_object(const ObjectKey& key) = 0;
  virtual runtime::Future<void> put_object(ObjectKey key, Bytes bytes) = 0;
  virtual runtime::Future<std::vector<ObjectListing>> list_objects(std::string prefix) = 0;
};

using StoragePtr = std::shared_ptr<Storage>;

}  // namespace quorva::storage
