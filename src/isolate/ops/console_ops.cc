// The console: "console/message", "console/trace" and the timers "console/timeStart",
// "console/timeLog" and "console/timeEnd". Each line goes to the running environment's trace
// hook with its level.
#include <fmt/format.h>

#include "base/log/log.h"
#include "common/errors/frame_data_v8.h"
#include "events/log_lines.h"
#include "isolate/js_environment.h"
#include "isolate/metrics.h"
#include "isolate/ops/op_table.h"

namespace quorva::isolate::ops {

namespace {

using events::log_lines::LogLevel;

constexpr std::string_view kLogTarget = "quorva::isolate::console";

void trace(const OpCall& call, LogLevel level, std::vector<std::string> messages) {
  call.state().js_environment().trace(level, std::move(messages));
}

// Whole milliseconds from `start` to now on the wall clock.
int64_t elapsed_ms(const OpCall& call, runtime::UnixTimestamp start) {
  const runtime::UnixTimestamp now = unix_timestamp_non_deterministic(*call.state().rt);
  return static_cast<int64_t>(now.as_ms_since_epoch()) -
         static_cast<int64_t>(start.as_ms_since_epoch());
}

}  // namespace

void op_console_message(const OpCall& call) {
  std::string level = string_arg(call, "op_console_message", 1);
  std::vector<std::string> messages = string_list_arg(call, "op_console_message", 2);
  for (const std::string& m : messages) {
    log::trace(kLogTarget, "console message: {:?}", m);
    log_log_line(m);
  }
  trace(call, events::log_lines::log_level_from_str(level), std::move(messages));
}

void op_console_trace(const OpCall& call) {
  constexpr std::string_view kName = "op_console_trace";
  std::vector<std::string> messages = string_list_arg(call, kName, 1);
  std::vector<errors::FrameData> frames;
  try {
    if (!call.arg(2)->IsArray()) throw errors::Error("invalid type: expected a sequence");
    frames = errors::frames_from_v8(call.context, call.arg(2));
  } catch (const errors::Error& e) {
    throw invalid_argument(kName, 2, e.display());
  }
  messages.push_back(js_error_of(call, std::string(), std::move(frames)).display());
  for (const std::string& m : messages) log::trace(kLogTarget, "console trace: {:?}", m);
  trace(call, LogLevel::Log, std::move(messages));
}

void op_console_time_start(const OpCall& call) {
  std::string label = string_arg(call, "op_console_time_start", 1);
  RequestStateBase& state = call.state();
  if (state.console_timers.contains(label)) {
    trace(call, LogLevel::Warn, {fmt::format("Timer '{}' already exists", label)});
    return;
  }
  const runtime::UnixTimestamp now = unix_timestamp_non_deterministic(*state.rt);
  state.console_timers.emplace(std::move(label), now);
}

void op_console_time_log(const OpCall& call) {
  std::string label = string_arg(call, "op_console_time_log", 1);
  std::vector<std::string> rest = string_list_arg(call, "op_console_time_log", 2);
  RequestStateBase& state = call.state();
  auto it = state.console_timers.find(label);
  if (it == state.console_timers.end()) {
    trace(call, LogLevel::Warn, {fmt::format("Timer '{}' does not exist", label)});
    return;
  }
  std::vector<std::string> messages{fmt::format("{}: {}ms", label, elapsed_ms(call, it->second))};
  for (std::string& m : rest) messages.push_back(std::move(m));
  trace(call, LogLevel::Info, std::move(messages));
}

void op_console_time_end(const OpCall& call) {
  std::string label = string_arg(call, "op_console_time_end", 1);
  RequestStateBase& state = call.state();
  auto it = state.console_timers.find(label);
  if (it == state.console_timers.end()) {
    trace(call, LogLevel::Warn, {fmt::format("Timer '{}' does not exist", label)});
    return;
  }
  const runtime::UnixTimestamp start = it->second;
  state.console_timers.erase(it);
  trace(call, LogLevel::Info, {fmt::format("{}: {}ms", label, elapsed_ms(call, start))});
}

}  // namespace quorva::isolate::ops
