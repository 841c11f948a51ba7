// g++ 12 pairs the coroutine frames' allocation and deallocation wrongly in this warning.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The asynchronous syscalls of actions: function calls, scheduling, storage, vector search,
// function handles, metadata and identity.
#include "base/error/error.h"
#include "isolate/environment/action/task_executor.h"

namespace quorva::isolate::action {

runtime::Future<std::string> TaskExecutor::run_async_syscall(std::string, json::Value) {
  throw errors::Error("run_async_syscall is not built yet");
  co_return std::string();
}

}  // namespace quorva::isolate::action
