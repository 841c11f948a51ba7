#pragma once
// Stored vector segments on the searcher's side: their validated storage keys, fetching the three
// files through the archive cache, the cache of opened segments, the prefetcher, compaction, and
// the delete views that store a new deleted bitset without touching the segment.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "async_lru/async_lru.h"
#include "common/deleted_bitset/deleted_bitset.h"
#include "common/id_tracker/static_id_tracker.h"
#include "common/runtime/bounded_thread_pool.h"
#include "common/runtime/codel_queue.h"
#include "common/runtime/runtime.h"
#include "common/search_index/segments.h"
#include "common/types/object_key.h"
#include "common/types/search_index_metric_labels.h"
#include "search/archive/cache.h"
#include "storage/storage.h"
#include "vector/brenix_segments.h"
#include "vector_engine/segment/segment/segment.h"

namespace quorva::search::fragmented_segment {

using common::search_index::FragmentedVectorSegment;
using common::search_index::FragmentedVectorSegmentPaths;
using common::types::ObjectKey;
using common::types::SearchIndexMetricLabels;

struct FragmentedSegmentStorageKeys {
  ObjectKey segment;
  ObjectKey id_tracker;
  ObjectKey deleted_bitset;

  // Fields checked in order: an absent one is "Missing path!", a present one must be an object
  // key (its own error).
  static FragmentedSegmentStorageKeys try_from(const FragmentedVectorSegmentPaths& paths);
  // FragmentedSegmentStorageKeys { segment: ObjectKey("…"), id_tracker: …, deleted_bitset: … }
  std::string debug_string() const;
};

// A fetched vector segment's local files, with the holds that keep their directories on disk
// (the archive cache may evict them meanwhile) for as long as the caller keeps them.
struct FetchedVectorSegment {
  vector::UntarredVectorDiskSegmentPaths paths;
  std::vector<archive::DirHold> holds;
};

class FragmentedSegmentFetcher {
 public:
  explicit FragmentedSegmentFetcher(archive::ArchiveCacheManager cache)
      : cache_(std::move(cache)) {}

  // The three files fetched at once: the restored segment directory, the id tracker file and the
  // deleted bitset file. The first failure ends the fetch.
  runtime::Future<FetchedVectorSegment> fetch_fragmented_segment(
      storage::StoragePtr storage, SearchIndexMetricLabels labels,
      FragmentedSegmentStorageKeys keys) const;
  runtime::Future<FetchedVectorSegment> fetch_fragmented_segment(
      storage::StoragePtr storage, SearchIndexMetricLabels labels,
      FragmentedVectorSegmentPaths paths) const;

  // One lazy fetch operation per segment, in list order; nothing runs until the caller runs them.
  std::vector<std::function<runtime::Future<FetchedVectorSegment>()>>
  stream_fetch_fragmented_segments(storage::StoragePtr storage, SearchIndexMetricLabels labels,
                                   std::vector<FragmentedSegmentStorageKeys> segments) const;

  const archive::ArchiveCacheManager& cache() const { return cache_; }

 private:
  archive::ArchiveCacheManager cache_;
};

// One opened vector segment, counted 1 by the vector segment cache. Its files stay on disk while
// it is cached.
struct SizedVectorSegment {
  std::shared_ptr<const segment::Segment> segment;
  std::vector<archive::DirHold> holds;
  uint64_t size() const { return 1; }
};

struct UntarredPathsHash {
  size_t operator()(const vector::UntarredVectorDiskSegmentPaths& p) const {
    return absl::Hash<vector::UntarredVectorDiskSegmentPaths>()(p);
  }
};

// Opened vector segments by local paths, loaded on the "vector" pool.
class VectorSegmentCache {
 public:
  VectorSegmentCache(runtime::RuntimePtr rt, uint64_t max_size, size_t concurrency,
                     runtime::BoundedThreadPool pool);
  runtime::Future<std::shared_ptr<const SizedVectorSegment>> get(
      FetchedVectorSegment fetched) const;

 private:
  mutable async_lru::AsyncLru<vector::UntarredVectorDiskSegmentPaths, SizedVectorSegment> cache_;
  mutable runtime::BoundedThreadPool pool_;
};

struct FragmentedSegmentPrefetchRequest {
  std::vector<FragmentedSegmentStorageKeys> segments;
  SearchIndexMetricLabels labels;
  storage::StoragePtr storage;
};

// Fills the archive cache ahead of use: requests go into a queue of 100; one worker task
// ("prefetch_worker") runs at most `max_concurrent` of them, each fetching its segments one after
// another. Expired or overloaded requests count in `vector_prefetch_expirations_total`; other
// failures are logged and reported. Nothing in the searcher sends requests.
class FragmentedSegmentPrefetcher {
 public:
  FragmentedSegmentPrefetcher(runtime::RuntimePtr rt, FragmentedSegmentFetcher fetcher,
                              size_t max_concurrent);
  // Ends the queue and lets the worker finish what runs, then log its last line and end.
  ~FragmentedSegmentPrefetcher();
  FragmentedSegmentPrefetcher(const FragmentedSegmentPrefetcher&) = delete;
  FragmentedSegmentPrefetcher& operator=(const FragmentedSegmentPrefetcher&) = delete;
  // Fails at once with `QueueFull` when 100 requests wait.
  void prefetch(FragmentedSegmentPrefetchRequest request);

 private:
  runtime::CoDelQueueSender<FragmentedSegmentPrefetchRequest> sender_;
  std::unique_ptr<runtime::SpawnHandle> worker_;
};

// Merges stored vector segments into one new stored segment (on the "vector_compactor" pool).
class FragmentedSegmentCompactor {
 public:
  FragmentedSegmentCompactor(runtime::RuntimePtr rt, FragmentedSegmentFetcher fetcher,
                             runtime::BoundedThreadPool pool)
      : rt_(std::move(rt)), fetcher_(std::move(fetcher)), pool_(std::move(pool)) {}
  // The new segment's record, after its upload; its working directory is gone on every outcome.
  runtime::Future<FragmentedVectorSegment> compact(storage::StoragePtr storage,
                                                   std::vector<FragmentedSegmentStorageKeys> keys,
                                                   size_t dimension,
                                                   SearchIndexMetricLabels labels) const;

 private:
  runtime::RuntimePtr rt_;
  FragmentedSegmentFetcher fetcher_;
  mutable runtime::BoundedThreadPool pool_;
};

// One stored segment opened for delete updates: only its id tracker and deleted bitset are
// downloaded; new deletes go into the bitset, and only a changed bitset is uploaded again (as a
// new object; the old one stays).
class MutableFragmentedSegmentMetadata {
 public:
  static runtime::Future<MutableFragmentedSegmentMetadata> download(
      storage::StoragePtr storage, FragmentedVectorSegment segment);
  // Marks the point deleted when this segment holds it live; whether it did.
  bool maybe_delete(const segment::ExtendedPointId& point);
  // The record unchanged when nothing changed; else the new deleted bitset's key and count.
  runtime::Future<FragmentedVectorSegment> upload_deleted_bitset(storage::StoragePtr storage) &&;

  const FragmentedVectorSegment& segment() const { return segment_; }
  const common::deleted_bitset::DeletedBitset& deleted_bitset() const { return *deleted_; }
  bool changed() const { return changed_; }

 private:
  MutableFragmentedSegmentMetadata(FragmentedVectorSegment s,
                                   std::shared_ptr<common::id_tracker::StaticIdTracker> ids,
                                   std::shared_ptr<common::deleted_bitset::DeletedBitset> deleted)
      : segment_(std::move(s)), ids_(std::move(ids)), deleted_(std::move(deleted)) {}
  FragmentedVectorSegment segment_;
  std::shared_ptr<common::id_tracker::StaticIdTracker> ids_;
  std::shared_ptr<common::deleted_bitset::DeletedBitset> deleted_;
  bool changed_ = false;
};

// The stored segments of an index whose deletes a flush or compaction updates.
class PreviousVectorSegments final : public vector::PreviousVectorSegmentsDeleter {
 public:
  explicit PreviousVectorSegments(std::vector<MutableFragmentedSegmentMetadata> segments)
      : segments_(std::move(segments)) {}
  // Marks the document deleted in every segment that holds it live.
  void maybe_delete_quorva(const value::InternalId& id);
  void maybe_delete_brenix(const segment::ExtendedPointId& point) override;

  std::vector<MutableFragmentedSegmentMetadata>& segments() { return segments_; }

 private:
  std::vector<MutableFragmentedSegmentMetadata> segments_;
};

}  // namespace quorva::search::fragmented_segment
