#pragma once
// A transaction's private cache of its database-index reads.
//
// For each index it remembers which key intervals have been read completely at the
// transaction's snapshot and the entries found in them, so that a later read of an overlapping
// range in the same transaction is answered without asking the shared cache or persistence. The
// transaction's index snapshot consults it first and fills it with what it fetched; at the end of
// the transaction it is pruned to what was read (`retain_read_intervals`) and may be brought
// forward over later commits (`apply_write`) for the next transaction.
//
// Invariants: every cached key lies in its index's `intervals`; for every interval there, the
// cache holds every entry of the index in it at the snapshot (or as brought forward).
//
// Size: a document counts as its packed byte length, only when the caller passes `track_size`
// (exactly for the table's `by_id` index, so each fetched document counts once). The total is
// bounded by MAX_TRANSACTION_CACHE_SIZE_BYTES: `populate` refuses once it is exceeded.
//
// A value type with structural sharing: copies are cheap and independent. Not thread-safe for
// writes; `get`, `is_index_tracked` and `tracked_index_ids` may run concurrently with each other.
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/persistent/persistent_map.h"
#include "common/document/packed_document.h"
#include "common/document_index_keys/document_index_keys.h"
#include "common/index/index_key.h"
#include "common/interval/interval.h"
#include "common/interval/interval_set.h"
#include "common/types/index_name.h"
#include "sync_types/timestamp.h"

namespace quorva::indexing {

using common::document::PackedDocument;
using common::index::IndexKeyBytes;
using common::interval::IntervalSet;

// The size limit of a transaction's cache: MAX_TRANSACTION_CACHE_SIZE_BYTES, read once.
uint64_t max_transaction_cache_size();

// One index's cached intervals and entries.
struct IndexDocuments {
  common::interval::IntervalSet intervals;
  // Bytes of this index's documents; kept only on entries that `populate` created with
  // `track_size`.
  std::optional<uint64_t> size;
  persistent::PersistentMap<IndexKeyBytes, std::pair<sync_types::Timestamp, PackedDocument>>
      cached_documents;
};

// A cached entry: key, revision timestamp, document (sharing the cached buffer).
struct CachedDocument {
  IndexKeyBytes key;
  sync_types::Timestamp ts;
  PackedDocument document;
};
// A key range the cache does not hold: read it from the next source.
struct CacheMiss {
  common::interval::Interval interval;
};
using DatabaseIndexSnapshotCacheResult = std::variant<CachedDocument, CacheMiss>;

class DatabaseIndexSnapshotCache {
 public:
  // The empty cache.
  DatabaseIndexSnapshotCache() = default;

  // Caches one entry under the index (replacing an entry with the same key) and adds the key's
  // prefix interval to its intervals. Refused (false, nothing changes) when the cache's size is
  // already above the limit.
  bool populate(const common::types::IndexId& index_id, bool track_size, IndexKeyBytes key,
                sync_types::Timestamp ts, PackedDocument document);
  // `populate` without adding the key's prefix interval, for a caller that adds an interval
  // holding that prefix (`add_interval`) right after: the set comes out the same, and a scan's
  // keys need not be added to it one by one.
  bool populate_covered(const common::types::IndexId& index_id, bool track_size,
                        IndexKeyBytes key, sync_types::Timestamp ts, PackedDocument document);

  // What the cache knows of `interval`, in `order`: cached entries and misses covering the
  // interval. At most three runs of cached entries; the rest after the third is one miss.
  std::vector<DatabaseIndexSnapshotCacheResult> get(const common::types::IndexId& index_id,
                                                    const common::interval::Interval& interval,
                                                    common::interval::Order order) const;

  // Records that `interval` of the index has been read completely (its entries having been
  // cached through `populate`), creating the index's entry (size untracked) if needed.
  void add_interval(const common::types::IndexId& index_id, common::interval::Interval interval);

  // Applies one committed index change at `ts`. False when the size limit forced the whole cache
  // to be emptied.
  bool apply_write(sync_types::Timestamp ts, const common::types::IndexId& index_id,
                   bool track_size, const common::document_index_keys::DatabaseIndexWrite& write);

  void remove_index(const common::types::IndexId& index_id);
  bool is_index_tracked(const common::types::IndexId& index_id) const {
    return cached_indexes_.contains(index_id);
  }
  // Ascending.
  std::vector<common::types::IndexId> tracked_index_ids() const;

  // Prunes every index to the intervals read through it (an index missing from the map is
  // dropped), keeping only the entries inside them.
  void retain_read_intervals(const std::map<common::types::IndexId, IntervalSet>& read_intervals);

  uint64_t size() const noexcept { return size_; }
  const IndexDocuments* index(const common::types::IndexId& index_id) const {
    return cached_indexes_.find(index_id);
  }

 private:
  bool populate_entry(const common::types::IndexId& index_id, bool track_size, IndexKeyBytes key,
                      sync_types::Timestamp ts, PackedDocument document, bool add_prefix);

  persistent::PersistentMap<common::types::IndexId, IndexDocuments> cached_indexes_;
  uint64_t size_ = 0;
};

}  // namespace quorva::indexing
