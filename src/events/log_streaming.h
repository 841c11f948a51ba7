#pragma once
// Log-stream events and the records of the dashboard's streaming endpoints.
//
// A `LogEvent` is one record handed to the configured log sinks (outside log services and a local
// file): a console line, a finished function run, an exception, an audit-log entry, statistics,
// a connection test or a custom audit entry. `LogEvent::to_json_map` renders it into the JSON
// object of wire format "1" or "2"; sinks wrap that object in their own payloads. Rendering only
// reads the event, so several sinks may render one event at once.
//
// The dashboard polls two streaming endpoints: the function-execution endpoint answers with a
// `StreamUdfExecutionResponse`; the query arguments of both are read by `from_query`.
//
// Every record here is compact JSON, keys in the documented order, every key written (an absent
// value as null); a float that is not finite is written as null.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "base/semver/semver.h"
#include "common/components/component_path.h"
#include "common/errors/frame_data.h"
#include "common/errors/js_error.h"
#include "common/execution_context/execution_context.h"
#include "common/functions/function_caller.h"
#include "common/functions/udf_type.h"
#include "common/runtime/runtime.h"
#include "errors/occ_info.h"
#include "events/log_lines.h"
#include "sync_types/user_identifier.h"

namespace quorva::events::log_streaming {

// ---------------------------------------------------------------------------------------------
// Topics and versions

enum class LogTopic : uint8_t {
  Verification,
  Console,
  FunctionExecution,
  Exception,
  AuditLog,
  SchedulerStats,
  ScheduledJobLag,
  CurrentStorageUsage,
  ConcurrencyStats,
  StorageApiBandwidth,
  LogStreamEgress,
  CustomAudit,
};
inline constexpr size_t kLogTopicCount = 12;

// "verification", "console", "function_execution", ...
std::string_view to_string(LogTopic topic);
// Whether a sink may subscribe to the topic: every topic but verification and exception.
bool is_subscribable(LogTopic topic);
// A JSON string holding exactly one of the twelve names; otherwise "unknown variant `{}`,
// expected one of ..." (or the type error for a value that is not a string).
LogTopic log_topic_from_json(const json::Value& v);
json::Value to_json(LogTopic topic);
// The API description's schema: a string enumerating the twelve names in topic order.
json::Value log_topic_schema();

// A topic list member: an array of names read in order, one bad name failing the whole list.
// `member` is null when the field is absent. Absent and null both give no list.
std::optional<std::vector<LogTopic>> read_optional_topic_list(const json::Value* member);
// The same field where absent and null differ (an update that may clear the list).
struct TopicListUpdate {
  // False when the field was absent: leave the list as it is.
  bool given = false;
  // With `given`: none for null (no list), else the list.
  std::optional<std::vector<LogTopic>> list = std::nullopt;
  friend bool operator==(const TopicListUpdate&, const TopicListUpdate&) = default;
};
TopicListUpdate read_topic_list_update(const json::Value* member);
// An array of names, or null without a list.
json::Value topic_list_to_json(const std::optional<std::vector<LogTopic>>& topics);

enum class LogEventFormatVersion : uint8_t { V1, V2 };
// "1" or "2".
std::string_view to_string(LogEventFormatVersion v);
// "V1" or "V2".
std::string_view debug_name(LogEventFormatVersion v);
// Exactly "1" or "2"; anything else throws "Invalid LogEventFormatVersion: {}".
LogEventFormatVersion log_event_format_version_from_str(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Small records embedded in events

enum class FunctionRunReason : uint8_t {
  InitialSubscription,
  DataChange,
  IdentityChange,
  WebSocket,
  HttpApi,
  HttpEndpoint,
  Cron,
  Scheduler,
  Action,
  Tester,
};
// "initialSubscription", "dataChange", ...
std::string_view to_string(FunctionRunReason reason);

struct SchedulerInfo {
  std::string job_id;
  // {"job_id": ...}
  json::Value to_json() const;
  friend bool operator==(const SchedulerInfo&, const SchedulerInfo&) = default;
};

struct FunctionConcurrencyStats {
  uint64_t num_running = 0;
  uint64_t num_queued = 0;
  // {"num_running": ..., "num_queued": ...}
  json::Value to_json() const;
  friend bool operator==(const FunctionConcurrencyStats&,
                         const FunctionConcurrencyStats&) = default;
};

// Which function an event is about.
struct FunctionEventSource {
  common::components::ComponentPath component_path;
  // The canonical function path's text, or the identifying text the producer supplies for a run
  // without one.
  std::string udf_path;
  common::functions::UdfType udf_type = common::functions::UdfType::Query;
  std::optional<bool> cached = std::nullopt;
  common::execution_context::ExecutionContext context;
  std::optional<uint64_t> mutation_queue_length = std::nullopt;
  std::optional<uint64_t> mutation_retry_count = std::nullopt;
  // Where the code ran; not part of the sink form.
  common::functions::ModuleEnvironment environment = common::functions::ModuleEnvironment::Isolate;

  // "path", "type", "cached", "request_id", "mutation_queue_length", "mutation_retry_count" and,
  // outside the root component only, "component_path".
  json::Object to_json_map() const;
  // The component path's name storage and names, plus the function path text.
  uint64_t heap_size() const;

  friend bool operator==(const FunctionEventSource&, const FunctionEventSource&) = default;
};

// ---------------------------------------------------------------------------------------------
// Events

struct Verification {
  friend bool operator==(const Verification&, const Verification&) = default;
};

struct Console {
  FunctionEventSource source;
  log_lines::LogLineStructured log_line;
  friend bool operator==(const Console&, const Console&) = default;
};

struct FunctionExecution {
  FunctionEventSource source;
  // Present when the run failed.
  std::optional<errors::JsError> error = std::nullopt;
  runtime::Duration execution_time{0};
  std::optional<runtime::Duration> user_execution_time = std::nullopt;
  uint64_t database_read_bytes = 0;
  uint64_t database_write_bytes = 0;
  uint64_t database_io_read_bytes = 0;
  uint64_t database_io_write_bytes = 0;
  uint64_t database_read_documents = 0;
  uint64_t database_write_documents = 0;
  uint64_t database_write_index_rows = 0;
  uint64_t file_storage_read_bytes = 0;
  uint64_t file_storage_write_bytes = 0;
  uint64_t vector_storage_read_bytes = 0;
  uint64_t vector_storage_write_bytes = 0;
  uint64_t text_search_query_bytes = 0;
  uint64_t text_search_write_query_bytes = 0;
  uint64_t vector_search_query_bytes = 0;
  uint64_t vector_search_write_query_bytes = 0;
  uint64_t network_egress_bytes = 0;
  uint64_t memory_used_mb = 0;
  uint64_t audit_log_egress_bytes = 0;
  std::optional<uint64_t> function_args_bytes = std::nullopt;
  std::optional<uint64_t> function_returns_bytes = std::nullopt;
  std::optional<errors::OccInfo> occ_info = std::nullopt;
  bool will_retry = false;
  std::optional<SchedulerInfo> scheduler_info = std::nullopt;
  FunctionRunReason run_reason = FunctionRunReason::HttpApi;
};

struct Exception {
  FunctionEventSource source;
  std::string message;
  std::optional<std::vector<errors::FrameData>> frames = std::nullopt;
  std::optional<semver::Version> udf_server_version = std::nullopt;
  std::optional<sync_types::UserIdentifier> user_identifier = std::nullopt;
  // What the code attached to a thrown application error; not part of the wire form.
  std::optional<value::QuorvaValue> custom_data = std::nullopt;
};

struct AuditLog {
  std::string action;
  // Members in insertion order.
  json::Object metadata;
};

struct SchedulerStats {
  uint64_t num_running_jobs = 0;
  uint64_t lag_seconds = 0;
};

struct ScheduledJobLag {
  uint64_t lag_seconds = 0;
};

struct CurrentStorageUsage {
  uint64_t total_document_size_bytes = 0;
  uint64_t total_index_size_bytes = 0;
  uint64_t total_vector_storage_bytes = 0;
  uint64_t total_text_storage_bytes = 0;
  uint64_t total_file_storage_bytes = 0;
  uint64_t total_backup_storage_bytes = 0;
  std::map<std::string, uint64_t> total_system_table_document_size_bytes;
};

struct ConcurrencyStats {
  FunctionConcurrencyStats query;
  FunctionConcurrencyStats mutation;
  FunctionConcurrencyStats action;
  FunctionConcurrencyStats node_action;
  FunctionConcurrencyStats http_action;
};

struct StorageApiBandwidth {
  std::string storage_id;
  uint64_t egress_bytes = 0;
};

struct LogStreamEgress {
  uint64_t egress_bytes = 0;
};

struct CustomAudit {
  json::Value body;
};

// One kind per topic, in topic order.
using LogEventPayload =
    std::variant<Verification, Console, FunctionExecution, Exception, AuditLog, SchedulerStats,
                 ScheduledJobLag, CurrentStorageUsage, ConcurrencyStats, StorageApiBandwidth,
                 LogStreamEgress, CustomAudit>;

struct LogEvent {
  runtime::UnixTimestamp timestamp;
  LogEventPayload payload;

  LogTopic topic() const { return static_cast<LogTopic>(payload.index()); }
  // The wire form of `version`. A time whose milliseconds do not fit 64 bits (the event's, or a
  // version 2 console line's own) throws the integer-conversion error.
  json::Object to_json_map(LogEventFormatVersion version) const;
  // The same object, members in the same order, written into `w`. On failure the writer holds a
  // partial object, which the caller discards.
  void to_json_serializer(LogEventFormatVersion version, json::Writer& w) const;
};

// ---------------------------------------------------------------------------------------------
// The function-execution streaming endpoint

// The usage of one run, under the dashboard's names.
struct UsageStatsJson {
  uint64_t database_read_bytes = 0;
  uint64_t database_write_bytes = 0;
  uint64_t database_io_read_bytes = 0;
  uint64_t database_io_write_bytes = 0;
  uint64_t database_read_documents = 0;
  uint64_t database_write_documents = 0;
  uint64_t database_write_index_rows = 0;
  uint64_t storage_read_bytes = 0;
  uint64_t storage_write_bytes = 0;
  uint64_t vector_index_read_bytes = 0;
  uint64_t vector_index_write_bytes = 0;
  uint64_t text_index_query_bytes = 0;
  uint64_t text_index_write_query_bytes = 0;
  uint64_t vector_index_read_query_bytes = 0;
  uint64_t vector_index_write_query_bytes = 0;
  uint64_t network_egress_bytes = 0;
  uint64_t memory_used_mb = 0;

  void write_json(json::Writer& w) const;
  friend bool operator==(const UsageStatsJson&, const UsageStatsJson&) = default;
};

// `OccInfo` under camel-case keys: "tableName", "documentId", "writeSource", "componentPath",
// "retryCount".
struct OccInfoJson {
  std::optional<std::string> table_name = std::nullopt;
  std::optional<std::string> document_id = std::nullopt;
  std::optional<std::string> write_source = std::nullopt;
  std::optional<std::string> component_path = std::nullopt;
  std::optional<uint64_t> retry_count = std::nullopt;

  static OccInfoJson from(const errors::OccInfo& info);
  void write_json(json::Writer& w) const;
  friend bool operator==(const OccInfoJson&, const OccInfoJson&) = default;
};

// The kind of identity that made a call: "instance_admin", "system", "unknown", "user",
// "member_acting_user", "team_acting_user".
enum class IdentityTypeJson : uint8_t {
  InstanceAdmin,
  System,
  Unknown,
  User,
  MemberActingUser,
  TeamActingUser,
};
std::string_view to_string(IdentityTypeJson t);

// A finished run as the dashboard sees it ("kind": "Completion").
struct FunctionExecutionCompletion {
  common::functions::UdfTypeJson udf_type = common::functions::UdfTypeJson::Query;
  // None for the root component.
  std::optional<std::string> component_path = std::nullopt;
  std::string identifier;
  std::vector<json::Value> log_lines;
  double timestamp = 0.0;  // seconds since the Unix epoch
  bool cached_result = false;
  // Also gives "parentExecutionId": the calling action's execution id, when there is one.
  common::functions::FunctionCaller caller = common::functions::FunctionCaller::HttpEndpoint{};
  double execution_time = 0.0;  // seconds
  std::optional<double> user_execution_time = std::nullopt;
  std::optional<json::Value> success = std::nullopt;
  std::optional<std::string> error = std::nullopt;
  std::string request_id;
  std::string execution_id;
  UsageStatsJson usage_stats;
  std::optional<uint64_t> return_bytes = std::nullopt;
  std::optional<OccInfoJson> occ_info = std::nullopt;
  bool will_retry = false;
  double execution_timestamp = 0.0;  // seconds since the Unix epoch
  IdentityTypeJson identity_type = IdentityTypeJson::Unknown;
  common::functions::ModuleEnvironment environment = common::functions::ModuleEnvironment::Isolate;

  void write_json(json::Writer& w) const;
};

// Log lines of an action still running ("kind": "Progress").
struct FunctionExecutionProgress {
  common::functions::UdfTypeJson udf_type = common::functions::UdfTypeJson::Action;
  std::optional<std::string> component_path = std::nullopt;
  std::string identifier;
  double timestamp = 0.0;
  std::vector<json::Value> log_lines;
  std::string request_id;
  std::string execution_id;

  void write_json(json::Writer& w) const;
};

using FunctionExecutionJson = std::variant<FunctionExecutionCompletion, FunctionExecutionProgress>;
void write_json(json::Writer& w, const FunctionExecutionJson& entry);

struct StreamUdfExecutionResponse {
  std::vector<FunctionExecutionJson> entries;
  double new_cursor = 0.0;

  // {"entries": [...], "newCursor": ...}
  void write_json(json::Writer& w) const;
  std::string to_json_string() const;
};

// Query arguments, read from a URL-encoded query string: pairs split at "&" and "=", "+" as a
// space, percent escapes decoded. Undeclared keys are skipped; a declared key given twice fails
// with "duplicate field `{}`", a missing "cursor" with "missing field `cursor`", a value that does
// not parse with a message naming the field. The HTTP layer answers any failure with a 400
// "BadQueryArgs".
struct StreamFunctionLogs {
  double cursor = 0.0;
  std::optional<std::string> session_id = std::nullopt;
  std::optional<uint32_t> client_request_counter = std::nullopt;

  static StreamFunctionLogs from_query(std::string_view query);
  friend bool operator==(const StreamFunctionLogs&, const StreamFunctionLogs&) = default;
};

struct StreamUdfExecutionQueryArgs {
  double cursor = 0.0;

  static StreamUdfExecutionQueryArgs from_query(std::string_view query);
  friend bool operator==(const StreamUdfExecutionQueryArgs&,
                         const StreamUdfExecutionQueryArgs&) = default;
};

// The pairs of a URL-encoded query string, decoded, in order.
std::vector<std::pair<std::string, std::string>> parse_urlencoded(std::string_view query);

}  // namespace quorva::events::log_streaming
