#pragma once
// The graph index of one dense named vector of a segment: opening from its directory, building
// (one main graph over the live points, then one small graph per large-enough payload block of
// every indexed field, merged into the main one), saving, and searching, where the filter's
// estimated cardinality decides between scanning the filter's points and walking the graph.
//
// Files in the index directory: "hnsw_config.json", "links.bin", "graph.bin". Links are held in
// memory or memory-mapped (`mmap`), chosen by the segment. With a quantized copy of the storage,
// the build and the searches score on its codes; a search may widen its candidates and score them
// again on the stored vectors (`SearchParams::quantization`).
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "vector_engine/common/cpu.h"
#include "vector_engine/common/operation_duration_statistics.h"
#include "vector_engine/segment/data_types/query.h"
#include "vector_engine/segment/id_tracker/id_tracker.h"
#include "vector_engine/segment/index/hnsw_index/graph_layers.h"
#include "vector_engine/segment/index/hnsw_index/hnsw_config.h"
#include "vector_engine/segment/index/struct_payload_index.h"
#include "vector_engine/segment/index/vector_index_types.h"
#include "vector_engine/segment/types/config.h"
#include "vector_engine/segment/vector_storage/quantized/quantized_vectors.h"
#include "vector_engine/segment/vector_storage/raw_scorer.h"
#include "vector_engine/segment/vector_storage/vector_storage.h"

namespace quorva::segment {

// The optional quantized copy of the index's storage, shared with the segment, which fills it
// before the index is built.
using QuantizedVectorsHandle = std::shared_ptr<std::optional<QuantizedVectors>>;

class HNSWIndex {
 public:
  // Throws OperationError: the directory cannot be made, a stored config or graph cannot be read
  // (damaged files included), or the storage's vectors have dimension 0.
  static HNSWIndex open(const std::filesystem::path& path, IdTrackerCell id_tracker,
                        VectorStorageCell vector_storage, QuantizedVectorsHandle quantized_vectors,
                        PayloadIndexCell payload_index, const HnswConfig& hnsw_config, bool mmap);

  std::vector<std::vector<ScoredPointOffset>> search(std::span<const QueryVector* const> vectors,
                                                     const Filter* filter, size_t top,
                                                     const SearchParams* params,
                                                     const StopFlag& stop) const;
  // Builds a fresh graph and saves the three files; a permit of 0 CPUs uses the machine's
  // parallelism. Throws OperationError (Cancelled when `stopped` is seen set).
  void build_index(std::shared_ptr<brenix_common::CpuPermit> permit, const StopFlag& stopped);
  VectorIndexSearchesTelemetry get_telemetry_data(bool detailed) const;
  std::vector<std::filesystem::path> files() const;

  bool is_mmap() const { return mmap_; }
  const HnswGraphConfig& config() const { return config_; }
  const GraphLayers* graph() const { return graph_.get(); }
  size_t indexed_vector_count() const { return config_.indexed_vector_count.value_or(0); }

  // One query over the graph (`entry_points` optional); empty when there is no graph.
  std::vector<ScoredPointOffset> search_with_graph(const QueryVector& vector, const Filter* filter,
                                                   size_t top, const SearchParams* params,
                                                   std::span<const PointOffsetType> entry_points,
                                                   const StopFlag& stop) const;

 private:
  HNSWIndex() = default;
  std::vector<std::vector<ScoredPointOffset>> search_vectors_plain(
      std::span<const QueryVector* const> vectors, const Filter& filter, size_t top,
      const SearchParams* params, const StopFlag& stop) const;
  std::vector<std::vector<ScoredPointOffset>> search_vectors_with_graph(
      std::span<const QueryVector* const> vectors, const Filter* filter, size_t top,
      const SearchParams* params, const StopFlag& stop) const;
  const QuantizedVectors* quantized() const {
    return quantized_vectors_ && *quantized_vectors_ ? &**quantized_vectors_ : nullptr;
  }
  bool quantized_search(const SearchParams* params) const;
  size_t oversampled_top(size_t top, const SearchParams* params) const;
  std::unique_ptr<RawScorer> construct_search_scorer(const QueryVector& vector,
                                                     const VectorStorageEnum& storage,
                                                     BitSlice point_deleted,
                                                     const SearchParams* params,
                                                     const StopFlag& stop) const;
  std::vector<ScoredPointOffset> postprocess_search_result(std::vector<ScoredPointOffset> results,
                                                           const QueryVector& vector,
                                                           const SearchParams* params, size_t top,
                                                           const StopFlag& stop) const;

  IdTrackerCell id_tracker_;
  VectorStorageCell vector_storage_;
  QuantizedVectorsHandle quantized_vectors_;
  PayloadIndexCell payload_index_;
  HnswGraphConfig config_;
  std::filesystem::path path_;
  bool mmap_ = false;
  std::shared_ptr<GraphLayers> graph_;
  // unfiltered_plain, unfiltered_hnsw, filtered_small_cardinality, filtered_large_cardinality,
  // filtered_exact, unfiltered_exact.
  std::array<brenix_common::DurationsAggregatorPtr, 6> telemetry_;
};

}  // namespace quorva::segment
