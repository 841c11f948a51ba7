#pragma once
// The vector index of one named vector of a segment. The plain index keeps no structure of its
// own and answers every search by scoring every candidate exactly; the graph index walks an HNSW
// graph (see hnsw_index/). Sparse indexes are not built yet.
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vector_engine/common/cpu.h"
#include "vector_engine/common/operation_duration_statistics.h"
#include "vector_engine/segment/common/borrow_cell.h"
#include "vector_engine/segment/common/operation_error.h"
#include "vector_engine/segment/data_types/query.h"
#include "vector_engine/segment/id_tracker/id_tracker.h"
#include "vector_engine/segment/index/hnsw_index/hnsw_index.h"
#include "vector_engine/segment/index/sparse_index/sparse_vector_index.h"
#include "vector_engine/segment/index/struct_payload_index.h"
#include "vector_engine/segment/index/vector_index_types.h"
#include "vector_engine/segment/types/filter.h"
#include "vector_engine/segment/vector_storage/raw_scorer.h"
#include "vector_engine/segment/vector_storage/vector_storage.h"

namespace quorva::segment {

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
  explicit VectorIndexEnum(HNSWIndex hnsw) : v_(std::move(hnsw)) {}
  explicit VectorIndexEnum(SparseVectorIndex<InvertedIndexRam> sparse) : v_(std::move(sparse)) {}
  explicit VectorIndexEnum(SparseVectorIndex<InvertedIndexMmap> sparse) : v_(std::move(sparse)) {}

  Kind kind() const {
    if (const auto* h = std::get_if<HNSWIndex>(&v_)) {
      return h->is_mmap() ? Kind::kHnswMmap : Kind::kHnswRam;
    }
    if (std::holds_alternative<SparseVectorIndex<InvertedIndexRam>>(v_)) return Kind::kSparseRam;
    if (std::holds_alternative<SparseVectorIndex<InvertedIndexMmap>>(v_)) return Kind::kSparseMmap;
    return Kind::kPlain;
  }
  const HNSWIndex* hnsw() const { return std::get_if<HNSWIndex>(&v_); }
  std::vector<std::vector<ScoredPointOffset>> search(std::span<const QueryVector* const> vectors,
                                                     const Filter* filter, size_t top,
                                                     const SearchParams* params,
                                                     const StopFlag& stop) const {
    return std::visit([&](const auto& i) { return i.search(vectors, filter, top, params, stop); },
                      v_);
  }
  // The plain index does nothing (and releases the permit at once).
  void build_index(std::shared_ptr<brenix_common::CpuPermit> permit, const StopFlag& stop) {
    std::visit(
        [&](auto& i) {
          if constexpr (std::is_same_v<std::decay_t<decltype(i)>, PlainIndex>) {
            permit.reset();
          } else {
            i.build_index(std::move(permit), stop);
          }
        },
        v_);
  }
  VectorIndexSearchesTelemetry get_telemetry_data(bool detailed) const {
    return std::visit([&](const auto& i) { return i.get_telemetry_data(detailed); }, v_);
  }
  std::vector<std::filesystem::path> files() const {
    return std::visit(
        [](const auto& i) -> std::vector<std::filesystem::path> {
          if constexpr (std::is_same_v<std::decay_t<decltype(i)>, PlainIndex>) {
            return {};
          } else {
            return i.files();
          }
        },
        v_);
  }
  // The plain index does nothing: the segment has already stored the vector. A built graph
  // cannot take new vectors; a sparse index takes them when it is appendable.
  void update_vector(PointOffsetType id, const VectorRef& vector) {
    if (hnsw() != nullptr) throw OperationError::service_error("Cannot update HNSW index");
    if (auto* s = std::get_if<SparseVectorIndex<InvertedIndexRam>>(&v_)) {
      s->update_vector(id, vector);
    } else if (auto* m = std::get_if<SparseVectorIndex<InvertedIndexMmap>>(&v_)) {
      m->update_vector(id, vector);
    }
  }
  // The points of the graph; 0 for the plain and sparse indexes.
  size_t indexed_vector_count() const {
    if (const auto* h = hnsw()) return h->indexed_vector_count();
    return 0;
  }

 private:
  std::variant<PlainIndex, HNSWIndex, SparseVectorIndex<InvertedIndexRam>,
               SparseVectorIndex<InvertedIndexMmap>>
      v_;
};

using VectorIndexCell = SharedCell<VectorIndexEnum>;

}  // namespace quorva::segment
