#pragma once
// The vector index of a named sparse vector: an inverted index over the segment's sparse vectors,
// a tracker that renumbers the user's dimension ids into compact internal ids, and a small
// configuration file whose presence marks a built index.
//
// Files in the index directory: "sparse_index_config.json", "indices_tracker.json" and the two
// inverted index files. The in-memory kind (`MutableRam`, `ImmutableRam`) holds its lists in RAM;
// the `Mmap` kind maps them from the data file.
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "vector_engine/common/cpu.h"
#include "vector_engine/common/operation_duration_statistics.h"
#include "vector_engine/segment/data_types/query.h"
#include "vector_engine/segment/id_tracker/id_tracker.h"
#include "vector_engine/segment/index/struct_payload_index.h"
#include "vector_engine/segment/index/vector_index_types.h"
#include "vector_engine/segment/types/config.h"
#include "vector_engine/segment/vector_storage/raw_scorer.h"
#include "vector_engine/segment/vector_storage/vector_storage.h"
#include "vector_engine/sparse/inverted_index.h"
#include "vector_engine/sparse/search_context.h"

namespace quorva::segment {

using brenix_common::ScoredPointOffset;
using sparse::DimId;
using sparse::InvertedIndexMmap;
using sparse::InvertedIndexRam;

inline constexpr const char* kSparseIndexConfigFile = "sparse_index_config.json";
inline constexpr const char* kIndicesTrackerFile = "indices_tracker.json";
inline constexpr uint64_t kDefaultSparseFullScanThreshold = 5000;

// "sparse_index_config.json": {"full_scan_threshold":null,"index_type":"Mmap"}.
SparseIndexConfig load_sparse_index_config(const std::filesystem::path& path);
void save_sparse_index_config(const SparseIndexConfig& config, const std::filesystem::path& path);

class IndicesTracker {
 public:
  absl::flat_hash_map<DimId, DimId> map;

  // The saved tracker, or the identity of every id below `posting_count` when there is none.
  static IndicesTracker open(const std::filesystem::path& directory, size_t posting_count);
  void save(const std::filesystem::path& directory) const;
  // Gives every index not yet known the next internal id, in order of first sight.
  void register_indices(const SparseVector& vector);
  // The vector in internal ids and sorted form; unknown indices get ids that no list has.
  SparseVector remap_vector(SparseVector vector) const;
};

struct SparseSearchesTelemetry {
  brenix_common::DurationsAggregatorPtr filtered_sparse = brenix_common::new_durations_aggregator();
  brenix_common::DurationsAggregatorPtr unfiltered_sparse =
      brenix_common::new_durations_aggregator();
  brenix_common::DurationsAggregatorPtr filtered_plain = brenix_common::new_durations_aggregator();
  brenix_common::DurationsAggregatorPtr unfiltered_plain =
      brenix_common::new_durations_aggregator();
  brenix_common::DurationsAggregatorPtr small_cardinality =
      brenix_common::new_durations_aggregator();

  VectorIndexSearchesTelemetry get_telemetry_data(bool detailed) const;
};

// `Index` is InvertedIndexRam or InvertedIndexMmap. Operations throw OperationError.
template <typename Index>
class SparseVectorIndex {
 public:
  static SparseVectorIndex open(SparseIndexConfig config, IdTrackerCell id_tracker,
                                VectorStorageCell vector_storage, PayloadIndexCell payload_index,
                                const std::filesystem::path& path, const StopFlag& stopped);

  std::vector<std::vector<ScoredPointOffset>> search(std::span<const QueryVector* const> vectors,
                                                     const Filter* filter, size_t top,
                                                     const SearchParams* params,
                                                     const StopFlag& is_stopped) const;
  std::vector<ScoredPointOffset> search_sparse(const SparseVector& query, const Filter* filter,
                                               size_t top, const StopFlag& is_stopped) const;
  void build_index(std::shared_ptr<brenix_common::CpuPermit> permit, const StopFlag& stopped);
  void update_vector(PointOffsetType id, const VectorRef& vector);
  VectorIndexSearchesTelemetry get_telemetry_data(bool detailed) const {
    return statistics_.get_telemetry_data(detailed);
  }
  std::vector<std::filesystem::path> files() const;

  const SparseIndexConfig& config() const { return config_; }
  const Index& inverted_index() const { return inverted_index_; }
  const IndicesTracker& indices_tracker() const { return indices_tracker_; }

 private:
  SparseVectorIndex(SparseIndexConfig config, IdTrackerCell id_tracker,
                    VectorStorageCell vector_storage, PayloadIndexCell payload_index,
                    std::filesystem::path path, Index inverted_index,
                    IndicesTracker indices_tracker, bool appendable);

  static std::pair<Index, IndicesTracker> build_inverted_index(const IdTrackerCell& id_tracker,
                                                               const VectorStorageCell& storage,
                                                               const std::filesystem::path& path,
                                                               const StopFlag& stopped);

  SparseIndexConfig config_;
  IdTrackerCell id_tracker_;
  VectorStorageCell vector_storage_;
  PayloadIndexCell payload_index_;
  std::filesystem::path path_;
  Index inverted_index_;
  SparseSearchesTelemetry statistics_;
  IndicesTracker indices_tracker_;
  std::unique_ptr<sparse::ScoresMemoryPool> score_buffers_;
  bool appendable_;
};

extern template class SparseVectorIndex<InvertedIndexRam>;
extern template class SparseVectorIndex<InvertedIndexMmap>;

}  // namespace quorva::segment
