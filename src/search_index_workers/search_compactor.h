#pragma once
// A search index compactor of one kind: each step looks at every non-empty index of its kind,
// picks at most one set of segments per index to merge (many small segments, a few large ones,
// or one large segment with too many deletes), has the searcher merge each set into one new
// segment and commits the replacement through the kind's metadata writer. The choices work on
// `SegmentFacts` and answer positions in the list they were given.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/runtime/runtime.h"
#include "database/database.h"
#include "search_index_workers/metadata_writer.h"
#include "search_index_workers/search_worker.h"
#include "search_index_workers/types.h"

namespace quorva::search_index_workers {

struct CompactionConfig {
  // Fraction of deleted documents above which a large segment is compacted alone.
  double max_deleted_percentage = 0.2;
  // Segments of at most this size are small.
  uint64_t small_segment_threshold_bytes = 104857600;
  // Fewest segments a size-based compaction merges.
  uint64_t min_compaction_segments = 3;
  // Largest total size of the segments merged into one.
  uint64_t max_segment_size_bytes = 3003733333;

  // From `MAX_SEGMENT_DELETED_PERCENTAGE`, `VECTOR_INDEX_SIZE_HARD_LIMIT`,
  // `MIN_COMPACTION_SEGMENTS` and `SEGMENT_MAX_SIZE_BYTES`.
  static CompactionConfig from_knobs();
};

// What the choice needs of one segment.
struct SegmentFacts {
  std::string id;
  uint64_t size_bytes = 0;
  uint64_t num_documents = 0;
  uint64_t num_deleted = 0;
};

// Of the given (position, size) pairs: stable by size, smallest first, while the running total
// stays within `max_segment_size_bytes`; none when fewer than `min_compaction_segments` are taken.
// A total past 64 bits fails with "Overflowed size!".
std::optional<std::vector<size_t>> get_compactable_segments(
    const std::vector<std::pair<size_t, uint64_t>>& sized, const CompactionConfig& config);

struct SegmentsToCompact {
  std::vector<size_t> positions;
  CompactionReason reason;
};

// Small segments first, then large ones, then the first large segment whose deleted fraction is
// above `max_deleted_percentage`; none (with a trace line listing the segments) otherwise.
std::optional<SegmentsToCompact> find_segments_to_compact(const std::vector<SegmentFacts>& segments,
                                                          const CompactionConfig& config);

// The chosen positions in a uniformly random order, cut to `max_segments`; logs "Compacting {}
// segments out of {} that need compaction for reason: {}".
std::vector<size_t> pick_for_job(std::vector<size_t> positions, CompactionReason reason,
                                 size_t max_segments, runtime::Rng& rng);

// The sizes summed for one compaction: "Condition failed: `segments_to_compact.len() > 0` (0 vs
// 0)" for no segment, "Summing document sizes overflowed" past 64 bits.
uint64_t checked_compaction_size(const std::vector<SegmentFacts>& segments);

template <typename Kind>
SegmentFacts segment_facts(const typename Kind::Segment& s, const typename Kind::Spec& spec) {
  return {s.id, Kind::size_bytes(s, spec), Kind::num_documents(s), Kind::num_deleted(s)};
}

// One index queued in a step.
template <typename Kind>
struct CompactionJob {
  value::ResolvedDocumentId metadata_id;
  common::types::TabletIndexName index_name;
  typename Kind::Config index_config;
  std::vector<typename Kind::Segment> segments_to_compact;
  CompactionReason compaction_reason;
};

template <typename Kind>
class SearchIndexCompactor {
 public:
  using Segment = typename Kind::Segment;
  SearchIndexCompactor(runtime::RuntimePtr rt, database::Database db,
                       std::shared_ptr<typename Kind::Searcher> searcher,
                       storage::StoragePtr storage, CompactionConfig config,
                       std::shared_ptr<SearchIndexMetadataWriter<Kind>> writer)
      : rt_(std::move(rt)),
        db_(std::move(db)),
        searcher_(std::move(searcher)),
        storage_(std::move(storage)),
        config_(config),
        writer_(std::move(writer)) {}

  // The jobs of every index that needs one, run one after the other; the first failure ends the
  // step (jobs committed before it stay).
  runtime::Future<StepResult> step();
  // Reads the indexes in one transaction, which becomes the step's token.
  runtime::Future<std::vector<CompactionJob<Kind>>> needs_compaction(
      std::optional<database::Token>& token);
  // Merges the job's segments and commits them; gives the number of segments compacted.
  runtime::Future<uint64_t> build_one(CompactionJob<Kind> job);

 private:
  runtime::Future<uint64_t> build_one_inner(CompactionJob<Kind> job);
  runtime::Future<Segment> compact(const CompactionJob<Kind>& job);

  runtime::RuntimePtr rt_;
  database::Database db_;
  std::shared_ptr<typename Kind::Searcher> searcher_;
  storage::StoragePtr storage_;
  CompactionConfig config_;
  std::shared_ptr<SearchIndexMetadataWriter<Kind>> writer_;
};

using TextCompactor = SearchIndexCompactor<TextSearchIndex>;
using VectorCompactor = SearchIndexCompactor<VectorSearchIndex>;

}  // namespace quorva::search_index_workers
