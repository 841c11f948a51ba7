#include "application/scheduled_jobs/runner.h"

// g++ 12 misreads the coroutine frames' sized delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "application/scheduled_jobs/execution.h"
#include "application/scheduled_jobs/executor.h"
#include "application/scheduled_jobs/garbage_collector.h"
#include "common/runtime/task_names.h"

namespace quorva::application::scheduled_jobs {

namespace {

// The executor lives in the task's frame: aborting the task drops it, and with it the receiver
// that the job tasks watch.
runtime::Future<void> run_executor(runtime::RuntimePtr rt, std::string instance_name,
                                   database::Database db,
                                   std::shared_ptr<ScheduledJobContext> context,
                                   function_log::FunctionExecutionLog function_log) {
  ScheduledJobExecutor executor(
      rt, std::move(instance_name), std::move(db),
      [context](model::scheduled_jobs::ScheduledJobMetadata job,
                value::ResolvedDocumentId id) -> runtime::Future<void> {
        return context->execute_job(std::move(job), id);
      },
      [function_log](std::optional<runtime::SystemTime> next, runtime::SystemTime now,
                     uint64_t running) { function_log.log_scheduled_job_stats(next, now, running); });
  co_await executor.run();
}

runtime::Future<void> run_garbage_collector(runtime::RuntimePtr rt, database::Database db) {
  ScheduledJobGarbageCollector collector(std::move(rt), std::move(db));
  co_await collector.start();
}

}  // namespace

RunnerHandles start_runner(
    runtime::RuntimePtr runtime, std::string instance_name, database::Database database,
    std::shared_ptr<application_function_runner::ApplicationFunctionRunner> runner,
    function_log::FunctionExecutionLog function_log) {
  auto context =
      std::make_shared<ScheduledJobContext>(runtime, database, std::move(runner), function_log);
  RunnerHandles handles;
  handles.executor = runtime->spawn(
      runtime::task_names::kScheduledJobExecutor,
      run_executor(runtime, std::move(instance_name), database, context, std::move(function_log)));
  handles.garbage_collector = runtime->spawn(runtime::task_names::kScheduledJobGarbageCollector,
                                             run_garbage_collector(runtime, database));
  return handles;
}

}  // namespace quorva::application::scheduled_jobs
