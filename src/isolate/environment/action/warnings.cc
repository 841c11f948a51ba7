// The limit warnings of actions and HTTP actions: sizes and user time that came close to their
// limits, and the operations left unawaited.
#include "udf/warnings.h"

#include <fmt/format.h>

#include <map>

#include "common/knobs/knobs.h"
#include "isolate/environment/action/action_environment.h"
#include "isolate/metrics.h"

namespace quorva::isolate::action {
namespace {

// The body limit of an HTTP action's response.
constexpr uint64_t kHttpResponseBodyLimit = 20 * (uint64_t{1} << 20);

sync_types::Duration to_sync_duration(runtime::Duration d) {
  return sync_types::Duration(0, static_cast<uint64_t>(std::max<int64_t>(d.count(), 0)));
}

runtime::UnixTimestamp wall_clock(runtime::Runtime& rt) {
  const std::optional<runtime::UnixTimestamp> now =
      runtime::UnixTimestamp::from_system_time(rt.system_time());
  QUORVA_CHECK(now.has_value(), "Failed to compute unix timestamp");
  return *now;
}

std::optional<udf::SystemWarning> size_warning(uint64_t actual, uint64_t limit,
                                               std::string_view name, std::string_view message) {
  return udf::approaching_limit_warning(
      actual, limit, name, [&] { return std::string(message); }, std::nullopt, " bytes",
      std::nullopt);
}

}  // namespace

void ActionEnvironment::add_warnings_to_log_lines_action(
    FunctionExecutionTime execution_time, const value::QuorvaArray& arguments,
    const std::optional<value::QuorvaValue>& result) {
  if (auto w = size_warning(arguments.size(), common::knobs::FUNCTION_MAX_ARGS_SIZE.get(),
                            "FunctionArgumentsTooLarge", "Large size of the action arguments")) {
    push_system_log_line(std::move(*w).into_log_line(wall_clock(*rt_)));
  }
  add_warnings_to_log_lines(execution_time);
  if (result) {
    if (auto w = size_warning(result->size(), common::knobs::FUNCTION_MAX_RESULT_SIZE.get(),
                              "TooLargeFunctionResult", "Large size of the action return value")) {
      push_system_log_line(std::move(*w).into_log_line(wall_clock(*rt_)));
    }
  }
}

void ActionEnvironment::add_warnings_to_log_lines_http_action(FunctionExecutionTime execution_time,
                                                              uint64_t response_size) {
  if (auto w = size_warning(response_size, kHttpResponseBodyLimit, "HttpResponseTooLarge",
                            "Large response returned from an HTTP action")) {
    push_system_log_line(std::move(*w).into_log_line(wall_clock(*rt_)));
  }
  add_warnings_to_log_lines(execution_time);
}

void ActionEnvironment::add_warnings_to_log_lines(FunctionExecutionTime execution_time) {
  // Unawaited operations by their names; timers are not reported.
  std::map<std::string, size_t> dangling;
  size_t total = 0;
  for (const auto& [id, task] : pending_task_promises_) {
    if (task.type.kind == TaskKind::Sleep) continue;
    ++dangling[task.type.name_when_dangling()];
    ++total;
  }
  if (total > 0) {
    log_unawaited_pending_op(total, "action");
    std::string names;
    for (const auto& [name, count] : dangling) {
      if (!names.empty()) names += ", ";
      names += name;
    }
    udf::SystemWarning w{
        events::log_lines::LogLevel::Warn,
        {fmt::format(
            "{} unawaited operation{}: [{}]. Async operations should be awaited or they might not "
            "run.",
            total, total == 1 ? "" : "s", names)},
        "UnawaitedOperations"};
    push_system_log_line(std::move(w).into_log_line(wall_clock(*rt_)));
  }
  if (auto w = udf::approaching_duration_limit_warning(
          to_sync_duration(execution_time.elapsed), to_sync_duration(execution_time.limit),
          "UserTimeout", "Function execution took a long time", std::nullopt)) {
    push_system_log_line(std::move(*w).into_log_line(wall_clock(*rt_)));
  }
}

}  // namespace quorva::isolate::action
