#include "vector_engine/segment/index/visited_pool.h"

#include "vector_engine/common/cpu.h"

namespace quorva::segment {

VisitedListHandle::~VisitedListHandle() {
  if (list_ && pool_) pool_->give_back(std::move(list_));
}

VisitedListHandle VisitedPool::get(size_t num_points) {
  std::unique_ptr<VisitedList> list;
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      list = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (list) {
    if (list->marks.size() < num_points) list->marks.resize(num_points, 0);
    ++list->generation;
  } else {
    list = std::make_unique<VisitedList>();
    list->marks.assign(num_points, 0);
    list->generation = 1;
  }
  return VisitedListHandle(this, std::move(list));
}

size_t VisitedPool::idle_lists() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

void VisitedPool::give_back(std::unique_ptr<VisitedList> list) {
  std::lock_guard lock(mutex_);
  if (idle_.size() < brenix_common::pool_keep_limit()) idle_.push_back(std::move(list));
}

}  // namespace quorva::segment
