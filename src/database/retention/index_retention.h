#pragma once
// Index retention: deletes the index rows that no read at or above the index bound can reach.
//
// The worker ("retention_delete") follows the index bound: whenever the bound lies beyond its
// cursor plus one, it has persistence delete the rows that the revisions between the cursor and
// the bound made obsolete (`Persistence::reclaim_index_history`), moves its cursor and, at most
// once per RETENTION_CHECKPOINT_PERIOD_SECS, stores the cursor as the index checkpoint.
//
// Deleting a row needs every database index of the document's table, so the worker keeps its own
// map of the indexes retention applies to (database indexes that are backfilled, enabled, or
// backfilling with retention started), read from `_index` and kept current through `_index`'s
// document log. Entries are added or replaced, never removed: rows of a dropped index stay subject
// to retention. A pass whose map grew meanwhile neither moves the cursor nor checkpoints, so the
// next pass covers the same revisions with the larger map; the document bound, capped by this
// checkpoint, therefore never outruns the index rows.
#include <memory>
#include <utility>

#include "common/document/resolved_document.h"
#include "database/retention/retention.h"

namespace quorva::database::retention {

enum class RetentionSource { Live, Backfill };

// Adds one `_index` document to the map when it counts (see above); other documents are
// skipped. A document that does not parse fails with "Failed to parse document id: {}".
void accumulate_index_document(const common::document::ResolvedDocument& document,
                               cp::IndexMap& map);

// Reads the `_index` changes of [index_cursor, latest) into the map (deletions skipped), then sets
// `index_cursor` to `latest`. A document of another table in that log fails with "Condition
// failed: `doc.id().tablet_id == index_table_id`".
runtime::Future<void> accumulate_indexes(cp::Persistence& persistence, cp::IndexMap& map,
                                         Timestamp& index_cursor, Timestamp latest,
                                         value::TabletId index_table_id,
                                         cp::RetentionValidatorPtr retention_validator);

// One deletion step up to `bound`: (the cursor reached, the expired rows read). A bound of 0
// returns the cursor without touching persistence.
runtime::Future<std::pair<RepeatableTimestamp, size_t>> delete_index_history(
    RepeatableTimestamp bound, cp::Persistence& persistence, RepeatableTimestamp cursor,
    const cp::IndexMap& map, cp::RetentionValidatorPtr retention_validator,
    RetentionSource source);

struct IndexRetentionWorker {
  runtime::RuntimePtr runtime;
  cp::PersistencePtr persistence;
  SnapshotManagerReader snapshot_manager;
  BoundsReader bounds;
  CheckpointWriter checkpoint_writer;
  runtime::WatchReceiver<RepeatableTimestamp> bound_receiver;
  cp::RetentionValidatorPtr retention_validator;
  cp::IndexMap index_map;
  Timestamp index_cursor;
  RepeatableTimestamp cursor;
  value::TabletId index_table_id;
  runtime::RateLimiterPtr checkpoint_limiter;
};

// The task body; ends when the bound channel closes.
runtime::Future<void> go_delete_indexes(IndexRetentionWorker worker);

}  // namespace quorva::database::retention
