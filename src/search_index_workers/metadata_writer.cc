#include "search_index_workers/metadata_writer.h"

#include <algorithm>
#include <set>
#include <utility>

#include "common/bootstrap_model/index_metadata.h"
#include "common/persistence/repeatable.h"
#include "database/bootstrap_model/index.h"
#include "database/bootstrap_model/index_backfills.h"
#include "database/bootstrap_model/system_metadata.h"
#include "search_index_workers/metrics.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorva::search_index_workers {

namespace {
namespace bm = database::bootstrap_model;
namespace cp = common::persistence;

// The timestamp up to which the state's segments are current; none for a backfill that has not
// committed a piece yet.
template <typename Segment>
std::optional<sync_types::Timestamp> state_ts(const SearchOnDiskState<Segment>& s) {
  using S = SearchOnDiskState<Segment>;
  if (const auto* b = std::get_if<typename S::Backfilling>(&s.v)) {
    if (b->state.cursor) return b->state.cursor->last_segment_ts;
    return std::nullopt;
  }
  return s.snapshot().ts;
}

template <typename Segment>
bool staged_of(const SearchOnDiskState<Segment>& s) {
  using S = SearchOnDiskState<Segment>;
  if (const auto* b = std::get_if<typename S::Backfilling>(&s.v)) return b->state.staged;
  if (const auto* b = std::get_if<typename S::Backfilled>(&s.v)) return b->staged;
  return false;
}

template <typename Segment>
void check_backfill_target(const SearchOnDiskState<Segment>& s) {
  if (std::holds_alternative<typename SearchOnDiskState<Segment>::SnapshottedAt>(s.v)) {
    throw errors::Error("Index is already snapshotted, cannot commit backfill flush");
  }
}

// The metadata document read in `tx`, split into the kind's config ("Index type changed!").
template <typename Kind>
runtime::Future<typename Kind::Config> read_config(database::Transaction& tx,
                                                   const value::ResolvedDocumentId& id) {
  bm::ParsedTabletIndex doc = co_await bm::IndexModel(tx).require_index_by_id(id);
  co_return Kind::extract_metadata(doc->config);
}
}  // namespace

template <typename Segment>
bool is_merge_flush_required(const std::vector<Segment>& flushed, const std::vector<Segment>& current,
                             const std::optional<std::string>& new_segment_id) {
  std::set<std::string> on_disk;
  for (const Segment& s : current) on_disk.insert(s.id);
  for (const Segment& s : flushed) {
    if (new_segment_id && s.id == *new_segment_id) continue;
    if (!on_disk.contains(s.id)) return true;
  }
  return false;
}

template <typename Kind>
bool is_compaction_merge_required(const std::vector<typename Kind::Segment>& compacted,
                                  const std::vector<typename Kind::Segment>& current) {
  for (const typename Kind::Segment& s : compacted) {
    const auto now = std::find_if(current.begin(), current.end(),
                                  [&](const typename Kind::Segment& c) { return c.id == s.id; });
    if (now == current.end()) throw errors::Error("Segment unexpectedly removed!");
    if (Kind::num_deleted(*now) != Kind::num_deleted(s)) return true;
  }
  return false;
}

template <typename Kind>
SearchIndexMetadataWriter<Kind>::SearchIndexMetadataWriter(database::Database db, BuildArgs args)
    : db_(std::move(db)),
      args_(std::move(args)),
      lock_(std::make_shared<runtime::AsyncMutex>()),
      pool_(args_.rt, 2, 1, Kind::kWriterPool) {}

template <typename Kind>
runtime::Future<std::vector<typename Kind::Stats>> SearchIndexMetadataWriter<Kind>::commit_flush(
    const IndexBuild<Kind>& job, IndexBuildResult<Kind> result) {
  metrics::Timer wait = search_writer_lock_wait_timer(Kind::kType, WriterLockWaiter::Flusher);
  runtime::AsyncMutex::Guard guard = co_await lock_->lock();
  wait.finish();
  std::vector<typename Kind::Stats> stats;
  for (const Segment& s : result.segments) stats.push_back(segment_statistics(s));
  co_await commit_locked(job, std::move(result));
  co_return stats;
}

template <typename Kind>
runtime::Future<void> SearchIndexMetadataWriter<Kind>::commit_locked(const IndexBuild<Kind>& job,
                                                                     IndexBuildResult<Kind> result) {
  using State = SearchOnDiskState<Segment>;
  const bool backfill = result.backfill_result.has_value();
  metrics::StatusTimer timer = search_flush_merge_commit_timer(Kind::kType);

  std::optional<database::Transaction> tx(co_await db_.begin_system());
  typename Kind::Config current = co_await read_config<Kind>(*tx, job.metadata_id);
  if (backfill) check_backfill_target(current.on_disk_state);
  const std::vector<Segment> current_segments = current.on_disk_state.segments();
  const bool merge =
      is_merge_flush_required(result.segments, current_segments, result.new_segment_id);

  std::vector<Segment> final_segments = result.segments;
  if (merge) {
    tx.reset();
    const std::optional<sync_types::Timestamp> start = state_ts(current.on_disk_state);
    if (!start) throw errors::Error("Compaction ran before index had a snapshot");
    std::optional<Segment> new_segment;
    if (result.new_segment_id) {
      for (const Segment& s : result.segments) {
        if (s.id == *result.new_segment_id) new_segment = s;
      }
      if (!new_segment) throw errors::Error("Missing new segment in segments list!");
    }
    final_segments = co_await merge_deletes(job.index_name.table(), current.developer_config,
                                            current_segments, *start, result.snapshot_ts, true,
                                            read_max_pages_per_second(job.build_reason));
    if (new_segment) final_segments.push_back(std::move(*new_segment));
    if (after_merge_) co_await after_merge_();

    // The merge may have run for minutes: the new state is built from the document as it is now.
    tx.emplace(co_await db_.begin_system());
    current = co_await read_config<Kind>(*tx, job.metadata_id);
    if (backfill) check_backfill_target(current.on_disk_state);
    std::set<std::string> now;
    for (const Segment& s : current.on_disk_state.segments()) now.insert(s.id);
    for (const Segment& s : current_segments) {
      if (!now.contains(s.id)) throw errors::Error("Segment unexpectedly removed!");
    }
  }

  State new_state;
  if (!backfill) {
    new_state = current.on_disk_state.with_updated_snapshot(result.snapshot_ts, final_segments);
  } else {
    uint64_t new_documents = 0;
    if (result.new_segment_id) {
      bool found = false;
      for (const Segment& s : result.segments) {
        if (s.id == *result.new_segment_id) {
          new_documents = Kind::num_documents(s);
          found = true;
        }
      }
      if (!found) throw errors::Error("Missing new segment in segments list!");
    }
    co_await bm::IndexBackfillModel(*tx).update_search_index_backfill_progress(
        job.index_id, job.index_name.table(), new_documents);
    const bool staged = staged_of(current.on_disk_state);
    const MultiSegmentBackfillResult& b = *result.backfill_result;
    if (!b.new_cursor) {
      new_state.v = typename State::Backfilled{
          SearchSnapshot<Segment>{b.new_ts, si::SnapshotData<Segment>::multi_segment(final_segments)},
          staged};
    } else {
      new_state.v = typename State::Backfilling{si::BackfillState<Segment>{
          final_segments, si::SearchBackfillCursor{b.new_ts, *b.new_cursor}, staged}};
    }
  }

  database::Transaction committing = std::move(*tx);
  tx.reset();
  const typename Kind::Config config{current.developer_config, std::move(new_state)};
  co_await write_metadata(std::move(committing), job.metadata_id, job.index_name, config);
  finish_search_index_merge_timer(std::move(timer), merge);
}

template <typename Kind>
runtime::Future<std::vector<typename Kind::Segment>> SearchIndexMetadataWriter<Kind>::merge_deletes(
    value::TabletId tablet, const typename Kind::Spec& spec, std::vector<Segment> segments,
    sync_types::Timestamp start, sync_types::Timestamp end, bool all_segments,
    uint32_t pages_per_second) {
  // Offered to the pool without waiting (a full queue fails at once); this task only waits for the
  // answer, the reads and the merge run on the pool's thread.
  // The work holds its own handles, not the writer, which may go while the pool still runs it.
  auto work = [db = db_, args = args_, on_start = merge_start_, tablet, spec,
               segments = std::move(segments), start, end, all_segments,
               pages_per_second]() mutable -> runtime::Future<std::vector<Segment>> {
    if (on_start) on_start();
    return merge_on_pool(std::move(db), std::move(args), tablet, std::move(spec),
                         std::move(segments), start, end, all_segments, pages_per_second);
  };
  co_return co_await pool_.execute_async(std::move(work));
}

template <typename Kind>
runtime::Future<std::vector<typename Kind::Segment>> SearchIndexMetadataWriter<Kind>::merge_on_pool(
    database::Database db, BuildArgs args, value::TabletId tablet, typename Kind::Spec spec,
    std::vector<Segment> segments, sync_types::Timestamp start, sync_types::Timestamp end,
    bool all_segments, uint32_t pages_per_second) {
  const std::shared_ptr<runtime::RateLimiter> limiter = row_rate_limiter(args.rt, pages_per_second);
  const database::DatabaseSnapshot snapshot = db.latest_database_snapshot();
  const cp::RepeatablePersistence reader(snapshot.persistence_reader(), db.now_ts_for_reads(),
                                         snapshot.retention_validator());
  // The segments are current up to `start`; the state written next is current up to `end`, so a
  // change committed at `end` itself is merged too.
  const cp::TimestampRange range = start >= end ? cp::TimestampRange::half_open(end, end)
                                                : cp::TimestampRange::inclusive(start.succ(), end);
  typename Kind::Stream changes =
      Kind::load_changes(reader, tablet, range, cp::Order::Asc, limiter);
  co_return co_await merge_deletes_into_segments<Kind>(std::move(args), std::move(spec),
                                                       std::move(changes), std::move(segments),
                                                       start, all_segments);
}

template <typename Kind>
runtime::Future<void> SearchIndexMetadataWriter<Kind>::write_metadata(
    database::Transaction tx, const value::ResolvedDocumentId& metadata_id,
    const common::types::TabletIndexName& index_name, const typename Kind::Config& config) {
  const common::bootstrap_model::TabletIndexMetadata record{index_name,
                                                           Kind::new_index_config(config)};
  (void)co_await bm::SystemMetadataModel(tx, value::TableNamespace::global())
      .replace(metadata_id, record.to_object());
  (void)co_await db_.commit_with_write_source(std::move(tx), Kind::kWriteSource);
}

template <typename Kind>
runtime::Future<void> SearchIndexMetadataWriter<Kind>::commit_compaction(
    value::ResolvedDocumentId metadata_id, common::types::TabletIndexName index_name,
    typename Kind::Spec developer_config, sync_types::Timestamp segments_ts,
    std::vector<Segment> segments_to_compact, Segment new_segment, uint32_t pages_per_second) {
  metrics::Timer wait = search_writer_lock_wait_timer(Kind::kType, WriterLockWaiter::Compactor);
  runtime::AsyncMutex::Guard guard = co_await lock_->lock();
  wait.finish();
  metrics::StatusTimer timer = search_compaction_merge_commit_timer(Kind::kType);

  std::optional<database::Transaction> tx(co_await db_.begin_system());
  typename Kind::Config current = co_await read_config<Kind>(*tx, metadata_id);
  const std::optional<sync_types::Timestamp> state = state_ts(current.on_disk_state);
  if (!state) throw errors::Error("Compacted a segment without a ts?");
  const sync_types::Timestamp current_ts = tx->begin_timestamp().prior_ts(*state).ts();
  const bool merge =
      is_compaction_merge_required<Kind>(segments_to_compact, current.on_disk_state.segments());
  if (merge) {
    tx.reset();
    std::vector<Segment> only_new = {new_segment};
    std::vector<Segment> merged = co_await merge_deletes(
        index_name.table(), developer_config, std::move(only_new), segments_ts, current_ts, false,
        pages_per_second);
    if (merged.size() != 1) {
      throw errors::Error("Condition failed: `results.len() == 1` (" +
                          std::to_string(merged.size()) + " vs 1)");
    }
    new_segment = std::move(merged.front());
    if (after_merge_) co_await after_merge_();
    // Built from the document as it is now, not as it was before the merge.
    tx.emplace(co_await db_.begin_system());
    current = co_await read_config<Kind>(*tx, metadata_id);
  }

  std::set<std::string> compacted;
  for (const Segment& s : segments_to_compact) compacted.insert(s.id);
  std::vector<Segment> segments;
  size_t found = 0;
  for (const Segment& s : current.on_disk_state.segments()) {
    if (compacted.contains(s.id)) {
      ++found;
    } else {
      segments.push_back(s);
    }
  }
  if (found != compacted.size()) throw errors::Error("Segment unexpectedly removed!");
  segments.push_back(std::move(new_segment));
  current.on_disk_state = current.on_disk_state.with_updated_segments(std::move(segments));
  database::Transaction committing = std::move(*tx);
  tx.reset();
  co_await write_metadata(std::move(committing), metadata_id, index_name, current);
  finish_search_index_merge_timer(std::move(timer), merge);
}

template bool is_compaction_merge_required<TextSearchIndex>(
    const std::vector<si::FragmentedTextSegment>&, const std::vector<si::FragmentedTextSegment>&);
template bool is_compaction_merge_required<VectorSearchIndex>(
    const std::vector<si::FragmentedVectorSegment>&,
    const std::vector<si::FragmentedVectorSegment>&);
template class SearchIndexMetadataWriter<TextSearchIndex>;
template class SearchIndexMetadataWriter<VectorSearchIndex>;
template bool is_merge_flush_required(const std::vector<si::FragmentedTextSegment>&,
                                      const std::vector<si::FragmentedTextSegment>&,
                                      const std::optional<std::string>&);
template bool is_merge_flush_required(const std::vector<si::FragmentedVectorSegment>&,
                                      const std::vector<si::FragmentedVectorSegment>&,
                                      const std::optional<std::string>&);

}  // namespace quorva::search_index_workers
