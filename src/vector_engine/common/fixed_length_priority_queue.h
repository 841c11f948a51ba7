#pragma once
// A bounded min-heap that keeps the k greatest elements pushed into it.
//
// The root (index 0) is the worst kept element; the children of index i are 2i + 1 and 2i + 2.
// A new element is admitted into a full queue only when it is strictly greater than the root, so
// among equal elements at the boundary the earlier ones stay. Storage for k + 1 elements is
// reserved up front; pushing never reallocates.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quorva::brenix_common {

// T needs a total order through `<`; `<=` is taken as !(b < a).
template <typename T>
class FixedLengthPriorityQueue {
 public:
  // `length` must be at least 1 ("length must be > 0" otherwise).
  explicit FixedLengthPriorityQueue(size_t length) : length_(length) {
    if (length == 0) throw std::invalid_argument("length must be > 0");
    heap_.reserve(length + 1);
  }

  // Restores a queue from its kept elements in heap order (as serialised) and its bound.
  static FixedLengthPriorityQueue from_parts(std::vector<T> heap, size_t length) {
    FixedLengthPriorityQueue q(length);
    q.heap_ = std::move(heap);
    q.heap_.reserve(length + 1);
    return q;
  }

  // Nothing while the queue is not full; else the evicted worst element, or the pushed element
  // itself when it is not better than the worst kept one.
  std::optional<T> push(T value) {
    if (heap_.size() < length_) {
      heap_.push_back(std::move(value));
      sift_up(heap_.size() - 1);
      return std::nullopt;
    }
    if (heap_[0] < value) {
      T old = std::move(heap_[0]);
      heap_[0] = std::move(value);
      sift_down(0, heap_.size());
      return old;
    }
    return value;
  }

  // The worst kept element.
  const T* top() const { return heap_.empty() ? nullptr : &heap_[0]; }
  size_t size() const { return heap_.size(); }
  bool empty() const { return heap_.empty(); }
  size_t length() const { return length_; }
  // The kept elements in heap order.
  const std::vector<T>& heap() const { return heap_; }

  // The kept elements, greatest first: a heap sort in place.
  std::vector<T> into_sorted_vec() && {
    for (size_t end = heap_.size(); end > 1; --end) {
      std::swap(heap_[0], heap_[end - 1]);
      sift_down(0, end - 1);
    }
    return std::move(heap_);
  }

 private:
  void sift_up(size_t pos) {
    T value = std::move(heap_[pos]);
    while (pos > 0) {
      const size_t parent = (pos - 1) / 2;
      if (!(value < heap_[parent])) break;  // an equal parent stops it
      heap_[pos] = std::move(heap_[parent]);
      pos = parent;
    }
    heap_[pos] = std::move(value);
  }

  // Within positions [0, end).
  void sift_down(size_t pos, size_t end) {
    T value = std::move(heap_[pos]);
    while (2 * pos + 2 < end) {
      const size_t left = 2 * pos + 1;
      const size_t right = left + 1;
      // The smaller child; the right one when the two are equal.
      const size_t child = heap_[left] < heap_[right] ? left : right;
      if (!(heap_[child] < value)) break;  // value <= child
      heap_[pos] = std::move(heap_[child]);
      pos = child;
    }
    const size_t left = 2 * pos + 1;
    if (left == end - 1 && heap_[left] < value) {
      heap_[pos] = std::move(heap_[left]);
      pos = left;
    }
    heap_[pos] = std::move(value);
  }

  std::vector<T> heap_;
  size_t length_;
};

}  // namespace quorva::brenix_common
