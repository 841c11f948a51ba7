#pragma once
// Reads of stored objects on a shared `Storage`: whole objects and byte ranges as one stream.
//
// Large ranges are cut into reads of 8 MiB that run up to 16 at a time while their bytes are
// yielded strictly in order; every read is protected by a resumable retry: when a backend stream
// breaks, the rest of that read is asked for again from the first byte not yet yielded, up to 5
// times, at once (each retry reported with "failed while reading stream for {}. {} attempts
// remaining"). Failures before the first byte are thrown; later ones arrive as error items.
#include <cstdint>
#include <optional>

#include "storage/storage.h"

namespace quorva::storage {

inline constexpr uint64_t kReadPieceSize = 8388608;
inline constexpr size_t kReadConcurrency = 16;
inline constexpr int kReadRetries = 5;

// A bound of a byte range: included or excluded offset, or unbounded.
struct RangeBound {
  enum class Kind : uint8_t { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  uint64_t offset = 0;
  static RangeBound included(uint64_t o) { return {Kind::Included, o}; }
  static RangeBound excluded(uint64_t o) { return {Kind::Excluded, o}; }
  static RangeBound unbounded() { return {}; }
};

// None when the object does not exist. A range starting at or past the object's end is an empty
// stream.
runtime::Future<std::optional<StorageGetStream>> get(const StoragePtr& storage,
                                                     const ObjectKey& key);
runtime::Future<std::optional<StorageGetStream>> get_range(const StoragePtr& storage,
                                                           const ObjectKey& key, RangeBound start,
                                                           RangeBound end);
runtime::Future<std::optional<StorageGetStream>> get_fq_object(const StoragePtr& storage,
                                                               const FullyQualifiedObjectKey& key);
runtime::Future<std::optional<StorageGetStream>> get_fq_object_range(
    const StoragePtr& storage, const FullyQualifiedObjectKey& key, RangeBound start,
    RangeBound end);

// [start, end) at once, without a lookup: no read happens until the stream is read, and a missing
// object shows as an error item.
StorageGetStream get_fq_object_exact_range(const StoragePtr& storage,
                                           const FullyQualifiedObjectKey& key, uint64_t start,
                                           uint64_t end);

// The backend's `get_small_range`, its stream resumed after breaks.
runtime::Future<StorageGetStream> get_small_range_with_retries(const StoragePtr& storage,
                                                               const FullyQualifiedObjectKey& key,
                                                               uint64_t start, uint64_t end);
ByteStreamPtr stream_object_with_retries(StoragePtr storage, FullyQualifiedObjectKey key,
                                         ByteStreamPtr stream, uint64_t start, uint64_t end,
                                         int retries);

}  // namespace quorva::storage
