#pragma once
// The records every vector index kind shares: per-search parameters and search statistics.
#include <cstdint>
#include <optional>
#include <string>

#include "lib/common/operation_duration_statistics.h"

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

}  // namespace quorva::segment
