#include "isolate/environment/action/action_environment.h"

namespace quorva::isolate::action {

void ActionEnvironment::add_warnings_to_log_lines_action(FunctionExecutionTime,
                                                         const std::vector<value::QuorvaValue>&,
                                                         const std::optional<value::QuorvaValue>&) {
  throw errors::Error("add_warnings_to_log_lines_action is not built yet");
}

void ActionEnvironment::add_warnings_to_log_lines_http_action(FunctionExecutionTime, uint64_t) {
  throw errors::Error("add_warnings_to_log_lines_http_action is not built yet");
}

void ActionEnvironment::add_warnings_to_log_lines(FunctionExecutionTime) {
  throw errors::Error("add_warnings_to_log_lines is not built yet");
}

}  // namespace quorva::isolate::action
