#pragma once
// A sparse vector: parallel lists of dimension numbers and values. Scoring walks both lists by
// position and relies on the indices ascending: stored vectors are sorted when written, query
// examples when their scorer is built.
#include <cstdint>
#include <vector>

namespace quorva::sparse {

using DimId = uint32_t;
using DimWeight = float;

struct SparseVector {
  std::vector<DimId> indices;
  std::vector<DimWeight> values;

  // Leaves an already strictly ascending vector as it is; otherwise pairs index and value by
  // position (over the shorter list), sorts the pairs by index with a stable sort and writes them
  // back, both lists then of that length.
  void sort_by_indices();
  bool is_sorted() const;
  // Dot product over the indices present in both (each entry used at most once), summed in
  // ascending index order with a separate multiply and add; +0.0 when no index is shared.
  float score(const SparseVector& other) const;

  friend bool operator==(const SparseVector&, const SparseVector&) = default;
};

}  // namespace quorva::sparse
