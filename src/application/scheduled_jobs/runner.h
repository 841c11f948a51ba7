#pragma once
// Starts a deployment's scheduled-job runner: the executor ("scheduled_job_executor") running each
// due job through `ScheduledJobContext::execute_job`, then the garbage collector
// ("scheduled_job_garbage_collector"). Shutting a handle down (or dropping it) aborts its task;
// job tasks still in flight then log "Scheduled job receiver closed" and stop.
#include <memory>
#include <string>

#include "application/application_function_runner/application_function_runner.h"
#include "application/function_log/function_execution_log.h"
#include "common/runtime/runtime.h"
#include "database/database.h"

namespace quorva::application::scheduled_jobs {

struct RunnerHandles {
  std::unique_ptr<runtime::SpawnHandle> executor;
  std::unique_ptr<runtime::SpawnHandle> garbage_collector;
};

RunnerHandles start_runner(
    runtime::RuntimePtr runtime, std::string instance_name, database::Database database,
    std::shared_ptr<application_function_runner::ApplicationFunctionRunner> runner,
    function_log::FunctionExecutionLog function_log);

}  // namespace quorva::application::scheduled_jobs
