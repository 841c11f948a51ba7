#pragma once
// The order kept among an action's running tasks: the sleeps with their deadlines, so that timers
// complete in deadline order, and the count that bounds how many tasks the executor takes in.
//
// Deadlines are kept as a multiset: sleeps sharing a deadline each hold their own entry, so a
// deadline stays recorded until the last sleep with it is popped. The intake count is the number
// of running tasks other than sleeps and stream forwards (those wait or feed the script and hold
// no outside resource), which is what MAX_CONCURRENT_ACTION_OPS bounds.
//
// Shared by the executor loop and the sleep tasks; every operation is one short critical section.
#include <cstddef>
#include <map>
#include <mutex>
#include <set>

#include "common/runtime/runtime.h"
#include "isolate/environment/action/task_records.h"

namespace quorva::isolate::action {

class TaskOrder {
 public:
  // Records a task as it starts: a sleep with its deadline, any other counted kind in the intake
  // count.
  void push_running_task(const TaskRequest& request);
  // Forgets a finished task (a task not recorded changes nothing).
  void pop_running_task(TaskId task_id);
  // Whether a running sleep has a deadline strictly earlier than `until`.
  bool sleep_is_blocked(runtime::UnixTimestamp until) const;
  // The running tasks other than sleeps and stream forwards.
  size_t active_task_count() const;

 private:
  mutable std::mutex mu_;
  std::map<TaskId, runtime::UnixTimestamp> running_sleeps_;
  std::multiset<runtime::UnixTimestamp> sleep_deadlines_;
  std::set<TaskId> counted_;
};

}  // namespace quorva::isolate::action
