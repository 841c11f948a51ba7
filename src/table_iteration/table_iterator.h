#pragma once
// The consistent table scan: every document of a table as it was at one snapshot timestamp, each
// exactly once, in ascending index-key order, while other transactions keep committing.
//
// Pages are read at ever newer timestamps (table_iterator_inner.h); each page is repaired to show
// the snapshot by walking the document log over the time since the previous page and loading the
// snapshot revisions of the documents changed in it.
//
// - `TableIterator`: one table by its `by_id` index.
// - `MultiTableIterator`: several tables of one snapshot in turn. Its scans share one walked-up-to
//   timestamp (`end_ts`), so the log after the snapshot is walked once, and the changes it finds
//   for the registered tables not scanned yet are held for them.
//
// A scan's stream borrows its `MultiTableIterator` exclusively until the stream is finished or
// dropped: the iterator must outlive the stream and must not be moved meanwhile, and one iterator
// serves one scan at a time. Between scans it may be moved freely, also to another task.
#include <cstddef>
#include <optional>
#include <variant>
#include <vector>

#include "table_iteration/table_iterator_inner.h"

namespace quorva::table_iteration {

class MultiTableIterator {
 public:
  // `end_ts` starts at the snapshot, with each listed table registered.
  MultiTableIterator(TableIteratorInner inner, const std::vector<TabletId>& tables);

  MultiTableIterator(MultiTableIterator&&) noexcept = default;
  MultiTableIterator& operator=(MultiTableIterator&&) noexcept = default;
  MultiTableIterator(const MultiTableIterator&) = delete;
  MultiTableIterator& operator=(const MultiTableIterator&) = delete;

  RepeatableTimestamp snapshot_ts() const { return inner_.snapshot_ts; }
  // How far the document log has been walked (inclusive); only grows.
  RepeatableTimestamp end_ts() const { return end_ts_; }
  const BufferedDocuments& buffered_documents() const { return buffered_documents_; }

  // The table's documents in `by_id` order, starting after `start_after` when given.
  BoxStream<LatestDocument> stream_documents_in_table(
      TabletId tablet_id, IndexId by_id, std::optional<value::ResolvedDocumentId> start_after);

  // The table's entries in the index `index_id` on `indexed_fields`, after `cursor`, in ascending
  // key order. Scanning a table that is not registered once `end_ts` has moved fails: its changes
  // since the snapshot were never recorded.
  BoxStream<KeyedDocument> stream_documents_in_table_by_index(TabletId tablet_id, IndexId index_id,
                                                              IndexedFields indexed_fields,
                                                              TableScanCursor cursor);

  // `stream_documents_in_table` over an iterator the stream owns, which it hands back as its last
  // item for the next table. A failure ends the stream and drops the iterator.
  using DocumentOrIterator = std::variant<LatestDocument, MultiTableIterator>;
  static BoxStream<DocumentOrIterator> into_stream_documents_in_table(
      MultiTableIterator iterator, TabletId tablet_id, IndexId by_id,
      std::optional<value::ResolvedDocumentId> start_after);

  // Drops the table and its recorded changes; "unregister_table on an unknown table" when it is
  // not registered.
  void unregister_table(TabletId tablet_id);

 private:
  friend class TableScan;

  TableIteratorInner inner_;
  RepeatableTimestamp end_ts_;
  BufferedDocuments buffered_documents_;
  // Set while a scan's stream is alive.
  bool scanning_ = false;
};

class TableIterator {
 public:
  // `page_size` (index entries per page, ids per revision lookup) must be above 0: a scan that
  // cannot move its cursor would never end. Fails with "Condition failed: `page_size > 0`".
  TableIterator(runtime::RuntimePtr runtime, cp::PersistenceReaderPtr persistence,
                cp::RetentionValidatorPtr retention_validator, size_t page_size,
                RepeatableTimestamp snapshot_ts);

  const TableIteratorInner& inner() const { return inner_; }

  // An iterator over several tables of this snapshot, each listed table registered.
  MultiTableIterator multi(const std::vector<TabletId>& tables) const;

  // One table by its `by_id` index, after `start_after` when given. The stream owns what it needs.
  BoxStream<LatestDocument> stream_documents_in_table(
      TabletId tablet_id, IndexId by_id,
      std::optional<value::ResolvedDocumentId> start_after) const;

 private:
  TableIteratorInner inner_;
};

}  // namespace quorva::table_iteration
