// Built with -ffp-contract=off: the sums must not be fused into multiply-adds.
#include "vector_engine/sparse/sparse_vector.h"

#include <algorithm>
#include <utility>

namespace quorva::sparse {

bool SparseVector::is_sorted() const {
  for (size_t i = 1; i < indices.size(); ++i) {
    if (indices[i - 1] >= indices[i]) return false;
  }
  return true;
}

void SparseVector::sort_by_indices() {
  if (is_sorted()) return;
  const size_t n = std::min(indices.size(), values.size());
  std::vector<std::pair<DimId, DimWeight>> pairs;
  pairs.reserve(n);
  for (size_t i = 0; i < n; ++i) pairs.emplace_back(indices[i], values[i]);
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  indices.resize(n);
  values.resize(n);
  for (size_t i = 0; i < n; ++i) {
    indices[i] = pairs[i].first;
    values[i] = pairs[i].second;
  }
}

float SparseVector::score(const SparseVector& other) const {
  const size_t n = std::min(indices.size(), values.size());
  const size_t m = std::min(other.indices.size(), other.values.size());
  if (n == 0) return 0.0f;
  size_t i = 0;
  size_t j = 0;
  float sum = 0.0f;
  bool matched = false;
  while (i < n && j < m) {
    if (indices[i] == other.indices[j]) {
      const float product = values[i] * other.values[j];
      sum = sum + product;
      matched = true;
      ++i;
      ++j;
    } else if (indices[i] > other.indices[j]) {
      ++j;
    } else {
      ++i;
    }
  }
  return matched ? sum : 0.0f;
}

}  // namespace quorva::sparse
