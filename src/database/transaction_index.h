#pragma once
// TransactionIndex: one transaction's view of every index, the rows the database held at the
// begin timestamp merged with the transaction's own pending writes, so that a transaction always
// sees its own inserts, replacements and deletions.
//
// It also keeps the index registry as the transaction changed it (a transaction may create or
// drop indexes), the transaction's writes to tables with text indexes (for text search) and the
// transaction's text search service.
//
// Writes go through two steps: `begin_update` checks a write against a copy of the registry and
// prepares an `Update` without touching the view; `Update::apply` then changes the view and
// cannot fail.
//
// Reads: `range_no_deps` / `range_batch` answer a batch of key ranges (one result per request,
// each a page or that request's own error); `pending_iter_for_interval` and
// `pending_writes_for_by_id_index` expose the pending entries; `preload_index_range` loads a small
// unique index whole. None of them records a read: callers record what they consumed. Only the
// metadata lookups (`get_enabled`, `get_pending`, `require_enabled`) and `search` record reads.
//
// Pages never hold a row past their cursor: a snapshot page that stopped early at `After` C is
// merged only with the pending entries up to C in the request's order, so paging on from the
// cursor returns every row exactly once.
//
// A view is a value: copies share structure (persistent maps) and never see each other's later
// changes, which is what nested sub-transactions and snapshot-query clones rely on. It belongs to
// one task at a time and takes no locks.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "base/persistent/persistent_map.h"
#include "common/document/packed_document.h"
#include "common/document/resolved_document.h"
#include "common/index/index_key.h"
#include "common/interval/interval.h"
#include "common/persistence/rows.h"
#include "common/query/search.h"
#include "common/runtime/runtime.h"
#include "common/types/index_name.h"
#include "common/types/repeatable_timestamp.h"
#include "database/limits.h"
#include "database/pending_writes.h"
#include "database/reads.h"
#include "database/transaction_text_search.h"
#include "indexing/cache/database_index_snapshot_cache.h"
#include "indexing/cache/index_reader.h"
#include "indexing/database_index_snapshot.h"
#include "indexing/in_memory_indexes.h"
#include "indexing/index_registry.h"
#include "value/field_name.h"
#include "value/table_name.h"
#include "value/value.h"

namespace quorva::database {

// The largest total document size `range_batch` puts in one page (beyond its first row):
// TRANSACTION_MAX_READ_SIZE_BYTES, default 16 MiB.
uint64_t transaction_max_read_size_bytes();

// Key bytes -> the transaction's latest state under that key: the document the index now holds
// there, or none when the transaction deleted the entry. Ordered bytewise.
using TransactionIndexMap =
    persistent::PersistentMap<common::index::IndexKeyBytes,
                              std::optional<common::document::PackedDocument>>;

// One row of `range_no_deps`: `Committed` for a snapshot row, `Pending` for the transaction's own.
struct LazyIndexRow {
  common::index::IndexKeyBytes key;
  indexing::LazyDocument document;
  common::types::WriteTimestamp ts;
};

// A page of `range_no_deps`: rows in the request's order, and where it stopped.
struct LazyIndexPage {
  std::vector<LazyIndexRow> rows;
  common::interval::CursorPosition cursor = common::interval::CursorPosition::end();
};

using LazyIndexPageResult = std::variant<LazyIndexPage, errors::Error>;

// One row of `range_batch`.
struct IndexRangeRow {
  common::index::IndexKeyBytes key;
  common::document::PackedDocument document;
  common::types::WriteTimestamp ts;
};

// A page of `range_batch`: its rows and the cursor where it ends.
struct IndexRangeResponse {
  std::vector<IndexRangeRow> page;
  common::interval::CursorPosition cursor = common::interval::CursorPosition::end();
};

using IndexRangeResult = std::variant<IndexRangeResponse, errors::Error>;

// The pending entries of one index inside one interval, ascending; `next_back` walks from the
// other end. Holds its own copy of the map, so later writes to the view do not disturb it.
class PendingIter {
 public:
  using Item =
      std::pair<common::index::IndexKeyBytes, std::optional<common::document::PackedDocument>>;

  // No entries.
  PendingIter() = default;
  PendingIter(TransactionIndexMap map, const common::interval::Interval& interval);

  // The next entry from the front (ascending), none when exhausted.
  std::optional<Item> next();
  // The next entry from the back (descending), none when exhausted.
  std::optional<Item> next_back();

 private:
  TransactionIndexMap map_;
  TransactionIndexMap::iterator front_;
  TransactionIndexMap::iterator back_;  // one past the last entry not yet taken from the back
};

// A whole unique single-field index range, keyed by the field's value (absent when a document
// lacks the field; the absent value sorts first).
class PreloadedIndexRange {
 public:
  using Range = std::map<std::optional<value::QuorvaValue>, common::document::PackedDocument>;

  PreloadedIndexRange(value::FieldPath indexed_field, value::TableName table_name,
                      value::TabletId tablet_id, common::types::IndexDescriptor index_descriptor,
                      Range range)
      : indexed_field_(std::move(indexed_field)),
        table_name_(std::move(table_name)),
        tablet_id_(tablet_id),
        index_descriptor_(std::move(index_descriptor)),
        range_(std::move(range)) {}

  // Records the read of `value`'s index interval (a counted read, so it may throw the read-limit
  // error) and then answers the document under it, or null.
  const common::document::PackedDocument* get(TransactionReadSet& reads,
                                              const TransactionLimits& limits,
                                              const std::optional<value::QuorvaValue>& value) const;

  const value::FieldPath& indexed_field() const noexcept { return indexed_field_; }
  const value::TableName& table_name() const noexcept { return table_name_; }
  const value::TabletId& tablet_id() const noexcept { return tablet_id_; }
  const common::types::IndexDescriptor& index_descriptor() const noexcept {
    return index_descriptor_;
  }
  // Without recording anything.
  const Range& range() const noexcept { return range_; }

 private:
  value::FieldPath indexed_field_;
  value::TableName table_name_;
  value::TabletId tablet_id_;
  common::types::IndexDescriptor index_descriptor_;
  Range range_;
};

class TransactionIndex {
 public:
  // The registry and database index snapshot at the begin timestamp, and the text search service
  // of the transaction (never null; `SearchNotEnabled` where no search is possible).
  TransactionIndex(indexing::IndexRegistry index_registry,
                   indexing::DatabaseIndexSnapshot database_index_snapshot,
                   TransactionTextSnapshotPtr text_index_snapshot);

  class Update;

  // ---- reads ----

  // One result per request, in request order: the snapshot's rows merged with the pending
  // entries (pending wins on equal keys; a pending deletion hides the snapshot row). A singleton
  // interval whose key the transaction wrote is answered from the pending entries alone.
  // Errors per request: the registry's error for a missing or backfilling index; "Expected
  // singleton range to have at most one result"; the snapshot's error; "fewer persistence
  // results than expected"; "query for {interval} not making progress". The requests must stay
  // alive until the future completes.
  runtime::Future<std::vector<LazyIndexPageResult>> range_no_deps(
      std::vector<const indexing::RangeRequest*> requests);

  // `range_no_deps`, then each page cut to `max_size` rows and to the read byte budget (the
  // first row is always taken; rows are taken while the documents taken so far total less than
  // `transaction_max_read_size_bytes()`); a cut page's cursor moves to after its last row.
  runtime::Future<std::vector<IndexRangeResult>> range_batch(
      std::vector<const indexing::RangeRequest*> requests);

  // The pending entries of the index in the interval. The registry's error for an index that is
  // missing or not enabled, except for `by_id` and `by_creation_time`, which then have none.
  PendingIter pending_iter_for_interval(const common::types::TabletIndexName& index_name,
                                        const common::types::IndexName& printable_index_name,
                                        const common::interval::Interval& interval) const;

  // The pending entries of the tablet's enabled `by_id` index; none without such an index or
  // without pending entries in it. Records nothing.
  std::optional<TransactionIndexMap> pending_writes_for_by_id_index(
      const value::TabletId& tablet_id) const;

  // ---- index metadata (each records the read of what it looked at) ----

  std::optional<indexing::Index> get_enabled(TransactionReadSet& reads,
                                             const common::types::TabletIndexName& index_name);
  std::optional<indexing::Index> get_pending(TransactionReadSet& reads,
                                             const common::types::TabletIndexName& index_name);
  // The registry's error when missing or backfilling (then nothing is recorded).
  indexing::Index require_enabled(TransactionReadSet& reads,
                                  const common::types::TabletIndexName& index_name,
                                  const common::types::IndexName& printable_index_name);
  // A derived read of `_index`'s `by_id` index: the index's metadata document, or the whole
  // index when `index` is null.
  void record_interval(TransactionReadSet& reads, const indexing::Index* index) const;

  // Loads the whole interval of an enabled database index on one field whose values are unique.
  // Errors: the registry's; "{printable} isn't a database index"; "Condition failed:
  // `indexed_fields.len() == 1`"; "wrong number of results"; a read's error; "Index {printable}
  // isn't unique". Records the index metadata read only (lookups record their own).
  runtime::Future<PreloadedIndexRange> preload_index_range(
      TransactionReadSet& reads, common::types::TabletIndexName index_name,
      common::types::IndexName printable_index_name, common::interval::Interval interval);

  // ---- text search ----

  // Runs the search on the enabled text index with the transaction's pending writes to its
  // table, then records the search's reads under the index name. Errors (nothing recorded):
  // "Text search and index registry update not allowed in the same transaction"; the search's
  // printable name error; the registry's error; the search service's error. `reads` must stay
  // alive until the future completes.
  runtime::Future<TextSearchCandidates> search(TransactionReadSet& reads,
                                               common::query::InternalSearch search,
                                               common::types::TabletIndexName index_name,
                                               SearchVersion version);

  // ---- writes ----

  // Checks the write (either document may be absent) against a copy of the registry; throws the
  // registry's error, leaving the view unchanged.
  Update begin_update(std::optional<common::document::ResolvedDocument> old_document,
                      std::optional<common::document::ResolvedDocument> new_document);

  // ---- copies and end ----

  // The same snapshot without this transaction's pending index writes: copies of the registry
  // and the database index snapshot, the same text search service, no pending entries.
  TransactionIndex clone_for_snapshot_query() const;
  // The database index snapshot's cache of what was read; everything else is dropped.
  indexing::DatabaseIndexSnapshotCache into_cache() &&;

  // ---- state ----

  const indexing::IndexRegistry& index_registry() const noexcept { return index_registry_; }
  const indexing::DatabaseIndexSnapshot& database_index_snapshot() const noexcept {
    return database_index_snapshot_;
  }
  // The begin timestamp (the database index snapshot's).
  sync_types::Timestamp timestamp() const;
  const TransactionTextSnapshotPtr& text_index_snapshot() const noexcept {
    return text_index_snapshot_;
  }
  bool index_registry_updated() const noexcept { return index_registry_updated_; }
  const persistent::PersistentMap<common::types::IndexId, TransactionIndexMap>&
  database_index_updates() const noexcept {
    return database_index_updates_;
  }
  // The pending writes to the text index's table, in write order (empty when none).
  std::vector<DocumentUpdate> search_index_updates(const common::types::IndexId& index_id) const;

 private:
  // Pending text-index writes of one index, keyed by write sequence number.
  using SearchUpdates = persistent::PersistentMap<uint64_t, DocumentUpdate>;

  // The page of one request merged from the snapshot page and the pending entries.
  runtime::Future<LazyIndexPageResult> merge_page(const indexing::RangeRequest& request,
                                                  indexing::IndexRangeResponse snapshot_page);

  indexing::IndexRegistry index_registry_;
  indexing::DatabaseIndexSnapshot database_index_snapshot_;
  persistent::PersistentMap<common::types::IndexId, TransactionIndexMap> database_index_updates_;
  persistent::PersistentMap<common::types::IndexId, SearchUpdates> search_index_updates_;
  TransactionTextSnapshotPtr text_index_snapshot_;
  bool index_registry_updated_ = false;
};

// A checked write, ready to apply to the view it was prepared for. It points at that view: the
// view must neither change nor move between `begin_update` and `apply`.
class TransactionIndex::Update {
 public:
  // Applies the write: the registry (sets `index_registry_updated` for a write to `_index`), the
  // pending entries of every database index of the document's table, and the pending text writes
  // of every text index of its table. Returns the database index changes it applied.
  std::vector<common::persistence::DatabaseIndexUpdate> apply() &&;

 private:
  friend class TransactionIndex;
  Update(TransactionIndex& index, indexing::IndexRegistry checked_registry,
         std::optional<common::document::ResolvedDocument> old_document,
         std::optional<common::document::ResolvedDocument> new_document)
      : index_(&index),
        checked_registry_(std::move(checked_registry)),
        old_document_(std::move(old_document)),
        new_document_(std::move(new_document)) {}

  TransactionIndex* index_;
  // The registry copy the write was checked on; kept only until `apply`.
  indexing::IndexRegistry checked_registry_;
  std::optional<common::document::ResolvedDocument> old_document_;
  std::optional<common::document::ResolvedDocument> new_document_;
};

}  // namespace quorva::database
