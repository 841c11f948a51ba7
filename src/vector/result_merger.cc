#include "vector/result_merger.h"

#include <algorithm>

namespace quorva::vector::result_merger {

void push_results_to_heap(MergeHeap& heap, std::vector<VectorSearchQueryResult> results,
                          size_t bound) {
  for (VectorSearchQueryResult& r : results) {
    heap.push(r);
    if (heap.size() > bound) heap.pop();
  }
}

std::vector<VectorSearchQueryResult> heap_to_sorted_results(MergeHeap& heap) {
  std::vector<VectorSearchQueryResult> out;
  out.reserve(heap.size());
  while (!heap.empty()) {
    out.push_back(heap.top());
    heap.pop();
  }
  // Popped worst first.
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace quorva::vector::result_merger
