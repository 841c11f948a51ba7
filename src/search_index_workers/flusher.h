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
#include <vector>

#include "database/database.h"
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

  // Tests: runs after each page of a backfill's table scan is read (its number, from 1).
  void set_page_hook(std::function<runtime::Future<void>(size_t)> hook) {
    page_hook_ = std::move(hook);
  }

 private:
  runtime::Future<IndexBuildResult<Kind>> build_backfill_piece(
      const IndexBuild<Kind>& job, const std::filesystem::path& dir,
      std::optional<std::vector<uint8_t>> cursor, sync_types::Timestamp backfill_ts,
      std::vector<typename Kind::Segment> segments);
  runtime::Future<IndexBuildResult<Kind>> build_incremental(
      const IndexBuild<Kind>& job, const std::filesystem::path& dir,
      common::types::RepeatableTimestamp snapshot_ts, sync_types::Timestamp start,
      std::vector<typename Kind::Segment> segments);
  IndexBuildResult<Kind> assemble(sync_types::Timestamp snapshot_ts,
                                  BuiltSegments<typename Kind::Segment> built) const;

  FlusherParams params_;
  std::shared_ptr<SearchIndexMetadataWriter<Kind>> writer_;
  FlusherType type_;
  std::function<runtime::Future<void>(size_t)> page_hook_;
};

using TextFlusher = SearchFlusher<TextSearchIndex>;
using VectorFlusher = SearchFlusher<VectorSearchIndex>;

}  // namespace quorva::search_index_workers
