#pragma once
// The record of one function run as the function execution log keeps it, and the log-stream
// events made from it.
//
// A finished run of a query, mutation, action or HTTP action is one `FunctionExecution`: who
// called what, with which identity, what it printed, how long it took, what it read and wrote,
// what it used and how it ended. While an action or HTTP action is still running, its console
// output is recorded in pieces as `FunctionExecutionProgress`. The log keeps both kinds in one
// list as `FunctionExecutionPart`.
//
// Events: one "console" event per printed line (lines of a nested call carry that call's path and
// component), one "function_execution" event per finished run, and one "exception" event after it
// when the run failed. An HTTP action that answered with an error status but did not throw has
// not failed here.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "base/semver/semver.h"
#include "common/component_refs/function_paths.h"
#include "common/errors/js_error.h"
#include "common/execution_context/execution_context.h"
#include "common/functions/function_caller.h"
#include "common/functions/http_action_route.h"
#include "common/functions/udf_identifier.h"
#include "common/functions/udf_type.h"
#include "common/identity/inert_identity.h"
#include "common/runtime/runtime.h"
#include "database/transaction.h"
#include "database/usage_stats.h"
#include "errors/occ_info.h"
#include "events/log_lines.h"
#include "events/log_streaming.h"
#include "udf/syscall_trace.h"
#include "value/table_name.h"

namespace quorva::application::function_log {

using common::components::CanonicalizedComponentFunctionPath;
using common::execution_context::ExecutionContext;
using common::functions::FunctionCaller;
using common::functions::HttpActionRoute;
using common::functions::ModuleEnvironment;
using common::functions::UdfIdentifier;
using common::functions::UdfType;
using events::log_lines::LogLine;
using events::log_lines::LogLines;
using events::log_streaming::FunctionEventSource;
using events::log_streaming::LogEvent;

// The status code an HTTP action answered with. JSON form: {"status": "<code in decimal>"}.
struct HttpActionStatusCode {
  uint16_t code = 200;
  json::Value to_json() const;
  friend bool operator==(const HttpActionStatusCode&, const HttpActionStatusCode&) = default;
};

using HttpActionLogResult = std::variant<HttpActionStatusCode, errors::JsError>;

// Which function ran, and how it ended.
class UdfParams {
 public:
  struct Function {
    CanonicalizedComponentFunctionPath identifier;
    // Present when the run failed.
    std::optional<errors::JsError> error = std::nullopt;
  };
  struct Http {
    // Its `matched()` flag says whether the request matched a deployed route; an unmatched one
    // carries a route made from the request's own method and path.
    HttpActionRoute route;
    HttpActionLogResult result;
  };
  using Variant = std::variant<Function, Http>;

  UdfParams(Variant v) : v_(std::move(v)) {}   // NOLINT(google-explicit-constructor)
  UdfParams(Function f) : v_(std::move(f)) {}  // NOLINT(google-explicit-constructor)
  UdfParams(Http h) : v_(std::move(h)) {}      // NOLINT(google-explicit-constructor)

  const Variant& variant() const { return v_; }
  const Function* function() const { return std::get_if<Function>(&v_); }
  const Http* http() const { return std::get_if<Http>(&v_); }

  // The function form's error, or the HTTP form's error result.
  const errors::JsError* error() const;
  bool has_error() const { return error() != nullptr; }
  // The function path stripped and written without its module extension ("messages:list"); for
  // the HTTP form the route "{method} {path}".
  std::string identifier_str() const;
  // The function form: the identifier, plus the error. The HTTP form: the route path's capacity,
  // plus the error.
  uint64_t heap_size() const;

 private:
  Variant v_;
};

// The 17 usage totals of a run (all zero without a usage tracker).
struct UsageTotals {
  uint64_t database_read_bytes = 0;
  uint64_t database_write_bytes = 0;
  uint64_t database_io_read_bytes = 0;
  uint64_t database_io_write_bytes = 0;
  uint64_t database_read_documents = 0;
  uint64_t database_write_documents = 0;
  uint64_t database_write_index_rows = 0;
  uint64_t file_storage_read_bytes = 0;
  uint64_t file_storage_write_bytes = 0;
  uint64_t vector_index_read_bytes = 0;
  uint64_t vector_index_write_bytes = 0;
  uint64_t text_search_query_bytes = 0;
  uint64_t text_search_write_query_bytes = 0;
  uint64_t vector_search_query_bytes = 0;
  uint64_t vector_search_write_query_bytes = 0;
  uint64_t network_egress_bytes = 0;
  uint64_t audit_log_egress_bytes = 0;

  static UsageTotals from(const database::AggregatedFunctionUsageStats& stats);
  friend bool operator==(const UsageTotals&, const UsageTotals&) = default;
};

// Why a query ran, as its callers pass it.
inline constexpr uint8_t kQueryRunReasonFirstRun = 0;
inline constexpr uint8_t kQueryRunReasonDataChange = 1;
inline constexpr uint8_t kQueryRunReasonIdentityChange = 2;
inline constexpr uint8_t kQueryRunReasonNone = 255;

using TablesTouched = std::map<value::TableName, database::TableStats>;

struct FunctionExecution {
  UdfParams params;
  UdfType udf_type = UdfType::Query;
  common::identity::InertIdentity identity = common::identity::InertIdentity::Unknown{};
  ExecutionContext context;
  FunctionCaller caller = FunctionCaller::HttpEndpoint{};
  ModuleEnvironment environment = ModuleEnvironment::Isolate;
  LogLines log_lines;
  // When the run was recorded; also the timestamp of the events made from it.
  runtime::UnixTimestamp unix_timestamp;
  // When it executed, from its outcome.
  runtime::UnixTimestamp execution_timestamp;
  // Seconds, as measured by the caller.
  double execution_time = 0.0;
  std::optional<runtime::Duration> user_execution_time = std::nullopt;
  bool cached_result = false;
  bool will_retry = false;
  uint8_t query_run_reason = kQueryRunReasonNone;
  TablesTouched tables_touched;
  udf::SyscallTrace syscall_trace;
  UsageTotals usage_stats;
  uint64_t memory_used_mb = 0;
  std::optional<uint64_t> function_args_bytes = std::nullopt;
  std::optional<uint64_t> return_bytes = std::nullopt;
  std::optional<uint64_t> mutation_queue_length = std::nullopt;
  std::optional<uint64_t> mutation_retry_count = std::nullopt;
  std::optional<errors::OccInfo> occ_info = std::nullopt;
  std::optional<semver::Version> udf_server_version = std::nullopt;

  // The name of the run in metric names and usage records.
  UdfIdentifier identifier() const;
  // The source of the run's events; `nested` names the nested call whose lines are being turned
  // into events (its path and component replace the run's).
  FunctionEventSource event_source(const CanonicalizedComponentFunctionPath* nested) const;
  // One "console" event per printed line, nested calls flattened, all at `unix_timestamp`.
  std::vector<LogEvent> console_log_events() const;
  std::vector<LogEvent> console_log_events_for_log_line(
      const LogLine& line, const CanonicalizedComponentFunctionPath* nested) const;
  // The "function_execution" event, then an "exception" event when the run failed. Throws when
  // an event cannot be built.
  std::vector<LogEvent> udf_execution_record_log_events() const;

  // The params, the log lines (their capacity in line records plus their own heap bytes), the
  // touched tables' names, the syscall trace and the context. Overflow is fatal.
  uint64_t heap_size() const;
};

struct FunctionExecutionProgress {
  FunctionEventSource event_source;
  // The lines printed since the previous progress record.
  LogLines log_lines;
  // When the lines were collected.
  runtime::UnixTimestamp timestamp;

  // One "console" event per printed line, each at the line's own time.
  std::vector<LogEvent> console_log_events() const;
  std::vector<LogEvent> console_log_events_for_log_line(
      const LogLine& line, const CanonicalizedComponentFunctionPath* nested) const;
};

// A completion or a progress record.
using FunctionExecutionPart = std::variant<FunctionExecution, FunctionExecutionProgress>;

uint64_t heap_size(const FunctionExecutionPart& part);

}  // namespace quorva::application::function_log
