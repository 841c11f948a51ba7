#pragma once
// The archive cache: stored search files downloaded and unpacked once into directories under a
// local root, kept within a byte bound (least recently used first out), each fetched once however
// many callers ask for it at the same time.
//
// A value's directory is owned by an `IndexTempDirWithSize`; when the last holder of the value
// lets go (normally after eviction), its directory is queued to the cleaner thread
// "search_cache_cleaner", which makes it writable again, deletes it and takes its bytes off
// "orvendale_cache_used_by_type_bytes". Callers get a path with a hold on its directory
// (`CachedPath`): an evicted directory stays on disk until the last hold goes, so a caller that
// keeps the hold while it reads the files never finds them gone.
//
// A fetch (`ArchiveFetcher`) runs as one job on the given pool under ARCHIVE_FETCH_TIMEOUT_SECONDS
// (counted from the start of the computation): a directory named by a fresh UUID (32 hex digits)
// under the root, holding the ZIP's entries, or for `FragmentedVectorSegment` the vector segment
// restored from its tar into "segment". A fetch that fails removes whatever it wrote, so a failed
// or retried fetch leaves nothing under the root; a job still running when its time-out fired
// does the same when it fails later, and drops (so cleans up) its directory when it succeeds.
// Directories of single-file kinds are made read-only (write bits cleared).
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "async_lru/async_lru.h"
#include "common/runtime/bounded_channel.h"
#include "common/runtime/bounded_thread_pool.h"
#include "common/runtime/runtime.h"
#include "common/types/object_key.h"
#include "common/types/search_index_metric_labels.h"
#include "search/metrics.h"
#include "storage/storage.h"

namespace quorva::search::archive {

struct ArchiveKey {
  storage::StorageCacheKey path;
  SearchFileType search_file_type;
  friend bool operator==(const ArchiveKey&, const ArchiveKey&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const ArchiveKey& k) {
    return H::combine(std::move(h), k.path.text, static_cast<uint8_t>(k.search_file_type));
  }
  // Key { path: StorageCacheKey("…"), search_file_type: Text }
  std::string debug_string() const;
};

struct CleanerItem {
  std::filesystem::path path;
  SearchFileType search_file_type;
  uint64_t bytes;
};

// The sending side of the cleaner channel with a shared handle of its thread.
struct CacheCleaner {
  std::shared_ptr<runtime::SpawnHandle> thread;
  runtime::BoundedSender<CleanerItem> sender;
};

// Owner of one fetched directory: its drop queues the directory for deletion and takes its bytes
// off the per-index and per-deployment totals.
class IndexTempDirWithSize {
 public:
  IndexTempDirWithSize(std::filesystem::path path, common::types::SearchIndexMetricLabels labels,
                       CacheCleaner cleaner, uint64_t size, SearchFileType type)
      : path_(std::move(path)),
        labels_(std::move(labels)),
        cleaner_(std::move(cleaner)),
        size_(size),
        type_(type) {}
  ~IndexTempDirWithSize();
  IndexTempDirWithSize(const IndexTempDirWithSize&) = delete;
  IndexTempDirWithSize& operator=(const IndexTempDirWithSize&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  common::types::SearchIndexMetricLabels labels_;
  CacheCleaner cleaner_;
  uint64_t size_;
  SearchFileType type_;
};

struct IndexMeta {
  std::filesystem::path path;
  std::shared_ptr<IndexTempDirWithSize> temp_dir;
  uint64_t bytes = 0;
  uint64_t size() const { return bytes; }
};

// A fetched local path with a hold on its directory: the directory stays on disk while a copy of
// `hold` lives, also after the cache evicted it.
using DirHold = std::shared_ptr<const IndexTempDirWithSize>;
struct CachedPath {
  std::filesystem::path path;
  DirHold hold;
};

// One object of a `get_all`: its kind, and whether the one file inside is wanted.
struct ArchiveRequest {
  common::types::ObjectKey key;
  SearchFileType type;
  bool single_file = false;
};

// Clears the write bits (0o222) of `path` when `readonly`, sets them otherwise.
void set_readonly(const std::filesystem::path& path, bool readonly);

// The body of the cleaner thread.
runtime::Future<void> cleanup_thread(runtime::BoundedReceiver<CleanerItem> receiver);

class ArchiveCacheManager {
 public:
  using Lru = async_lru::AsyncLru<ArchiveKey, IndexMeta>;

  // Starts the cleaner thread and the LRU ("cache", 200 queued computations).
  ArchiveCacheManager(std::filesystem::path root, uint64_t max_size,
                      runtime::BoundedThreadPool pool, size_t max_concurrent_fetches,
                      runtime::RuntimePtr rt);

  // The local path of the stored object: its directory, or "segment" inside it for a vector
  // segment. Failures carry the context "Failed to get cache_key {} in {}".
  runtime::Future<CachedPath> get(storage::StoragePtr storage, common::types::ObjectKey key,
                                  SearchFileType type,
                                  common::types::SearchIndexMetricLabels labels) const;
  // The one file inside that directory; otherwise "Expected one file but found multiple paths:
  // {}" (the paths found, in debug form).
  runtime::Future<CachedPath> get_single_file(storage::StoragePtr storage,
                                              common::types::ObjectKey key, SearchFileType type,
                                              common::types::SearchIndexMetricLabels labels) const;
  // The requests fetched at once under the task name `name`, answered in request order; the
  // first failure ends them.
  runtime::Future<std::vector<CachedPath>> get_all(
      storage::StoragePtr storage, std::vector<ArchiveRequest> requests,
      common::types::SearchIndexMetricLabels labels, std::string_view name) const;

  uint64_t current_size() const { return shared_->cache.current_size(); }
  uint64_t max_size() const { return shared_->max_size; }
  const std::filesystem::path& root() const { return shared_->root; }

 private:
  // The one file found in each fetched single-file directory. A fetch gets a directory of a fresh
  // name that nothing rewrites, so a path once listed stays true while the directory is cached;
  // the memo is emptied when it reaches `kMaxEntries`.
  struct SingleFiles {
    static constexpr size_t kMaxEntries = 4096;
    std::mutex mu;
    std::map<std::filesystem::path, std::filesystem::path> by_dir;
  };
  struct Shared {
    runtime::RuntimePtr rt;
    std::filesystem::path root;
    CacheCleaner cleaner;
    runtime::BoundedThreadPool pool;
    uint64_t max_size;
    Lru cache;
    std::shared_ptr<SingleFiles> single_files = std::make_shared<SingleFiles>();
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace quorva::search::archive
