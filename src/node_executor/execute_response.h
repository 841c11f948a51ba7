#pragma once
// The result object of an execute reply, and turning error replies into `JsError`s.
//
// Success: "type": "success", "udfReturn" (JSON text), "numInvocations", "memoryAllocatedMb",
// "egressBytes" (all required), "downloadTimeMs", "importTimeMs", "udfTimeMs",
// "totalExecutorTimeMs", "syscallTrace" (optional, null as absent).
// Error: "type": "error", "message" (required), "name", "data" (the JSON text of a thrown
// `QuorvaError`'s data), "frames", and the figures above, all optional; a missing memory figure
// reads 512, missing egress 0. Members may come in any order, undeclared ones ("exitingProcess")
// are ignored. Durations in milliseconds become whole microseconds, truncated.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "common/errors/frame_data.h"
#include "common/errors/js_error.h"
#include "events/log_lines.h"
#include "sync_types/duration.h"
#include "sync_types/module_path.h"
#include "udf/syscall_trace.h"

namespace quorva::node_executor {

// Source map texts of the pushed modules, by module path.
using SourceMaps = std::map<sync_types::CanonicalizedModulePath, std::string>;

struct ExecuteSuccess {
  // The returned value as JSON text in the value JSON form.
  std::string udf_return;
};

struct ExecuteError {
  std::string message;
  // Empty when the reply names none.
  std::string name;
  std::optional<std::string> data;
  // Absent stays absent; an empty list stays an empty list (which still makes the message
  // "Uncaught ...").
  std::optional<std::vector<errors::FrameData>> frames;
};

struct ExecuteResponse {
  std::variant<ExecuteSuccess, ExecuteError> result;
  std::optional<uint32_t> num_invocations;
  std::optional<sync_types::Duration> download_time;
  std::optional<sync_types::Duration> import_time;
  std::optional<sync_types::Duration> udf_time;
  std::optional<sync_types::Duration> total_executor_time;
  udf::SyscallTrace syscall_trace;
  uint64_t memory_allocated_mb = 0;
  uint64_t egress_bytes = 0;

  // Throws the JSON reader's data errors ("missing field `{}`", "duplicate field `{}`", "invalid
  // type: {}, expected internally tagged enum ExecuteResponseJson", ...).
  static ExecuteResponse try_from(const json::Value& value);
};

// The message: bare without frames, else "Uncaught {name}: {message}" (see
// `isolate::format_uncaught_error`). The custom data is read from `data`; JSON that does not parse
// fails with "Unable to deserialize udf error data: {}". Of the frames only those of the
// deployment's own modules ("quorva:/...") are kept, mapped through `source_maps`.
errors::JsError construct_js_error(std::string message, std::string_view name,
                                   std::optional<std::string> data,
                                   std::optional<std::vector<errors::FrameData>> frames,
                                   const SourceMaps& source_maps);

// {"type": "error", "message": message}.
json::Value error_response_json(std::string message);

// The reply the executor stands in with when the program does not answer in time.
inline constexpr std::string_view kExecuteTimeoutMessage =
    "Function execution unexpectedly timed out. Check your function for infinite loops or other "
    "long-running operations.";
// EXECUTE_TIMEOUT_RESPONSE_JSON, built once; callers take copies.
const json::Value& execute_timeout_response_json();

// The message followed by a blank line and the printed form of at most the last 100 lines.
errors::JsError append_logs_to_error(errors::JsError error,
                                     const events::log_lines::LogLines& log_lines);

}  // namespace quorva::node_executor
