#pragma once
// The vector-engine segments behind a vector index: their configuration (one cosine vector
// "default_vector"), the mutable segment a flush fills with documents, the immutable disk segment
// built from it (plain or HNSW), the merge of disk segments (dropping stale copies of a
// document), the snapshot of a segment as the three files that are uploaded, restoring a
// downloaded archive, loading a downloaded segment for search, and searching one segment.
//
// Snapshot of a segment, in one output directory: the engine's archive "<segment dir name>.tar",
// "uuids.table" (the id tracker file) and "deleted.bitset" (the deleted bitset file).
//
// Every operation runs on the caller's thread. Engine and file errors reach the caller as
// `errors::Error`; temporary and output directories belong to the caller, who creates and
// removes them.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/persistence/rows.h"
#include "vector/brenix_index.h"
#include "vector/id_tracker.h"
#include "vector/query.h"
#include "vector_engine/segment/segment/segment.h"

namespace quorva::vector {

enum class BrenixVectorIndexType : uint8_t { Plain, HNSW };
std::string_view to_string(BrenixVectorIndexType type);

// The local paths of a downloaded and unpacked disk segment; the searcher's segment cache key.
struct UntarredVectorDiskSegmentPaths {
  std::filesystem::path segment_dir;
  std::filesystem::path uuids;
  std::filesystem::path deleted_bitset;
  friend bool operator==(const UntarredVectorDiskSegmentPaths&,
                         const UntarredVectorDiskSegmentPaths&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const UntarredVectorDiskSegmentPaths& p) {
    return H::combine(std::move(h), p.segment_dir.native(), p.uuids.native(),
                      p.deleted_bitset.native());
  }
  std::string debug_string() const;
};

// The files of a segment snapshot.
struct VectorSegmentSnapshotPaths {
  std::filesystem::path segment;  // the archive
  std::filesystem::path uuids;
  std::filesystem::path deleted_bitset;
};

// A built or merged disk segment.
struct VectorDiskSegmentValues {
  VectorSegmentSnapshotPaths paths;
  uint32_t num_vectors = 0;
  uint32_t num_deleted = 0;
};

// The index's earlier disk segments as a flush sees them: the segment that holds a live copy of
// the point marks it deleted; nothing happens when none does.
class PreviousVectorSegmentsDeleter {
 public:
  virtual ~PreviousVectorSegmentsDeleter() = default;
  virtual void maybe_delete_brenix(const segment::ExtendedPointId& point) = 0;
};

// Appendable: chunked memory-mapped vectors and a plain index. Immutable: memory-mapped vectors
// and an HNSW graph (m 16, ef_construct 100, full_scan_threshold 20000, on disk). Cosine,
// payloads on disk, no quantization either way.
segment::SegmentConfig segment_config(uint32_t dimension, bool appendable,
                                      uint64_t max_indexing_threads);

// The segment's key-value store with "payload", "mapping", "version" and `extra_column`.
segment::DbHandle open_db(const std::filesystem::path& segment_dir, const std::string& extra_column,
                          bool read_only);

// A new empty appendable segment in `dir` over `tracker` (a `VectorMemoryIdTracker`), with its
// "segment.json" and "version.info" written.
std::unique_ptr<segment::Segment> create_mutable_segment(const std::filesystem::path& dir,
                                                         segment::IdTrackerCell tracker,
                                                         uint32_t dimension,
                                                         const segment::SegmentConfig& config);

// A flush: applies document log entries, one `add` at a time in their order, to a new mutable
// segment (in a temporary directory of its own) and `finish` turns it into a disk segment in
// `index_path`: plain when total points x dimension / 256 is below `full_scan_threshold_kb`, else
// HNSW (built in "indexing", written to "disk"). Every entry also deletes the document's copy in
// the previous segments. A present document without a usable vector counts as a deletion.
// `finish` gives nothing when no point is left. Only the segment's own state is kept between
// entries, so a flush fed from a stream holds one entry at a time.
class VectorSegmentBuilder {
 public:
  VectorSegmentBuilder(const BrenixSchema& schema, PreviousVectorSegmentsDeleter& previous);
  ~VectorSegmentBuilder();
  VectorSegmentBuilder(const VectorSegmentBuilder&) = delete;
  VectorSegmentBuilder& operator=(const VectorSegmentBuilder&) = delete;

  void add(const common::persistence::DocumentLogEntry& entry);
  // Once, after the last entry.
  std::optional<VectorDiskSegmentValues> finish(const std::filesystem::path& index_path,
                                                uint64_t full_scan_threshold_kb);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// `VectorSegmentBuilder` over entries in memory.
std::optional<VectorDiskSegmentValues> build_disk_index(
    const BrenixSchema& schema, const std::filesystem::path& index_path,
    const std::vector<common::persistence::DocumentLogEntry>& entries,
    PreviousVectorSegmentsDeleter& previous, uint64_t full_scan_threshold_kb);

// `merge_disk_segments` over one segment.
VectorDiskSegmentValues build_disk_segment(segment::Segment& segment,
                                           const std::filesystem::path& tmp_dir,
                                           const std::filesystem::path& output_dir,
                                           const segment::SegmentConfig& config);

// One disk segment of the live points of all segments. A document present in several keeps only
// its copy with the greatest "_ts" (the first in list order on a tie); the others are dropped
// from their segment's id tracker (marking them deleted in memory) and counted in
// vector_compaction_deduped_documents_total. The paths name each segment in the log (none for a
// freshly built one).
VectorDiskSegmentValues merge_disk_segments(
    const std::vector<std::pair<std::optional<UntarredVectorDiskSegmentPaths>, segment::Segment*>>&
        segments,
    const std::filesystem::path& tmp_dir, const std::filesystem::path& output_dir,
    const segment::SegmentConfig& config);

// `merge_disk_segments` into an HNSW segment built with 4 threads.
VectorDiskSegmentValues merge_disk_segments_hnsw(
    const std::vector<std::pair<std::optional<UntarredVectorDiskSegmentPaths>, segment::Segment*>>&
        segments,
    uint32_t dimension, const std::filesystem::path& tmp_dir,
    const std::filesystem::path& output_dir);

// The segment's archive, and `tracker`'s (a `VectorMemoryIdTracker`) two files, synced.
VectorSegmentSnapshotPaths snapshot_segment(const segment::IdTrackerCell& tracker,
                                            segment::Segment& segment,
                                            const std::filesystem::path& tmp_dir,
                                            const std::filesystem::path& output_dir);

// A read-only segment ready for search, over a `VectorStaticIdTracker` of the two files.
// Refusals, in order: "Missing segment version for {}", "Condition failed: `stored_version ==
// app_version`", a state without "default_vector", "VectorStorageType::Memory is unsupported",
// "Condition failed: `vector_count == point_count`", "HNSW indexes are only supported when
// they're written to disk!".
std::unique_ptr<segment::Segment> load_disk_segment(UntarredVectorDiskSegmentPaths paths);

// Unpacks a downloaded archive into the directory named after its stem, beside it.
void restore_segment_from_tar(const std::filesystem::path& archive);

// The engine point id of a document: the UUID made of its internal id's bytes.
segment::ExtendedPointId point_id(const value::InternalId& id);

// The compiled query against one segment: limit + `overfetch_delta` best points passing the
// filter (any condition), mapped to document ids and commit timestamps. `exact` scans every
// point instead of the graph search; a search slower than `slow_query_ms` is logged.
std::vector<VectorSearchQueryResult> search_segment(const segment::Segment& segment,
                                                    const CompiledVectorSearch& query,
                                                    uint32_t overfetch_delta,
                                                    uint64_t slow_query_ms, bool exact);

}  // namespace quorva::vector
