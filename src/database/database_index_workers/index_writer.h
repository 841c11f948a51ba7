#pragma once
// The index writer: fills the rows of newly created database indexes of one table in persistence.
//
// Given a snapshot timestamp, a table and the indexes of that table to fill, it reads every
// document latest at the snapshot (in `by_id` order, optionally resuming after a document),
// computes the rows those documents produce for the chosen indexes and writes them in chunks of
// about INDEX_BACKFILL_CHUNK_SIZE rows, INDEX_BACKFILL_WORKERS chunks at a time, all writers
// together throttled to INDEX_BACKFILL_CHUNK_RATE x INDEX_BACKFILL_CHUNK_SIZE rows per second. It
// writes index rows only (never documents, never deletion rows); each row carries the timestamp
// of the revision it was computed from, and rows are written with the overwrite strategy, so an
// interrupted run or the committer may have written the same row before.
//
// Progress. Chunk results are taken strictly in chunk order, so a reported cursor never passes a
// document whose rows are not written. At most once per INDEX_BACKFILL_PROGRESS_INTERVAL (and
// once at the end) a `TabletBackfillProgress` goes to the progress channel, from which the index
// backfill worker stores the resume point.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/persistence/persistence.h"
#include "common/runtime/bounded_channel.h"
#include "common/runtime/rate_limiter.h"
#include "common/runtime/runtime.h"
#include "common/types/index_name.h"
#include "common/types/repeatable_timestamp.h"
#include "indexing/index_registry.h"
#include "value/document_id.h"

namespace quorva::database::database_index_workers {

namespace cp = common::persistence;
using common::types::IndexId;
using common::types::RepeatableTimestamp;
using common::types::TabletIndexName;

// One progress report, sent after chunks are written.
struct TabletBackfillProgress {
  // The selector's index ids, ascending.
  std::vector<IndexId> index_ids;
  value::TabletId tablet_id;
  // The last document whose rows are written (every earlier one in `by_id` order is too).
  value::InternalDocumentId cursor;
  // Since the previous report of this run.
  uint64_t num_docs_indexed = 0;
  uint64_t bytes_read = 0;
  uint64_t bytes_written = 0;
};

inline constexpr size_t kProgressChannelCapacity = 100;
using ProgressSender = runtime::BoundedSender<TabletBackfillProgress>;
using ProgressReceiver = runtime::BoundedReceiver<TabletBackfillProgress>;

// The indexes to fill, all on one table (at least one).
struct IndexSelector {
  value::TabletId tablet_id;
  std::map<IndexId, TabletIndexName> indexes;

  bool filter_index_update(const cp::DatabaseIndexUpdate& update) const {
    return indexes.contains(update.index_id);
  }
  std::vector<IndexId> index_ids() const;
  // "ManyIndexes(<name>, <name>)".
  std::string display() const;
};

// INDEX_BACKFILL_CHUNK_RATE x INDEX_BACKFILL_CHUNK_SIZE in 32-bit arithmetic, saturating.
uint32_t index_backfill_rows_per_second();

class IndexWriter {
 public:
  // Takes the persistence's reader now and builds the shared row limiter from the knobs.
  IndexWriter(runtime::RuntimePtr runtime, cp::PersistencePtr persistence,
              cp::RetentionValidatorPtr retention_validator, ProgressSender progress_sender);

  // Fills the selected indexes of the selector's table at `snapshot_ts`, resuming after
  // `cursor` when given; the number of documents read. `registry` must hold the selected indexes.
  // Fails with "No `by_id` index for table {}", the scan's errors (a snapshot outside retention
  // among them), the write's errors, a closed progress channel or a clock that went backwards.
  // Rows already written stay written.
  runtime::Future<uint64_t> backfill_from_ts(RepeatableTimestamp snapshot_ts,
                                             indexing::IndexRegistry registry,
                                             IndexSelector selector, size_t concurrency,
                                             std::optional<value::ResolvedDocumentId> cursor);

  runtime::Future<uint64_t> backfill_exact_snapshot_of_table(
      RepeatableTimestamp snapshot_ts, IndexSelector selector, indexing::IndexRegistry registry,
      value::TabletId tablet_id, std::optional<value::ResolvedDocumentId> cursor);

  const cp::PersistencePtr& persistence() const { return shared_->persistence; }
  const cp::RetentionValidatorPtr& retention_validator() const {
    return shared_->retention_validator;
  }
  const runtime::RateLimiterPtr& rate_limiter() const { return shared_->rate_limiter; }

  struct Shared {
    runtime::RuntimePtr runtime;
    cp::PersistencePtr persistence;
    cp::PersistenceReaderPtr reader;
    cp::RetentionValidatorPtr retention_validator;
    runtime::RateLimiterPtr rate_limiter;
    ProgressSender progress_sender;
  };

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace quorva::database::database_index_workers
