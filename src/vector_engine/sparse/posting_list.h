#pragma once
// Posting lists of the sparse inverted index: per dimension, every point with a weight in it, in
// ascending point order, each element carrying a bound on the weights after it.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "vector_engine/sparse/sparse_vector.h"

namespace quorva::sparse {

using PointOffset = uint32_t;

// 12 bytes, the same in memory and in the data file.
struct PostingElement {
  PointOffset point_offset = 0;
  DimWeight weight = 0.0f;
  // At least the weight of every later element of the list; -inf for the last one.
  DimWeight max_following_weight = -std::numeric_limits<DimWeight>::infinity();

  friend bool operator==(const PostingElement&, const PostingElement&) = default;
};
static_assert(sizeof(PostingElement) == 12);

// The larger of the two, a NaN ignored.
inline DimWeight max_ignoring_nan(DimWeight a, DimWeight b) {
  if (a != a) return b;
  if (b != b) return a;
  return a < b ? b : a;
}

struct PostingList {
  std::vector<PostingElement> elements;

  // Inserts the point or changes its weight, keeping every `max_following_weight` a bound.
  void upsert(PostingElement element);
};

// A read-only view of one list and a position; elements before it are consumed.
class PostingListIterator {
 public:
  PostingListIterator() = default;
  explicit PostingListIterator(std::span<const PostingElement> elements) : elements_(elements) {}

  size_t len() const { return elements_.size(); }
  size_t position() const { return position_; }
  bool exhausted() const { return position_ >= elements_.size(); }
  const PostingElement* peek() const { return exhausted() ? nullptr : &elements_[position_]; }
  std::span<const PostingElement> remaining_elements() const {
    return elements_.subspan(position_);
  }
  size_t len_to_end() const { return elements_.size() - position_; }
  void advance_by(size_t count) {
    position_ = count >= elements_.size() - position_ ? elements_.size() : position_ + count;
  }
  // Moves to `point` and returns its element when the list has it; otherwise moves to the first
  // greater offset (or the end). Never moves backwards.
  std::optional<PostingElement> skip_to(PointOffset point);

 private:
  std::span<const PostingElement> elements_;
  size_t position_ = 0;
};

}  // namespace quorva::sparse
