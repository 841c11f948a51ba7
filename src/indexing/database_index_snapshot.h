#pragma once
// DatabaseIndexSnapshot: one transaction's database-index range reads at its snapshot timestamp.
//
// Each requested range is answered from, in order: the index registry at the snapshot (the index
// must be an enabled database index), the in-memory indexes (indexes of tables held whole in
// memory answer completely), the transaction's own cache, and, for every interval still missing,
// the index reader (the shared index cache in front of persistence, or persistence alone). What
// was fetched is cached, under every enabled database index of each fetched document's table,
// once the whole batch has been answered; `into_cache` hands the cache back at the end.
//
// Caching a fetched document under the table's other indexes is deferred while the cache is
// clear of its size limit: those entries are made when a read of such an index needs them, or
// when the cache is looked at (`cache`, `into_cache`). So are the entries under the index read
// (with the interval read) when every fetched key's prefix lies in that interval: they are made
// when a read of that index meets the interval, or when the cache is looked at. Entries are made per index in the order
// the documents were fetched, and no refusal can occur while deferring, so the cache comes out
// exactly as if every document had been cached at once; a transaction that never reads the
// other indexes (a range scan) skips that work.
//
// A read of an index that is missing, backfilling or staged fails with the registry's error, so
// a caller never mistakes an index it may not read for an empty one. The one exception is an
// index the transaction itself created (`note_index_created`): its committed contents are empty
// by definition, so such a read answers an empty page with the end cursor.
//
// A snapshot is owned by one transaction; `range_batch` needs exclusive access. Inside a batch up
// to 20 reads run at once in the calling task, sharing the snapshot read-only; a read fetches its
// cache misses in place, under a "fetch_cache_misses" span.
//
// Read-ahead: a lone read that continues a scan (its interval is exactly what remained after the
// previous lone read's full page of the same index, order and size) and again stops at a full
// page read from the index reader starts reading what follows in a task of its own
// ("fetch_cache_misses"), a chunk of up to 8 pages (and 1,024 entries) at a time, so that the
// reader works while the caller handles the page it has. When a chunk arrives the next one is
// started. A read takes a page read ahead only where it would have asked the reader for exactly
// that interval, order and size; anything else drops what was read ahead. The reader reads at
// the snapshot's fixed timestamp, so the first `max_size` entries of a chunk (with the cursor
// after the last of them) are the page the read would have fetched itself: answers, the cache
// and its intervals come out the same. A chunk whose read failed is read again in place, page by
// page; copies of the snapshot start without a read-ahead, and a dropped snapshot stops it.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "common/interval/interval.h"
#include "common/persistence/index_reader.h"
#include "common/runtime/runtime.h"
#include "indexing/cache/database_index_snapshot_cache.h"
#include "indexing/cache/index_cache.h"
#include "indexing/cache/index_reader.h"
#include "indexing/in_memory_indexes.h"
#include "indexing/index_registry.h"
#include "value/table_mapping.h"

namespace quorva::indexing {

// BadRequest "IndexNotADatabaseIndex": "Index {} is not a database index".
errors::Error index_not_a_database_index_error(const IndexName& name);

// One entry of a range answer.
struct IndexRangeEntry {
  IndexKeyBytes key;
  Timestamp ts;
  LazyDocument document;
};

// A successful range answer: the entries in the requested order, and the cursor: after the last
// entry's key when the read stopped at (or past) `max_size`, the end when the interval was read
// to its end.
struct IndexRangeResponse {
  std::vector<IndexRangeEntry> page;
  CursorPosition cursor = CursorPosition::end();
};

// The answer to one request: a response or the request's own error.
using RangeAnswer = std::variant<IndexRangeResponse, errors::Error>;

// What a read fetched from the index reader, to be cached after the batch.
struct CacheMissRecord {
  IndexId index_id;
  std::vector<std::pair<Timestamp, PackedDocument>> fetched;
  // The part of the request's interval that has now been read.
  Interval interval;
};

// The result of `fetch_cache_misses`.
struct FetchedRange {
  std::vector<IndexRangeEntry> results;
  std::vector<std::pair<Timestamp, PackedDocument>> fetched;
  CursorPosition cursor = CursorPosition::end();
};

// The snapshot's registry as the shared index cache sees it.
class RegistryView final : public IndexRegistryView {
 public:
  explicit RegistryView(IndexRegistry registry) : registry_(std::move(registry)) {}
  std::optional<TabletIndexName> enabled_index_by_index_id(const IndexId& id) const override;

 private:
  IndexRegistry registry_;
};

class DatabaseIndexSnapshot {
 public:
  // The most reads of one batch in flight at once.
  static constexpr size_t kMaxConcurrentReads = 20;

  // With `index_cache`, pages are read through a new `IndexCacheReader` over the handle, a copy
  // of the registry and `persistence_snapshot`; without it, from `persistence_snapshot` itself.
  // `cache` is carried over from an earlier transaction, or starts empty.
  DatabaseIndexSnapshot(IndexRegistry index_registry, InMemoryIndexesPtr in_memory_indexes,
                        value::TableMapping table_mapping,
                        std::shared_ptr<IndexReader> persistence_snapshot,
                        std::optional<IndexCacheHandle> index_cache,
                        std::optional<DatabaseIndexSnapshotCache> cache);

  // One answer per request, in request order. Every request's failure stays in its own slot.
  // The requests must stay alive until the returned future has completed.
  runtime::Future<std::vector<RangeAnswer>> range_batch(std::vector<const RangeRequest*> requests);

  // Reads the misses of one request from `reader`, in order, stopping once the results hold
  // `max_size` entries. Needs nothing of the snapshot, so it can run as a task of its own. With
  // `first_page`, that is the reader's page for the first miss.
  static runtime::Future<FetchedRange> fetch_cache_misses(
      std::shared_ptr<IndexReader> reader, IndexId index_id, RangeRequest request,
      std::vector<DatabaseIndexSnapshotCacheResult> cache_results,
      std::optional<IndexPage> first_page = std::nullopt);

  // Caches fetched documents under every enabled database index of their tables and, size
  // permitting, records `interval` as read through `index_id`.
  void populate_cache_misses(const IndexId& index_id,
                             const std::vector<std::pair<Timestamp, PackedDocument>>& fetched,
                             Interval interval);
  void populate_cache_misses(const IndexId& index_id,
                             std::vector<std::pair<Timestamp, PackedDocument>>&& fetched,
                             Interval interval);

  // Tells the snapshot that the transaction created the index: reads of it answer empty.
  void note_index_created(TabletIndexName name) { created_indexes_.insert(std::move(name)); }

  // The cache with every deferred entry made. Not while a batch is being read.
  const DatabaseIndexSnapshotCache& cache() const {
    make_deferred_entries();
    return cache_;
  }
  const std::shared_ptr<IndexReader>& index_reader() const noexcept { return index_reader_; }
  DatabaseIndexSnapshotCache into_cache() && {
    make_deferred_entries();
    return std::move(cache_);
  }

 private:
  struct ReadOutcome {
    RangeAnswer answer;
    std::optional<CacheMissRecord> record;
    // Whether the index reader was asked for a page (a read-ahead's page counts).
    bool read_from_reader = false;
  };

  // The read-ahead state of a snapshot (see the header comment). Copies start empty; dropping
  // it, or a read that does not continue the scan, stops the chunk being read.
  class ReadAhead {
   public:
    // One page request as the index reader receives it.
    struct Key {
      IndexId index_id;
      value::TabletId tablet;
      Interval interval;
      Order order;
      uint64_t max_size;
      friend bool operator==(const Key&, const Key&) = default;
    };
    ReadAhead() = default;
    ReadAhead(const ReadAhead&) noexcept {}
    ReadAhead& operator=(const ReadAhead& other) noexcept {
      if (this != &other) stop();
      return *this;
    }
    ReadAhead(ReadAhead&& other) noexcept;
    ReadAhead& operator=(ReadAhead&& other) noexcept;
    ~ReadAhead() { stop(); }

    // The page for exactly `key`, when it was read ahead: cut from the chunk at hand, or from the
    // chunk being read once it arrives (which starts reading the chunk after it). None, with
    // everything read ahead dropped, when `key` is not where the scan continues.
    runtime::Future<std::optional<IndexPage>> take(const Key& key);
    // Starts reading the chunk that begins at `key` (nothing at hand or in flight).
    void start(boost::asio::any_io_executor ex, std::shared_ptr<IndexReader> reader,
               Key key);
    // Drops everything read ahead, stopping a chunk being read.
    void stop();
    bool idle() const noexcept { return !ready_ && !in_flight_; }

    // Where a scan's next lone read continues after the last full page read in place.
    std::optional<Key> expected;

   private:
    // The chunk's request and its task (which answers none when its read failed).
    struct InFlight;
    // Cuts the page for `key` off the chunk at hand.
    IndexPage cut(const Key& key);

    // The chunk at hand: its entries not handed out yet, and the request they answer first.
    std::optional<std::pair<Key, IndexPage>> ready_;
    // The chunk being read: it begins where the chunk at hand ends.
    std::shared_ptr<InFlight> in_flight_;
    std::optional<boost::asio::any_io_executor> executor_;
    std::shared_ptr<IndexReader> reader_;
  };

  // `ahead`: the snapshot's read-ahead, for a lone read (null inside a batch).
  runtime::Future<ReadOutcome> read(const RangeRequest& request, ReadAhead* ahead) const;
  runtime::Future<ReadOutcome> read_checked(const RangeRequest& request, ReadAhead* ahead) const;
  // After a lone read: notes where a scan continues and, for a continuing scan, starts reading
  // its next page.
  void plan_read_ahead(const boost::asio::any_io_executor& ex, const RangeRequest& request,
                       const ReadOutcome& outcome);

  // Documents fetched through `index_id` whose entries under the other indexes of their table
  // are not made yet; and, when every key's prefix lies in the interval read, their entries
  // under `index_id` itself with that interval (`own_interval`).
  struct DeferredDocuments {
    IndexId index_id;
    std::vector<std::pair<Timestamp, PackedDocument>> fetched;
    // The keys under `index_id`, each with its document's position in `fetched`.
    std::vector<std::pair<IndexKeyBytes, size_t>> own_keys;
    std::optional<Interval> own_interval;
    bool own_track_size = false;
  };
  template <typename Fetched>
  void populate_fetched(const IndexId& index_id, Fetched&& fetched, Interval interval);
  // Caches every fetched document under every enabled database index of its table, as they come.
  void populate_now(const IndexId& index_id,
                    const std::vector<std::pair<Timestamp, PackedDocument>>& fetched,
                    Interval interval);
  // Makes the deferred entries of one index (of every index). The entries of the documents
  // read through the index itself are made only where their interval meets `request`.
  void make_deferred_entries(const IndexId& index_id, const Interval& request) const;
  void make_deferred_entries() const;
  // Makes the deferred entries of `deferred_[i]` under its own index.
  void make_own_entries(size_t i) const;

  IndexRegistry index_registry_;
  value::TableMapping table_mapping_;
  // Mutable for the deferred entries only: what a reader of the cache sees never changes.
  mutable DatabaseIndexSnapshotCache cache_;
  // Oldest first; shared by copies of the snapshot (never changed once added).
  mutable std::vector<std::shared_ptr<const DeferredDocuments>> deferred_;
  // Per index: how many of `deferred_` have their entries under it made.
  mutable std::map<IndexId, size_t> deferred_made_;
  // Per entry of `deferred_`: whether its entries under its own index are still to be made.
  mutable std::vector<bool> own_pending_;
  // At least the cache's size once every deferred entry is made: the size plus every deferred
  // document's bytes.
  uint64_t size_bound_ = 0;
  InMemoryIndexesPtr in_memory_indexes_;
  std::shared_ptr<IndexReader> index_reader_;
  std::set<TabletIndexName> created_indexes_;
  ReadAhead read_ahead_;
};

}  // namespace quorva::indexing
