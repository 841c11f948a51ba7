#pragma once
// A searcher over segments held in this process, for tests: each segment of a snapshot's list is
// found by its id, searched for the limit plus the over-fetch, and the hits merged best first.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "common/search_index/segments.h"
#include "common/types/object_key.h"
#include "vector/brenix_segments.h"
#include "vector/result_merger.h"
#include "vector/vector_index_manager.h"

namespace quorva::vector::testing {

// Runs a future to its end on a private io_context (for searchers that need no runtime).
template <typename T>
T run_now(runtime::Future<T> f) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(f), [&](std::exception_ptr e, T v) {
    if (e) {
      error = e;
    } else {
      out.emplace(std::move(v));
    }
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

// Segments are found by their segment key (`segment_record` derives it from the id).
class LocalVectorSearcher : public VectorSearcher {
 public:
  std::map<std::string, std::unique_ptr<segment::Segment>> segments;
  // Exhaustive search in place of the graph search.
  bool exact = true;

  runtime::Future<std::vector<VectorSearchQueryResult>> execute_multi_segment_vector_query(
      std::shared_ptr<storage::Storage>,
      std::vector<common::search_index::FragmentedVectorSegmentPaths> list, BrenixSchema,
      CompiledVectorSearch query, uint32_t delta, common::types::SearchIndexMetricLabels) override {
    result_merger::MergeHeap heap;
    for (const auto& s : list) {
      result_merger::push_results_to_heap(
          heap, search_segment(*segments.at(*s.segment), query, delta, 10'000, exact),
          query.limit + delta);
    }
    co_return result_merger::heap_to_sorted_results(heap);
  }
  runtime::Future<common::search_index::FragmentedVectorSegment> execute_vector_compaction(
      std::shared_ptr<storage::Storage>, std::vector<common::search_index::FragmentedVectorSegmentPaths>,
      size_t, common::types::SearchIndexMetricLabels) override {
    std::optional<common::search_index::FragmentedVectorSegment> none;
    if (!none) throw errors::Error("The local test searcher does not compact segments");
    co_return std::move(*none);
  }
};

// The snapshot record of a segment held under `id` (its object keys derived from the id).
inline common::search_index::FragmentedVectorSegment segment_record(const std::string& id,
                                                                    uint32_t num_vectors = 0,
                                                                    uint32_t num_deleted = 0) {
  using common::types::ObjectKey;
  return {ObjectKey::try_from(id),
          ObjectKey::try_from(id + "-ids"),
          ObjectKey::try_from(id + "-deleted"),
          num_vectors,
          num_deleted,
          id};
}

}  // namespace quorva::vector::testing
