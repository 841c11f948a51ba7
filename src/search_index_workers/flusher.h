#pragma once
// A search flusher of one kind and role: each step finds the indexes of its kind that need a new
// segment (a backfill piece, or the memory index grown too large or too old), builds and uploads
// each one and commits it through the kind's metadata writer.
//
// A backfill advances piece by piece: a piece scans the table's `by_id` index after the stored
// cursor until `incremental_multipart_threshold_bytes` of documents (the kind's size estimate)
// were read, adds the changes since the previous piece to documents at or before the cursor
// (which earlier pieces hold), and commits its segment with the new cursor; the piece that reaches
// the end of the table makes the index `Backfilled`.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "database/database.h"
#include "search_index_workers/doc_streams.h"
#include "search_index_workers/metadata_writer.h"
#include "search_index_workers/search_flusher.h"
#include "search_index_workers/search_worker.h"

namespace quorva::search_index_workers {

// The wait of a step for the invalidation of the read set `token` stands for.
std::function<runtime::Future<void>()> wait_for_invalidation_of(database::Database db,
                                                                database::Token token);

// What a live flusher of `kind` subscribes to at the start of each of its loops: that kind's
// soft-limit wake signal from `db`'s committer, which every commit updates with the in-memory
// index sizes. Once the committer is gone the subscription never wakes.
SearchIndexWorker::Subscribe live_flush_wake(database::Database db, SearchType kind);

struct FlusherParams {
  runtime::RuntimePtr rt;
  database::Database db;
  BuildArgs args;
  uint64_t index_size_soft_limit = 0;
  uint64_t incremental_multipart_threshold_bytes = 0;
};

// What the build thread builds for one index: the writes after `start` on top of the index's
// current segments, or one piece of a backfill (the table after `cursor`, none for the first
// piece, plus the changes since `backfill_ts` to documents earlier pieces hold).
template <typename Segment>
struct IncrementalBuild {
  sync_types::Timestamp start = sync_types::Timestamp::min();
  std::vector<Segment> segments;
};
template <typename Segment>
struct PartialBuild {
  std::optional<std::vector<uint8_t>> cursor;
  sync_types::Timestamp backfill_ts = sync_types::Timestamp::min();
  std::vector<Segment> segments;
};
template <typename Segment>
using MultipartBuildType = std::variant<IncrementalBuild<Segment>, PartialBuild<Segment>>;

// What the build thread is given; it owns all of it, so that it may run on after the flusher's
// task is gone.
template <typename Kind>
struct BuildThreadInputs {
  FlusherParams params;
  typename Kind::Spec spec;
  common::types::TabletIndexName index_name;
  // Owned with the caller: removed once neither the caller nor a thread uses it.
  std::shared_ptr<const search::disk_index::TempDir> dir;
  common::types::IndexId by_id;
  MultipartBuildType<typename Kind::Segment> build_type;
  common::types::RepeatableTimestamp snapshot_ts;
  uint32_t pages_per_second = 0;
  PageHook page_hook;
};

// The body of the build thread: the row rate limiter ("Invalid row rate limit" before anything is
// read), the document stream (the document log after `start` up to the snapshot, read through the
// limiter, for an incremental build; for a backfill piece the table scan at a new snapshot and
// the walk of the log since `backfill_ts`), the previous segments downloaded, the segment built
// in the directory with their deletes applied, the changed delete files uploaded, and for a
// backfill piece where its scan stopped ("new_cursor not set?" when the stream ended without
// saying).
template <typename Kind>
runtime::Future<MultiSegmentBuildResult<Kind>> build_multipart_segment_in_dir(
    BuildThreadInputs<Kind> in);

template <typename Kind>
class SearchFlusher {
 public:
  SearchFlusher(FlusherParams params, std::shared_ptr<SearchIndexMetadataWriter<Kind>> writer,
                FlusherType type)
      : params_(std::move(params)), writer_(std::move(writer)), type_(type) {}

  // The jobs of this flusher's type, built one after the other; the first failure ends the step.
  runtime::Future<StepResult> step();
  // One job; the documents of the segment it added (0 for none).
  runtime::Future<uint64_t> build_one_inner(IndexBuild<Kind> job);

  // Tests: runs on the build thread after each page of a backfill's table scan is read (its
  // number, from 1).
  void set_page_hook(PageHook hook) { page_hook_ = std::move(hook); }

 private:
  // The build on a dedicated thread ("build_multipart_segment"), then the upload of its new
  // segment, if any, on a second one ("upload_new_segment").
  runtime::Future<IndexBuildResult<Kind>> build_multipart_segment(
      const IndexBuild<Kind>& job, MultipartBuildType<typename Kind::Segment> build_type,
      common::types::RepeatableTimestamp snapshot_ts,
      std::shared_ptr<const search::disk_index::TempDir> dir);

  FlusherParams params_;
  std::shared_ptr<SearchIndexMetadataWriter<Kind>> writer_;
  FlusherType type_;
  PageHook page_hook_;
};

using TextFlusher = SearchFlusher<TextSearchIndex>;
using VectorFlusher = SearchFlusher<VectorSearchIndex>;

}  // namespace quorva::search_index_workers
