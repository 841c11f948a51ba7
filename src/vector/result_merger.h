#pragma once
// The bounded merge of the hit lists of several segments: a heap whose top is the worst result
// kept, so that it holds the `bound` best results seen across all lists.
#include <cstddef>
#include <queue>
#include <vector>

#include "vector/query.h"

namespace quorva::vector::result_merger {

struct WorseFirst {
  bool operator()(const VectorSearchQueryResult& a, const VectorSearchQueryResult& b) const {
    return (a <=> b) > 0;
  }
};
using MergeHeap =
    std::priority_queue<VectorSearchQueryResult, std::vector<VectorSearchQueryResult>, WorseFirst>;

// Adds every result of `results`, keeping the `bound` best in the heap.
void push_results_to_heap(MergeHeap& heap, std::vector<VectorSearchQueryResult> results,
                          size_t bound);
// Empties the heap into a list, best first.
std::vector<VectorSearchQueryResult> heap_to_sorted_results(MergeHeap& heap);

}  // namespace quorva::vector::result_merger
