#pragma once
// The shared index cache: one process-wide cache of database-index pages read from persistence,
// shared by every deployment the process serves and bounded by an approximate byte size.
//
// A cached page answers later reads of exactly the same request (deployment, index, interval,
// order and page size) at any timestamp at or after the one it was read at, for as long as no
// committed write has touched its interval. Three mechanisms keep that true:
// 1. every cached page has its interval registered in a per-deployment, per-index interval
//    registry (`IndexIntervals`), so that each committed index write finds the cached pages whose
//    interval holds a key it removes or adds and removes them (`apply_writes`, called by the
//    committer after every commit);
// 2. a page read at T is stored not yet valid; it becomes valid only once the write log shows
//    that no write committed after T touched its interval or changed its index's definition,
//    which closes the window between the read and the registration of its interval;
// 3. a page is served only while its interval is still registered: dropping an index's or a
//    deployment's registrations makes their pages unreachable at once; they are dropped lazily.
//
// Ordering with commits: the committer appends a commit to the write log, then calls
// `apply_writes`, then publishes the snapshot; `populate` registers its interval before it reads
// the write log. A write committed after the read timestamp is therefore either in the log when
// `populate` reads it, or applied by `apply_writes` after the registration (which removes the
// entry): a page never becomes valid while missing a committed write.
//
// Lock order (never the other way round):
//   cache shard mutex (AtomicCache; only around `populate`'s validation decision)
//   -> deployments map shard -> index map shard -> IndexIntervals mutex.
// No cache operation is made while a registry lock is held, because the removal listener takes
// them; `get`, `apply_writes`, `remove_deployment` and the listener release the map locks
// (keeping a shared handle to the `IndexIntervals`) before they take its mutex, and release the
// mutex before they call the cache.
//
// Every operation may run on many threads at once; none of them fails: every doubt ends in a
// miss or in not caching.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/interval/interval.h"
#include "common/types/index_name.h"
#include "indexing/cache/atomic_cache.h"
#include "indexing/cache/concurrent_map.h"
#include "indexing/cache/index_reader.h"
#include "indexing/cache/write_log_index_reader.h"
#include "interval_map/interval_map.h"
#include "sync_types/timestamp.h"
#include "value/table_name.h"

namespace quorva::indexing {

using common::types::IndexId;
using common::types::TabletIndexName;

// A deployment's number in the shared cache, handed out in increasing order from 0.
class DeploymentId {
 public:
  constexpr DeploymentId() = default;
  constexpr explicit DeploymentId(uint32_t value) : value_(value) {}
  uint32_t value() const noexcept { return value_; }
  // "DeploymentId(<n>)"
  std::string debug_string() const { return "DeploymentId(" + std::to_string(value_) + ")"; }
  friend std::ostream& operator<<(std::ostream& os, DeploymentId d) {
    return os << d.debug_string();
  }
  friend constexpr auto operator<=>(DeploymentId, DeploymentId) = default;

 private:
  uint32_t value_ = 0;
};

// What the shared cache needs of a snapshot's index registry. The index registry of a snapshot
// answers it (`enabled_index_by_index_id`).
class IndexRegistryView {
 public:
  virtual ~IndexRegistryView() = default;
  // The name of the enabled index with this id; none when no enabled index has it.
  virtual std::optional<TabletIndexName> enabled_index_by_index_id(const IndexId& id) const = 0;
};

using SharedInterval = std::shared_ptr<const Interval>;

// The key of one cached page. Equal when every field is (intervals by value).
struct CacheKey {
  DeploymentId deployment_id;
  IndexId index_id;
  SharedInterval interval;
  Order order = Order::Asc;
  uint64_t max_results = 0;

  friend bool operator==(const CacheKey& a, const CacheKey& b) noexcept {
    return a.deployment_id == b.deployment_id && a.index_id == b.index_id && a.order == b.order &&
           a.max_results == b.max_results && *a.interval == *b.interval;
  }
};
struct CacheKeyHash {
  size_t operator()(const CacheKey& k) const noexcept;
};

// One cached page.
struct CachedInterval {
  // The page's entries, ascending by key.
  std::shared_ptr<const std::vector<IndexEntryPtr>> entries;
  CursorPosition cursor = CursorPosition::end();
  // Sum of `index_entry_size` over the entries.
  uint64_t size = 0;
  // When the page was read from persistence.
  Timestamp ts = Timestamp::min();
  // The `populate` call that stored it (unique process-wide).
  uint64_t populate_id = 0;
  // Only valid pages are served: set once `populate` has examined the write log.
  bool valid = false;
  Order order = Order::Asc;
};
using CachedIntervalPtr = std::shared_ptr<const CachedInterval>;

// 2 x (40 + the interval's start and end key capacities) + 80 + `size` + the cursor key's
// capacity, saturated at the largest 32-bit weight.
uint32_t cache_entry_weight(const CacheKey& key, const CachedInterval& value) noexcept;

// A page as `get` returns it: entries in the requested order, the cursor, the read timestamp.
struct CachedPage {
  std::vector<IndexEntryPtr> entries;
  CursorPosition cursor;
  Timestamp ts;
};

// What a registration of an interval stands for.
struct RegisteredKey {
  SharedInterval interval;
  Order order = Order::Asc;
  uint64_t max_results = 0;

  friend bool operator==(const RegisteredKey& a, const RegisteredKey& b) noexcept {
    return a.order == b.order && a.max_results == b.max_results && *a.interval == *b.interval;
  }
};
struct RegisteredKeyHash {
  size_t operator()(const RegisteredKey& k) const noexcept;
};

// The interval registry of one (deployment, index): each registration under a numeric id in an
// interval map searchable by key, with a count of how often it was registered and not yet
// unregistered. Thread-safe (one mutex).
class IndexIntervals {
 public:
  IndexIntervals() = default;

  // Adds one registration of `key`; a new key gets the next id. Ends the process when the
  // interval map refuses another interval ("stored more than u32::MAX intervals?").
  void register_key(const RegisteredKey& key);
  // Removes one registration of `key` (its id goes when the count reaches 0). Unknown keys are
  // ignored.
  void unregister_key(const RegisteredKey& key);
  bool contains(const RegisteredKey& key) const;
  bool is_empty() const;
  // Every registered key.
  std::vector<RegisteredKey> keys() const;
  // Every registered key whose interval contains `removed` or `added`, each once.
  std::vector<RegisteredKey> query_keys(std::optional<common::interval::KeyBytes> removed,
                                        std::optional<common::interval::KeyBytes> added) const;
  // The registration count of `key` (0 when absent).
  uint64_t count(const RegisteredKey& key) const;

 private:
  // Last in the lock order: taken after the map shards (if any are held) and released before any
  // cache operation.
  mutable std::mutex mu_;
  interval_map::IntervalMap interval_map_;
  uint64_t next_id_ = 0;
  absl::flat_hash_map<uint64_t, RegisteredKey> keys_by_id_;
  absl::flat_hash_map<RegisteredKey, std::pair<uint64_t, uint64_t>, RegisteredKeyHash>
      ids_by_key_;  // key -> (id, count)
};

// The outcome of one `populate`, as its timer's `result` label.
enum class PopulateResult {
  AlreadyExists,
  UnknownIndex,
  OutOfRetention,
  Invalid,
  ForeignEntry,
  Populated,
};
// "already_exists", "unknown_index", "out_of_retention", "invalid", "foreign_entry", "populated"
const char* populate_result_label(PopulateResult r) noexcept;

namespace detail {
struct IndexCacheState;
}

class IndexCacheHandle;

// A deployment's share of the cache before its database completes it into a handle.
class PartialIndexCacheHandle {
 public:
  DeploymentId deployment_id() const noexcept { return deployment_id_; }
  // The handle, with the deployment's write log and the tablet of its `_index` table.
  IndexCacheHandle complete(std::shared_ptr<const WriteLogIndexReader> write_log,
                            value::TabletId index_table) const;

 private:
  friend class IndexCache;
  PartialIndexCacheHandle(std::shared_ptr<detail::IndexCacheState> state, DeploymentId id)
      : state_(std::move(state)), deployment_id_(id) {}
  std::shared_ptr<detail::IndexCacheState> state_;
  DeploymentId deployment_id_;
};

// The process-wide cache. Copies refer to the same cache.
class IndexCache {
 public:
  // `capacity` in weight units (about bytes); the server passes INDEX_CACHE_SIZE.
  explicit IndexCache(uint64_t capacity);

  // A fresh deployment id and the shared parts. Ends the process at the last 32-bit id
  // ("DeploymentId overflow").
  PartialIndexCacheHandle new_handle();
  // Drops the deployment's registrations and every page they name.
  void remove_deployment(DeploymentId deployment_id);
  bool is_interval_tracked(DeploymentId deployment_id, const IndexId& index_id,
                           const Interval& interval, Order order, uint64_t max_results) const;

  // The stored entries' total weight and count.
  uint64_t weighted_size() const;
  size_t entry_count() const;

 private:
  friend class IndexCacheHandle;
  explicit IndexCache(std::shared_ptr<detail::IndexCacheState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::IndexCacheState> state_;
};

// One deployment's handle on the shared cache; cheap to copy, shared by its snapshots and
// readers.
class IndexCacheHandle {
 public:
  // The page cached for exactly this request, if one is valid for a reader at `ts` (read at or
  // before it) and its interval is still registered. An entry that is no longer registered is
  // removed.
  std::optional<CachedPage> get(const IndexId& index_id, const SharedInterval& interval,
                                Timestamp ts, Order order, uint64_t max_results) const;

  // Offers a page read from persistence at `ts`; its entries are taken over. `registry` is the
  // index registry of the reader's snapshot. Never fails; the result says what happened (callers
  // need not look at it).
  PopulateResult populate(const IndexId& index_id, const SharedInterval& interval, Timestamp ts,
                          Order order, uint64_t max_results, IndexPage page,
                          const IndexRegistryView& registry) const;

  // The index writes of one index in one commit.
  struct IndexWrites {
    TabletIndexName index_name;
    std::span<const DatabaseIndexWrite> writes;
  };
  // The id of the enabled index of a name in the new snapshot's registry, if any.
  using IndexIdLookup = std::function<std::optional<IndexId>(const TabletIndexName&)>;
  // Removes every cached page that a write of the commit touches. Called by the committer after
  // the commit is in the write log.
  void apply_writes(std::span<const IndexWrites> commit, const IndexIdLookup& index_id_of) const;

  // Drops the index's registrations: its pages become unreachable.
  void remove_index(const IndexId& index_id) const;
  void remove_deployment() const;

  DeploymentId deployment_id() const noexcept { return deployment_id_; }
  const value::TabletId& index_table() const noexcept { return index_table_; }
  // The shared cache this handle belongs to.
  IndexCache cache() const { return IndexCache(state_); }

 private:
  friend class PartialIndexCacheHandle;
  IndexCacheHandle(std::shared_ptr<detail::IndexCacheState> state,
                   std::shared_ptr<const WriteLogIndexReader> write_log,
                   value::TabletId index_table, DeploymentId deployment_id)
      : state_(std::move(state)),
        write_log_(std::move(write_log)),
        index_table_(index_table),
        deployment_id_(deployment_id) {}

  CacheKey key(const IndexId& index_id, const SharedInterval& interval, Order order,
               uint64_t max_results) const {
    return CacheKey{deployment_id_, index_id, interval, order, max_results};
  }

  std::shared_ptr<detail::IndexCacheState> state_;
  std::shared_ptr<const WriteLogIndexReader> write_log_;
  value::TabletId index_table_;
  DeploymentId deployment_id_;
};

}  // namespace quorva::indexing

template <>
struct std::hash<quorva::indexing::DeploymentId> {
  size_t operator()(quorva::indexing::DeploymentId d) const noexcept {
    return std::hash<uint32_t>()(d.value());
  }
};
