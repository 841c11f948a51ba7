#include "application/application_function_runner/function_execution_log.h"

#include <fmt/format.h>

namespace quorva::application::application_function_runner {

std::string outstanding_metric_name(ModuleEnvironment env, UdfType udf_type,
                                    OutstandingState state) {
  return fmt::format("{}_{}_{}", common::functions::to_string(env),
                     metrics::udf_type_label(udf_type), metrics::to_string(state));
}

FunctionExecutionLog::FunctionExecutionLog(runtime::RuntimePtr rt)
    : state_(std::make_shared<State>()) {
  state_->rt = std::move(rt);
}

void FunctionExecutionLog::log_outstanding_functions(size_t count, ModuleEnvironment env,
                                                     UdfType udf_type,
                                                     OutstandingState state) const {
  OutstandingSample sample{state_->rt->system_time(), outstanding_metric_name(env, udf_type, state),
                           count};
  std::lock_guard lock(state_->mu);
  state_->outstanding.push_back(std::move(sample));
}

void FunctionExecutionLog::log_action_progress(CanonicalizedComponentFunctionPath path,
                                               runtime::UnixTimestamp start_time,
                                               ExecutionContext context,
                                               events::log_lines::LogLines log_lines,
                                               ModuleEnvironment env) const {
  if (path.udf_path.module().is_system()) return;
  ActionProgress progress{std::move(path), start_time, std::move(context), std::move(log_lines),
                          env};
  std::lock_guard lock(state_->mu);
  state_->progress.push_back(std::move(progress));
}

std::vector<OutstandingSample> FunctionExecutionLog::outstanding_samples() const {
  std::lock_guard lock(state_->mu);
  return state_->outstanding;
}

std::vector<ActionProgress> FunctionExecutionLog::action_progress() const {
  std::lock_guard lock(state_->mu);
  return state_->progress;
}

}  // namespace quorva::application::application_function_runner
