#include "vector_engine/sparse/posting_list.h"

#include <algorithm>

namespace quorva::sparse {

namespace {

// From element k leftwards: every earlier element gets the bound, until one whose weight already
// is at least the bound (the ones before it hold a larger bound already).
void propagate(std::vector<PostingElement>& list, size_t k) {
  const DimWeight m = max_ignoring_nan(list[k].weight, list[k].max_following_weight);
  for (size_t j = k; j-- > 0;) {
    list[j].max_following_weight = m;
    if (!(list[j].weight < m)) break;
  }
}

}  // namespace

void PostingList::upsert(PostingElement element) {
  auto& list = elements;
  const auto it =
      std::lower_bound(list.begin(), list.end(), element.point_offset,
                       [](const PostingElement& e, PointOffset p) { return e.point_offset < p; });
  const size_t p = static_cast<size_t>(it - list.begin());
  if (it != list.end() && it->point_offset == element.point_offset) {
    if (it->weight == element.weight) return;
    it->weight = element.weight;
    propagate(list, p);
    return;
  }
  list.insert(it, element);
  if (p + 1 < list.size()) {
    list[p].max_following_weight =
        max_ignoring_nan(list[p + 1].weight, list[p + 1].max_following_weight);
  }
  propagate(list, p);
}

std::optional<PostingElement> PostingListIterator::skip_to(PointOffset point) {
  if (exhausted()) return std::nullopt;
  const auto rest = remaining_elements();
  const auto it =
      std::lower_bound(rest.begin(), rest.end(), point,
                       [](const PostingElement& e, PointOffset p) { return e.point_offset < p; });
  position_ += static_cast<size_t>(it - rest.begin());
  if (it != rest.end() && it->point_offset == point) return *it;
  return std::nullopt;
}

}  // namespace quorva::sparse
