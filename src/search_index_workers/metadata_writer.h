#pragma once
// The one place where the flushers and the compactor of one kind commit a new segment list into
// an index's metadata document. Commits of one kind are serialised under one fair
// asynchronous lock. Every commit builds the new state from the metadata document as read in the
// transaction that writes it, so that a change made meanwhile outside the writer (a push writing
// a new `staged` flag, an enable) is kept, never undone. When a segment the flusher started from
// is gone from the index (a compaction replaced it), the deletes the flush saw are merged into the
// current segments first, outside any transaction, and the metadata is read again afterwards.
// Likewise, when a flush marked further documents of the compacted segments deleted while a
// compaction ran, those deletes are merged into the compacted segment before it is committed.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/runtime/async_mutex.h"
#include "common/runtime/bounded_thread_pool.h"
#include "common/runtime/runtime.h"
#include "database/database.h"
#include "search_index_workers/search_index_kind.h"
#include "search_index_workers/types.h"
#include "value/document_id.h"

namespace quorva::search_index_workers {

// One job of a flusher.
template <typename Kind>
struct IndexBuild {
  typename Kind::Config index_config;
  common::types::TabletIndexName index_name;
  common::types::IndexId index_id;
  common::types::IndexId by_id;
  value::ResolvedDocumentId metadata_id;
  BuildReason build_reason;
};

template <typename Kind>
struct IndexBuildResult {
  sync_types::Timestamp snapshot_ts = sync_types::Timestamp::min();
  std::vector<typename Kind::Segment> segments;
  typename Kind::Stats total_stats{};
  std::optional<typename Kind::Stats> new_segment_stats;
  std::optional<std::string> new_segment_id;
  std::optional<MultiSegmentBackfillResult> backfill_result;
};

// Whether a segment the flush started from (other than its new one) is no longer on disk.
template <typename Segment>
bool is_merge_flush_required(const std::vector<Segment>& flushed, const std::vector<Segment>& current,
                             const std::optional<std::string>& new_segment_id);

// Whether a flush marked documents of the compacted segments deleted after the compactor read
// them; "Segment unexpectedly removed!" when one of them is no longer on disk.
template <typename Kind>
bool is_compaction_merge_required(const std::vector<typename Kind::Segment>& compacted,
                                  const std::vector<typename Kind::Segment>& current);

template <typename Kind>
class SearchIndexMetadataWriter {
 public:
  using Segment = typename Kind::Segment;
  SearchIndexMetadataWriter(database::Database db, BuildArgs args);

  // Commits a flush (a live flush without `backfill_result`, a backfill piece with it); gives the
  // statistics of every segment of the result's list.
  runtime::Future<std::vector<typename Kind::Stats>> commit_flush(const IndexBuild<Kind>& job,
                                                                  IndexBuildResult<Kind> result);

  // Replaces the compacted segments (read at `segments_ts`) by `new_segment`, keeping the other
  // segments in their order and appending it last. A delete merge it needs reads at most
  // `pages_per_second` pages of the document log per second.
  runtime::Future<void> commit_compaction(value::ResolvedDocumentId metadata_id,
                                          common::types::TabletIndexName index_name,
                                          typename Kind::Spec developer_config,
                                          sync_types::Timestamp segments_ts,
                                          std::vector<Segment> segments_to_compact,
                                          Segment new_segment, uint32_t pages_per_second);

  // Tests: runs on the pool's thread when a delete merge starts.
  void set_merge_start_hook(std::function<void()> hook) { merge_start_ = std::move(hook); }
  // Tests: runs after a delete merge, before the metadata is read again for the write.
  void set_after_merge_hook(std::function<runtime::Future<void>()> hook) {
    after_merge_ = std::move(hook);
  }

 private:
  runtime::Future<void> commit_locked(const IndexBuild<Kind>& job, IndexBuildResult<Kind> result);
  // The deletes of the table's changes after `start` up to and including `end`, applied to
  // `segments` (with `all_segments` false: only some of the index's segments).
  runtime::Future<std::vector<Segment>> merge_deletes(value::TabletId tablet,
                                                      const typename Kind::Spec& spec,
                                                      std::vector<Segment> segments,
                                                      sync_types::Timestamp start,
                                                      sync_types::Timestamp end, bool all_segments,
                                                      uint32_t pages_per_second);
  // The body of `merge_deletes`, on the pool's thread, reading through a limiter of
  // `pages_per_second`.
  static runtime::Future<std::vector<Segment>> merge_on_pool(
      database::Database db, BuildArgs args, value::TabletId tablet, typename Kind::Spec spec,
      std::vector<Segment> segments, sync_types::Timestamp start, sync_types::Timestamp end,
      bool all_segments, uint32_t pages_per_second);
  // Replaces the metadata document with `config` and commits `tx`.
  runtime::Future<void> write_metadata(database::Transaction tx,
                                       const value::ResolvedDocumentId& metadata_id,
                                       const common::types::TabletIndexName& index_name,
                                       const typename Kind::Config& config);

  database::Database db_;
  BuildArgs args_;
  std::shared_ptr<runtime::AsyncMutex> lock_;
  runtime::BoundedThreadPool pool_;
  std::function<void()> merge_start_;
  std::function<runtime::Future<void>()> after_merge_;
};

using TextMetadataWriter = SearchIndexMetadataWriter<TextSearchIndex>;
using VectorMetadataWriter = SearchIndexMetadataWriter<VectorSearchIndex>;

}  // namespace quorva::search_index_workers
