// g++ 12 pairs the coroutine frames' allocation and deallocation wrongly in this warning.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "isolate/environment/action/task_order.h"

namespace quorva::isolate::action {

void TaskOrder::push_running_task(const TaskRequest& request) {
  std::lock_guard lock(mu_);
  const TaskKind kind = request.variant.kind();
  if (kind == TaskKind::Sleep) {
    const auto& sleep = std::get<SleepRequest>(std::get<AsyncOpRequest>(request.variant.v).v);
    running_sleeps_.insert_or_assign(request.task_id, sleep.until);
    sleep_deadlines_.insert(sleep.until);
    return;
  }
  if (kind == TaskKind::SendStream) return;
  counted_.insert(request.task_id);
}

void TaskOrder::pop_running_task(TaskId task_id) {
  std::lock_guard lock(mu_);
  counted_.erase(task_id);
  auto it = running_sleeps_.find(task_id);
  if (it == running_sleeps_.end()) return;
  // One entry of the deadline: the others of sleeps sharing it stay.
  if (auto d = sleep_deadlines_.find(it->second); d != sleep_deadlines_.end()) {
    sleep_deadlines_.erase(d);
  }
  running_sleeps_.erase(it);
}

bool TaskOrder::sleep_is_blocked(runtime::UnixTimestamp until) const {
  std::lock_guard lock(mu_);
  return !sleep_deadlines_.empty() && *sleep_deadlines_.begin() < until;
}

size_t TaskOrder::active_task_count() const {
  std::lock_guard lock(mu_);
  return counted_.size();
}

}  // namespace quorva::isolate::action
