#pragma once
// Runs a sequence of operations as named tasks, at most `limit` at once, and collects their
// values in the order they finish. The first failure is thrown at once and the tasks still
// running are aborted; an aborted task is a failure too (`JoinError::Canceled`).
//
// The tasks outlive the call only until their next suspension after an abort, so an operation
// must own what it uses (capture by value or by shared handle, never the caller's locals).
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "common/runtime/join_set.h"
#include "common/runtime/runtime.h"

namespace quorva::runtime {

template <typename T>
Future<std::vector<T>> try_join_buffer_unordered(TaskName name,
                                                 std::vector<std::function<Future<T>()>> ops,
                                                 size_t limit) {
  if (limit == 0) limit = 1;
  std::vector<T> out;
  out.reserve(ops.size());
  JoinSet<T> set;
  size_t next = 0;
  while (next < ops.size() && set.size() < limit) set.spawn(name, ops[next++]());
  while (!set.empty()) {
    std::optional<TaskOutcome<T>> outcome = co_await set.join_next();
    if (!outcome) break;
    out.push_back(std::move(*outcome).get());
    if (next < ops.size()) set.spawn(name, ops[next++]());
  }
  co_return out;
}

}  // namespace quorva::runtime
