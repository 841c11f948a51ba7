// The bodies of the op tasks: fetch, sleep, storage store and get, form parsing.
#include "base/error/error.h"
#include "isolate/environment/action/task_executor.h"

namespace quorva::isolate::action {

runtime::Future<void> TaskExecutor::run_fetch(TaskId, FetchRequest) {
  throw errors::Error("run_fetch is not built yet");
  co_return;
}

runtime::Future<TaskResponseEnum> TaskExecutor::run_sleep(TaskId, SleepRequest) {
  throw errors::Error("run_sleep is not built yet");
  co_return TaskResponseEnum::Sleep{};
}

runtime::Future<TaskResponseEnum> TaskExecutor::run_parse_multipart(TaskId, FormParseRequest) {
  throw errors::Error("run_parse_multipart is not built yet");
  co_return TaskResponseEnum::Sleep{};
}

runtime::Future<TaskResponseEnum> TaskExecutor::run_storage_store(TaskId, StorageStoreRequest) {
  throw errors::Error("run_storage_store is not built yet");
  co_return TaskResponseEnum::Sleep{};
}

runtime::Future<void> TaskExecutor::run_storage_get(TaskId, StorageGetRequest) {
  throw errors::Error("run_storage_get is not built yet");
  co_return;
}

}  // namespace quorva::isolate::action
