#pragma once
// The building blocks of a consistent table scan (table_iterator.h): read one index page at the
// newest repeatable timestamp, walk the document log between two timestamps, and load the
// revisions documents had at the scan's snapshot.
//
// Everything here runs on the caller's task, spawns nothing and locks nothing. The cursor, the
// skipped keys, the seen ids and the buffered changes are borrowed for the duration of a call
// (for a stream: until the stream is dropped) and must outlive it.
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "common/persistence/persistence.h"
#include "common/persistence/rows.h"
#include "common/runtime/runtime.h"
#include "common/types/index_name.h"
#include "common/types/indexed_fields.h"
#include "common/types/repeatable_timestamp.h"
#include "table_iteration/iteration_documents.h"
#include "table_iteration/streams.h"
#include "table_iteration/table_scan_cursor.h"
#include "value/document_id.h"

namespace quorva::table_iteration {

namespace cp = common::persistence;
using common::types::IndexedFields;
using common::types::IndexId;
using common::types::RepeatableTimestamp;
using cp::LatestDocument;
using value::InternalDocumentId;
using value::InternalId;
using value::TabletId;

// For each registered table (a key of the map), each of its documents changed after a snapshot,
// with the revision the document had before its first such change (absent when it did not exist
// before).
using BufferedDocuments = std::map<TabletId, std::map<InternalId, std::optional<PrevTs>>>;

using IdPrevTs = std::pair<InternalDocumentId, PrevTs>;
// An index entry: its encoded key and the document revision under it.
using KeyedDocument = cp::IndexScanItem;

// One page of an index read.
struct IndexPageRead {
  // Ascending by key: each document's latest revision as of `ts`.
  std::vector<KeyedDocument> entries;
  // The larger of the snapshot and the newest repeatable timestamp stored in persistence.
  RepeatableTimestamp ts;
};

struct TableIteratorInner {
  // Carried for the callers; the operations here do not use it.
  runtime::RuntimePtr runtime;
  cp::PersistenceReaderPtr persistence;
  cp::RetentionValidatorPtr retention_validator;
  // Index entries per page and document ids per revision lookup.
  size_t page_size = 0;
  // The snapshot every scan reproduces.
  RepeatableTimestamp snapshot_ts;

  // The next `page_size` entries after the cursor, read at the newest repeatable timestamp (never
  // before the snapshot); moves the cursor to the last key read, or to the end of the index when
  // the page came back short. A read that fails with an out-of-retention error or a database
  // time-out is tried again, up to TABLE_ITERATOR_MAX_RETRIES more times, at a freshly read
  // timestamp; other failures are returned at once. The cursor moves only on success.
  Future<IndexPageRead> fetch_page(IndexId index_id, TabletId tablet_id,
                                   TableScanCursor& cursor) const;

  // Walks the document log over start_ts < ts <= end_ts in commit order. For every registered
  // table of `buffered_documents`, records the first previous timestamp of each document changed
  // there. For documents of `tablet_id` not in `seen_ids` yet (they are added), yields the id and
  // the revision before the change, when there was one.
  BoxStream<IdPrevTs> walk_document_log(TabletId tablet_id, Timestamp start_ts,
                                        RepeatableTimestamp end_ts, std::set<InternalId>& seen_ids,
                                        BufferedDocuments& buffered_documents) const;

  // The named revisions, looked up `page_size` at a time, in input order; revisions that are
  // deletions are left out. Each previous timestamp must lie at or before the snapshot.
  BoxStream<LatestDocument> load_revisions_at_snapshot_ts(BoxStream<IdPrevTs> ids) const;

  // The revisions (document, revision timestamp) with the key each was listed under.
  BoxStream<KeyedDocument> load_index_entries_at_snapshot_ts(
      std::vector<std::tuple<InternalDocumentId, Timestamp, IndexKeyBytes>> entries) const;

  // Every held document in ascending key order, loading those held by id only (each run of them
  // together); a reloaded revision that is a deletion is left out.
  BoxStream<KeyedDocument> reload_revisions_at_snapshot_ts(IterationDocuments documents) const;

  // Adds to `skipped_keys`, under its key for `indexed_fields`, the snapshot revision of every
  // document of the table changed for the first time in (start_ts, end_ts] that existed at the
  // snapshot, unless `page_start` has already passed that key. Entries added before a failure
  // stay.
  Future<void> fetch_skipped_keys(TabletId tablet_id, const IndexedFields& indexed_fields,
                                  const std::optional<CursorPosition>& page_start,
                                  Timestamp start_ts, RepeatableTimestamp end_ts,
                                  IterationDocuments& skipped_keys, std::set<InternalId>& seen_ids,
                                  BufferedDocuments& buffered_documents) const;
};

}  // namespace quorva::table_iteration
