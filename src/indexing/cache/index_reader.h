#pragma once
// Paged reads of one database index at a fixed timestamp.
//
// The reader interface itself (`IndexReader`, with `index_page` and `timestamp`) and its entries
// live with the persistence interface, which implements it on a persistence snapshot
// (common/persistence/index_reader.h); the cache-backed reader (index_cache_reader.h) implements
// it over the shared index cache. This header adds what the index layer builds on top:
// - `IndexEntry` equality and size as the shared cache counts it;
// - `RangeRequest`, one range read as a transaction's index snapshot receives it;
// - `index_scan`, which streams every entry of an interval on top of single pages.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <tuple>

#include "common/document/packed_document.h"
#include "common/index/index_key.h"
#include "common/interval/interval.h"
#include "common/persistence/index_reader.h"
#include "common/persistence/stream.h"
#include "common/types/index_name.h"
#include "sync_types/timestamp.h"
#include "value/table_name.h"

namespace quorva::indexing {

using common::interval::CursorPosition;
using common::interval::Interval;
using common::interval::Order;
using common::persistence::IndexPage;
using common::persistence::IndexReader;
using sync_types::Timestamp;
namespace types = common::types;

// The reader's entry: key, revision timestamp and packed document. Shared by reference counting,
// so that a page is held by the shared cache and by every reader of it without copies.
using IndexEntry = common::persistence::IndexPageEntry;
using IndexEntryPtr = std::shared_ptr<const IndexEntry>;

// Equal keys (bytes), timestamps and documents (packed bytes, id and size).
bool index_entry_eq(const IndexEntry& a, const IndexEntry& b) noexcept;
// Pages with the same number of entries, pairwise equal, and equal cursors.
bool index_page_eq(const IndexPage& a, const IndexPage& b) noexcept;

// The fixed bytes an entry costs beyond its key and its packed document.
inline constexpr uint64_t kIndexEntryOverhead = 112;
// The entry's size as the shared cache counts it: the key's allocated capacity, the packed
// document's byte length and the fixed overhead.
inline uint64_t index_entry_size(const IndexEntry& e) noexcept {
  return e.key.bytes().capacity() + e.value.packed_len() + kIndexEntryOverhead;
}

// One range read of a transaction's index snapshot.
struct RangeRequest {
  types::TabletIndexName index_name;
  // The same index named by table name, for messages.
  types::IndexName printable_index_name;
  Interval interval;
  Order order;
  // At least 1: the number of entries after which the read stops.
  uint64_t max_size;
};

// (key, revision timestamp, document).
using ScannedEntry =
    std::tuple<common::index::IndexKeyBytes, Timestamp, common::document::PackedDocument>;

// Every entry of `interval` in `order`, read from `reader` one page of `page_size` entries at a
// time: each page resumes just beyond the last key of the one before, and a page whose cursor is
// the end is the last. An empty interval reads nothing. A page's error is the stream's failure
// (thrown from `next()`), after which the stream has ended. One page is held at a time; the
// stream keeps the reader alive.
common::persistence::BoxStream<ScannedEntry> index_scan(std::shared_ptr<IndexReader> reader,
                                                        types::IndexId index_id,
                                                        value::TabletId tablet_id,
                                                        Interval interval, Order order,
                                                        size_t page_size);

}  // namespace quorva::indexing
