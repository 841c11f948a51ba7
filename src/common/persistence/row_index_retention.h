#pragma once
// Index-row retention: finds, from the document log, the index rows that no snapshot at or after
// the minimum snapshot timestamp can see any more, and deletes them through the driver in
// parallel batches. Every driver's `reclaim_index_history` is `delete_expired_entries` over its
// own store.
//
// A row is dead once a later revision of the same document, committed before the minimum
// snapshot timestamp, superseded it: the previous revision's row ("overwritten"), and the
// deletion row written when the document was deleted ("tombstone") or left the key
// ("key_change_tombstone").
//
// Ordering invariant: the rows of one key are deleted oldest first. Deleting a newer row of a key
// while an older one still exists would let a reader see the older row again (a deleted document
// would come back). The pass keeps all rows of one key in one batch, and deletes a batch's rows in
// rounds, each holding at most one row of any key, in ascending timestamp order.
#include <cstddef>
#include <utility>
#include <vector>

#include "common/index/index_key.h"
#include "common/persistence/persistence.h"
#include "common/persistence/repeatable.h"

namespace quorva::common::persistence {

// A dead index row: (the commit timestamp of the revision that made it dead, the row).
using ExpiredIndexEntry = std::pair<Timestamp, index::IndexEntry>;

// The one operation a driver supplies for deleting index rows. It must accept concurrent calls.
class IndexRowPersistence {
 public:
  virtual ~IndexRowPersistence() = default;
  // Deletes the named stored rows; the number of rows deleted (fewer than named when some were
  // already gone).
  virtual Future<size_t> delete_index_rows(std::vector<index::IndexEntry> entries) = 0;
};

// One retention pass over [cursor, min_snapshot_ts): see the module comment. `driver` gives the
// reader, `rows` deletes (usually the same object); both must outlive the returned future.
// A min_snapshot_ts of 0 returns the cursor and zero counts without reading. The pass returns
// early, with the cursor it reached, once it has moved the cursor and read more than
// RETENTION_DELETE_BATCH expired entries; otherwise it returns `pred` of min_snapshot_ts.
// Failures of the revision stream, of a delete (or a driver deleting more rows than named) or of
// the cursor check end the pass with that error; rows already deleted stay deleted.
Future<ReclaimResult> delete_expired_entries(Persistence& driver, IndexRowPersistence& rows,
                                             IndexMap all_indexes,
                                             RetentionValidatorPtr retention_validator,
                                             RepeatableTimestamp min_snapshot_ts, Timestamp cursor);

// The dead rows found from the revision pairs in [cursor, min_snapshot_ts), in log order. For
// each revision with a readable previous revision, per index of the document's tablet (ascending
// id): the previous revision's row, then the deletion row of that key when the revision deleted
// the document or moved it to another key.
BoxStream<ExpiredIndexEntry> expired_index_entries(RepeatablePersistence reader, Timestamp cursor,
                                                   RepeatableTimestamp min_snapshot_ts,
                                                   IndexMap all_indexes);

// Sorts by (index id, key prefix, key digest, ts) and cuts into batches of about `batch_size`
// without ever splitting the rows of one key: a new batch starts before a key's rows when the
// last one already holds `batch_size` or more. Nothing in gives one empty batch.
std::vector<std::vector<ExpiredIndexEntry>> partition_chunk(std::vector<ExpiredIndexEntry> entries,
                                                            size_t batch_size);

// Deletes one batch (rows of one key oldest first, see the module comment) and gives the cursor
// candidate (the largest of `cursor` and `pred` of each nonzero expiry timestamp) and the rows
// deleted. A driver that reports more deleted rows than named fails the batch with "retention
// wanted to delete {} entries but found {} to delete".
Future<std::pair<Timestamp, size_t>> delete_expired_chunk(IndexRowPersistence& rows,
                                                          std::vector<ExpiredIndexEntry> batch,
                                                          Timestamp cursor);

}  // namespace quorva::common::persistence
