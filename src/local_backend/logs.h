#pragma once
// The live tails of function runs: two long polls over the function execution log, each served
// under /api/app_metrics and directly under /api, both `ViewLogs`.
//
//   - stream_udf_execution (`cursor`): finished runs recorded after the cursor, log lines as
//     printable strings;
//   - stream_function_logs (`cursor`, `sessionId`, `clientRequestCounter`): finished runs and the
//     progress of running actions; with both session keys given, only the root runs of that
//     request; log lines structured for the "npm-cli" and "dashboard" clients.
// Both answer {"entries": [...], "newCursor": n} as soon as something lies after the cursor (the
// cursor is the log's key, milliseconds since the epoch, as the log hands it out). After 60 s
// without an entry: no entries and the request's own cursor. A server that shuts down while the
// poll waits answers 500.
#include "application/function_log/function_execution.h"
#include "common/http/message.h"
#include "events/log_streaming.h"
#include "local_backend/app_state.h"

namespace quorva::local_backend {

// How long a poll waits for an entry.
inline constexpr runtime::Duration kLogPollLimit = std::chrono::seconds(60);

// One finished run as the dashboard shows it, its log lines structured or as printable strings.
events::log_streaming::FunctionExecutionCompletion execution_to_json(
    const application::function_log::FunctionExecution& execution, bool structured_log_lines);
events::log_streaming::FunctionExecutionProgress progress_to_json(
    const application::function_log::FunctionExecutionProgress& progress,
    bool structured_log_lines);

runtime::Future<common::http::Response> stream_udf_execution(LocalAppState state,
                                                             common::http::Request& request);
runtime::Future<common::http::Response> stream_function_logs(LocalAppState state,
                                                             common::http::Request& request);

}  // namespace quorva::local_backend
