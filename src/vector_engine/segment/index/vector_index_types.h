#pragma once
// The records every vector index kind shares: per-search parameters and search statistics.
#include <cstdint>
#include <optional>
#include <string>

#include "vector_engine/common/operation_duration_statistics.h"

namespace quorva::segment {

// Per-search parameters (exactness, graph search width, quantization options); the plain index
// ignores them.
// How a search over an index with quantized vectors uses them: `ignore` scores the stored vectors
// instead; `oversampling` above 1 widens the candidate list by that factor; `rescore` scores the
// candidates again on the stored vectors (by default only binary codes are rescored).
struct QuantizationSearchParams {
  bool ignore = false;
  std::optional<bool> rescore;
  std::optional<double> oversampling;
};

struct SearchParams {
  std::optional<uint64_t> hnsw_ef;
  bool exact = false;
  std::optional<QuantizationSearchParams> quantization;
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

}  // namespace quorva::segment
