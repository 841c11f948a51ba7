#pragma once
// Reusable visited lists: one mark per point offset and a generation; a point counts as visited
// when its mark has reached the current generation. Raising the generation forgets every mark, so
// a list is reused without clearing it. A handle lends one list to one search (one thread) and
// gives it back when dropped; the pool keeps at most `pool_keep_limit()` idle lists.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "vector_engine/common/scored_point_offset.h"

namespace quorva::segment {

struct VisitedList {
  std::vector<uint64_t> marks;
  uint64_t generation = 0;
};

class VisitedPool;

class VisitedListHandle {
 public:
  VisitedListHandle(VisitedListHandle&&) = default;
  VisitedListHandle& operator=(VisitedListHandle&&) = delete;
  ~VisitedListHandle();

  bool is_visited(brenix_common::PointOffsetType p) const {
    return p < list_->marks.size() && list_->marks[p] >= list_->generation;
  }
  void mark(brenix_common::PointOffsetType p) {
    if (p >= list_->marks.size()) list_->marks.resize(size_t{p} + 1, 0);
    list_->marks[p] = list_->generation;
  }
  // Whether the point was visited; marks it.
  bool check_and_mark(brenix_common::PointOffsetType p) {
    const bool visited = is_visited(p);
    if (!visited) mark(p);
    return visited;
  }
  void next_iteration() { ++list_->generation; }
  uint64_t generation() const { return list_->generation; }
  // How many marks have reached `generation` (points marked since that generation began).
  size_t count_marked_since(uint64_t generation) const {
    size_t n = 0;
    for (uint64_t m : list_->marks) n += m >= generation ? 1 : 0;
    return n;
  }

 private:
  friend class VisitedPool;
  VisitedListHandle(VisitedPool* pool, std::unique_ptr<VisitedList> list)
      : pool_(pool), list_(std::move(list)) {}
  VisitedPool* pool_;
  std::unique_ptr<VisitedList> list_;
};

class VisitedPool {
 public:
  VisitedPool() = default;
  VisitedPool(const VisitedPool&) = delete;
  // A list of at least `num_points` marks whose generation no mark reaches.
  VisitedListHandle get(size_t num_points);
  size_t idle_lists() const;

 private:
  friend class VisitedListHandle;
  void give_back(std::unique_ptr<VisitedList> list);
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<VisitedList>> idle_;
};

}  // namespace quorva::segment
