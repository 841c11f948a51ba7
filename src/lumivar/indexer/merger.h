#pragma once
// `IndexMerger`: merges source segments, each with optional extra deletions, into one new
// segment. Deleted documents are dropped; the survivors are renumbered by stacking the segments
// one after another or, when the settings name a sort field, in the order of its values. Every
// file of the new segment is produced from the sources.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "lumivar/core/index.h"
#include "lumivar/core/segment_reader.h"
#include "lumivar/indexer/remapped_columns.h"
#include "lumivar/indexer/segment_serializer.h"

namespace quorva::lumivar {

class IndexMerger {
 public:
  // One optional alive set per segment, paired by position. Segments whose meta records no live
  // document are skipped. A merge of 2^31 documents or more is refused.
  static IndexMerger open_with_custom_alive_set(Schema schema, IndexSettings settings, const std::vector<Segment>& segments,
                                                std::vector<std::optional<AliveBitSet>> alive_sets);

  // Writes the whole segment through `serializer` (opened as a merge); returns its document
  // count. The mapping used is kept (`doc_id_mapping`).
  uint32_t write(SegmentSerializer serializer);

  const MergeDocIdMapping& doc_id_mapping() const { return mapping_; }
  // The position in the given segment list of each reader.
  const std::vector<size_t>& reader_input_positions() const { return input_pos_; }
  size_t num_readers() const { return readers_.size(); }

 private:
  IndexMerger() = default;
  MergeDocIdMapping build_mapping() const;
  std::optional<std::vector<std::vector<uint64_t>>> write_postings_for_field(Field field, InvertedIndexSerializer& s,
                                                                             std::optional<FieldNormReader> norms);
  void write_fieldnorms(FieldNormsSerializer s);
  void write_fast_fields(CompositeFastFieldSerializer& s,
                         const std::vector<std::optional<std::vector<std::vector<uint64_t>>>>& term_ordinals);
  void write_storable_fields(StoreWriter& w);
  std::vector<const SegmentReader*> reader_ptrs() const;

  Schema schema_;
  IndexSettings settings_;
  std::vector<SegmentReader> readers_;
  std::vector<size_t> input_pos_;
  uint32_t max_doc_ = 0;
  MergeDocIdMapping mapping_;
};

// Positions as gaps, through a reusable buffer.
class DeltaComputer {
 public:
  DeltaComputer() : buffer_(512, 0) {}
  std::span<const uint32_t> compute_delta(std::span<const uint32_t> positions);

 private:
  std::vector<uint32_t> buffer_;
};

// Writes a new single-segment index in `directory` (which holds no index yet) from the kept
// documents of `segments` (a set bit of a segment's alive set keeps the document). Returns the
// index and, per new document in order, (position of its segment in `segments`, old id).
struct FilteredMerge {
  Index index;
  std::vector<DocAddress> doc_mapping;
};
FilteredMerge merge_filtered_segments(const std::vector<Segment>& segments, const IndexSettings& target_settings,
                                      std::vector<std::optional<AliveBitSet>> alive_sets,
                                      std::unique_ptr<Directory> directory);
inline FilteredMerge merge_filtered_segments(const std::vector<Segment>& segments, const IndexSettings& target_settings,
                                             std::vector<std::optional<AliveBitSet>> alive_sets,
                                             const MmapDirectory& directory) {
  return merge_filtered_segments(segments, target_settings, std::move(alive_sets), directory.box_clone());
}

}  // namespace quorva::lumivar
