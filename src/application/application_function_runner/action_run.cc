// Actions: a client's action run and the execution beneath it.
// g++ 12 pairs the coroutine frames' allocation and deallocation wrongly in this warning.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "application/application_function_runner/application_function_runner.h"
#include "errors/error_chain.h"

namespace quorva::application::application_function_runner {

runtime::Future<ActionRunResult> ApplicationFunctionRunner::run_action(RequestContext,
                                                                       PublicFunctionPath,
                                                                       sync_types::SerializedArgs,
                                                                       Identity, FunctionCaller) {
  throw errors::Error("run_action is not built yet");
}

runtime::Future<ActionCompletion> ApplicationFunctionRunner::run_action_no_udf_log(
    PublicFunctionPath, sync_types::SerializedArgs, Identity, FunctionCaller,
    std::shared_ptr<database::UsageStatsTracker>, common::execution_context::ExecutionContext,
    bool) {
  throw errors::Error("run_action_no_udf_log is not built yet");
}

runtime::Future<ActionCompletion> ApplicationFunctionRunner::run_action_inner(
    PublicFunctionPath, sync_types::SerializedArgs, Identity, FunctionCaller,
    std::shared_ptr<database::UsageStatsTracker>, common::execution_context::ExecutionContext,
    bool) {
  throw errors::Error("run_action_inner is not built yet");
}

}  // namespace quorva::application::application_function_runner
