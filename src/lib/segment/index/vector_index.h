#pragma once
// The vector index of one named vector of a segment. The plain index keeps no structure of its
// own and answers every search by scoring every candidate exactly; the graph and sparse indexes
// are not built yet, so segments whose configuration asks for them cannot be opened.
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "lib/common/cpu.h"
#include "lib/common/operation_duration_statistics.h"
#include "lib/segment/common/borrow_cell.h"
#include "lib/segment/data_types/query.h"
#include "lib/segment/id_tracker/id_tracker.h"
#include "lib/segment/index/struct_payload_index.h"
#include "lib/segment/types/filter.h"
#include "lib/segment/vector_storage/raw_scorer.h"
#include "lib/segment/vector_storage/vector_storage.h"

namespace quorva::segment {

// Per-search parameters (exactness, graph search width, quantization options); the plain index
// ignores them.
struct SearchParams {
  std::optional<uint64_t> hnsw_ef;
  bool exact = false;
};

using brenix_common::OperationDurationStatistics;

struct VectorIndexSearchesTelemetry {
  std::optional<std::string> index_name;
  OperationDurationStatistics unfiltered_plain;
  OperationDurationStatistics unfiltered_hnsw;
  OperationDurationStatistics unfiltered_sparse;
  OperationDurationStatistics filtered_plain;
  OperationDurationStatistics filtered_small_cardinality;
  OperationDurationStatistics filtered_large_cardinality;
  OperationDurationStatistics filtered_exact;
  OperationDurationStatistics filtered_sparse;
  OperationDurationStatistics unfiltered_exact;
};

class PlainIndex {
 public:
  PlainIndex(IdTrackerCell id_tracker, VectorStorageCell vector_storage,
             PayloadIndexCell payload_index)
      : id_tracker_(std::move(id_tracker)),
        vector_storage_(std::move(vector_storage)),
        payload_index_(std::move(payload_index)),
        filtered_(brenix_common::new_durations_aggregator()),
        unfiltered_(brenix_common::new_durations_aggregator()) {}

  // One list per query, best first, at most `top` long.
  std::vector<std::vector<ScoredPointOffset>> search(std::span<const QueryVector* const> vectors,
                                                     const Filter* filter, size_t top,
                                                     const SearchParams* params,
                                                     const StopFlag& stop) const;
  VectorIndexSearchesTelemetry get_telemetry_data(bool detailed) const;

 private:
  IdTrackerCell id_tracker_;
  VectorStorageCell vector_storage_;
  PayloadIndexCell payload_index_;
  brenix_common::DurationsAggregatorPtr filtered_;
  brenix_common::DurationsAggregatorPtr unfiltered_;
};

class VectorIndexEnum {
 public:
  enum class Kind : uint8_t {
    kPlain = 0,
    kHnswRam = 1,
    kHnswMmap = 2,
    kSparseRam = 3,
    kSparseMmap = 4
  };
  explicit VectorIndexEnum(PlainIndex plain) : v_(std::move(plain)) {}

  Kind kind() const { return Kind::kPlain; }
  std::vector<std::vector<ScoredPointOffset>> search(std::span<const QueryVector* const> vectors,
                                                     const Filter* filter, size_t top,
                                                     const SearchParams* params,
                                                     const StopFlag& stop) const {
    return std::get<PlainIndex>(v_).search(vectors, filter, top, params, stop);
  }
  // The plain index does nothing (and releases the permit at once).
  void build_index(std::shared_ptr<brenix_common::CpuPermit> permit, const StopFlag&) {
    permit.reset();
  }
  VectorIndexSearchesTelemetry get_telemetry_data(bool detailed) const {
    return std::get<PlainIndex>(v_).get_telemetry_data(detailed);
  }
  std::vector<std::filesystem::path> files() const { return {}; }
  // The plain index does nothing: the segment has already stored the vector.
  void update_vector(PointOffsetType, const VectorRef&) {}
  // 0 for the plain index.
  size_t indexed_vector_count() const { return 0; }

 private:
  std::variant<PlainIndex> v_;
};

using VectorIndexCell = SharedCell<VectorIndexEnum>;

}  // namespace quorva::segment
