#pragma once
// A searcher over segments held in this process, for tests: each segment of a snapshot's list is
// found by its id, searched for the limit plus the over-fetch, and the hits merged best first.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/search_index/segments.h"
#include "common/types/object_key.h"
#include "vector/brenix_segments.h"
#include "vector/result_merger.h"
#include "vector/vector_index_manager.h"

namespace quorva::vector::testing {

class LocalVectorSearcher : public VectorSearcher {
 public:
  std::map<std::string, std::unique_ptr<segment::Segment>> segments;
  // Exhaustive search in place of the graph search.
  bool exact = true;

  std::vector<VectorSearchQueryResult> execute_multi_segment_vector_query(
      const std::vector<common::search_index::FragmentedVectorSegment>& list, const BrenixSchema&,
      const CompiledVectorSearch& query, uint32_t delta) override {
    result_merger::MergeHeap heap;
    for (const auto& s : list) {
      result_merger::push_results_to_heap(
          heap, search_segment(*segments.at(s.id), query, delta, 10'000, exact),
          query.limit + delta);
    }
    return result_merger::heap_to_sorted_results(heap);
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
