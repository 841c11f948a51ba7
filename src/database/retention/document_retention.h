#pragma once
// Document retention: deletes rows of the document log that no permitted read can reach.
//
// Two kinds of row go, and only below the deletion bound (the smaller of the document bound and
// the wall clock minus DOCUMENT_RETENTION_DELAY): a previous revision, once a later entry replaced
// it, and a tombstone. The document bound is capped by the index checkpoint (retention.h), so a
// revision goes only after the index rows that could point at it.
//
// The worker ("document_retention_delete") walks the log in timestamp order from its cursor, in
// chunks of DOCUMENT_RETENTION_DELETE_CHUNK items split over DOCUMENT_RETENTION_DELETE_PARALLEL
// concurrent deletions (all items of one document in one of them), throttled by the deletion rate
// limiter it shares with the tablet deletion, and checkpoints its cursor at most once per
// RETENTION_CHECKPOINT_PERIOD_SECS. A crash between a deletion and the next checkpoint only makes
// the next process scan some entries again: persistence deletes only rows that still exist.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "database/retention/retention.h"

namespace quorva::database::retention {

// What the scan yields for each log entry: its timestamp and the row it makes deletable (the
// document `id` at `revision_ts`), if any.
struct ExpiredDocument {
  Timestamp ts;
  std::optional<std::pair<Timestamp, value::InternalDocumentId>> target;
};

// The entries of [cursor, bound), each with its targets: the previous revision first, then the
// entry itself when it is a tombstone; a first insertion yields an item without target. Read
// without retention validation (the scan lies below the document bound).
cp::BoxStream<ExpiredDocument> expired_documents(cp::PersistenceReaderPtr reader,
                                                 RepeatableTimestamp cursor,
                                                 RepeatableTimestamp bound);

// SipHash-1-3 (keys 0) of the document id: its tablet id, then its internal id.
uint64_t document_partition_hash(const value::InternalDocumentId& id);

// Splits a chunk into DOCUMENT_RETENTION_DELETE_PARALLEL lists by SipHash-1-3 (keys 0) of the
// document id (tablet id then internal id), keeping the chunk's order within each list.
std::vector<std::vector<ExpiredDocument>> partition_document_chunk(
    std::vector<ExpiredDocument> items, size_t parallelism);

// Deletes the targets of `items` (all of which have one): (the largest reached timestamp, the
// rows deleted). The reached timestamp starts at `start` and is raised to ts - 1 of each item.
runtime::Future<std::pair<RepeatableTimestamp, size_t>> delete_document_chunk(
    std::vector<ExpiredDocument> items, cp::Persistence& persistence, RepeatableTimestamp start);

// One pass: (the new cursor, the count it reports), or an error.
runtime::Future<std::pair<RepeatableTimestamp, size_t>> delete_documents(
    cp::PersistencePtr persistence, RepeatableTimestamp bound, RepeatableTimestamp cursor,
    runtime::RateLimiterPtr rate_limiter);

struct DocumentRetentionWorker {
  runtime::RuntimePtr runtime;
  cp::PersistencePtr persistence;
  SnapshotManagerReader snapshot_manager;
  BoundsReader bounds;
  CheckpointWriter checkpoint_writer;
  runtime::WatchReceiver<RepeatableTimestamp> bound_receiver;
  RepeatableTimestamp cursor;
  runtime::RateLimiterPtr checkpoint_limiter;
  runtime::RateLimiterPtr rate_limiter;
};

runtime::Future<void> go_delete_documents(DocumentRetentionWorker worker);

// Asks `limiter` for `n` cells (capped at its burst, with the "Retention rate limiter quota is
// insufficient ..." warning), sleeping with jitter while it refuses.
runtime::Future<void> take_retention_cells(runtime::RateLimiter& limiter, uint64_t n);

}  // namespace quorva::database::retention
