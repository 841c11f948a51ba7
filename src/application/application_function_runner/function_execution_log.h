#pragma once
// The dispatch layer records into the application's function execution log; its home is the
// function_log module.
#include "application/application_function_runner/metrics.h"
#include "application/function_log/function_execution_log.h"

namespace quorva::application::application_function_runner {

using common::components::CanonicalizedComponentFunctionPath;
using common::execution_context::ExecutionContext;
using common::functions::ModuleEnvironment;
using common::functions::UdfType;
using function_log::ActionCompletion;
using function_log::FunctionExecutionLog;
using metrics::OutstandingState;

}  // namespace quorva::application::application_function_runner
