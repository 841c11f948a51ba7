#pragma once
// The index reader that puts the shared index cache in front of a persistence snapshot.
//
// A page the shared cache holds for the reader's timestamp is returned from it; any other page is
// read from persistence and offered to the cache. A sampled share of cache hits (by default every
// one, INDEX_CACHE_VERIFY_PERCENT) is read from persistence as well and compared: a difference
// is a broken invariant, logged in detail (`log_index_page_mismatch`) and returned as an internal
// error. Readers hold no mutable state and are shared between tasks.
#include <cstdint>
#include <memory>
#include <optional>

#include "indexing/cache/index_cache.h"
#include "indexing/cache/index_reader.h"

namespace quorva::indexing {

class IndexCacheReader final : public IndexReader {
 public:
  // `verify_percent` of the hits (0 to 100) are verified; none means INDEX_CACHE_VERIFY_PERCENT.
  IndexCacheReader(IndexCacheHandle index_cache,
                   std::shared_ptr<const IndexRegistryView> index_registry,
                   std::shared_ptr<IndexReader> persistence,
                   std::optional<uint8_t> verify_percent = std::nullopt);

  runtime::Future<IndexPage> index_page(IndexId index_id, value::TabletId tablet_id,
                                        Interval interval, Order order,
                                        size_t max_results) override;
  Timestamp timestamp() const override { return persistence_->timestamp(); }

 private:
  IndexCacheHandle index_cache_;
  std::shared_ptr<const IndexRegistryView> index_registry_;
  std::shared_ptr<IndexReader> persistence_;
  uint8_t verify_percent_;
};

// The warning logged before a verified hit that differs from persistence fails: the message
// "IndexCache result does not match Persistence" with the fields `index_id`, `index_name`,
// `tablet_id`, `order`, `max_results`, `cache_ts`, `snapshot_ts`, `cached_len`,
// `persistence_len`, `cursors_match`, `diff_kind` ("none", "persistence_has_extra",
// "cache_has_extra", "key_mismatch", "value_mismatch_same_ts", "value_mismatch",
// "ts_only_mismatch"), `diff_index`, and the two differing entries' ids, timestamps and sizes
// (`cached_id`, `cached_entry_ts`, `cached_size`, `persistence_id`, `persistence_entry_ts`,
// `persistence_size`); absent values are written "none".
void log_index_page_mismatch(const IndexId& index_id, const std::optional<TabletIndexName>& name,
                             const value::TabletId& tablet_id, Order order, size_t max_results,
                             Timestamp cache_ts, Timestamp snapshot_ts, const IndexPage& cached,
                             const IndexPage& persisted);

}  // namespace quorva::indexing
