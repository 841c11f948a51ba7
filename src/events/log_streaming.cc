#include "events/log_streaming.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/error/error.h"
#include "base/url/url.h"
#include "base/json/record.h"

namespace quorva::events::log_streaming {

namespace {

using common::functions::UdfType;

constexpr std::array<std::string_view, kLogTopicCount> kTopicNames = {
    "verification",       "console",
    "function_execution", "exception",
    "audit_log",          "scheduler_stats",
    "scheduled_job_lag",  "current_storage_usage",
    "concurrency_stats",  "storage_api_bandwidth",
    "log_stream_egress",  "custom_audit"};

constexpr std::array<std::string_view, 10> kRunReasonNames = {
    "initialSubscription", "dataChange", "identityChange", "webSocket", "httpApi",
    "httpEndpoint",        "cron",       "scheduler",      "action",    "tester"};

constexpr std::array<std::string_view, 6> kIdentityTypeNames = {
    "instance_admin", "system", "unknown", "user", "member_acting_user", "team_acting_user"};

constexpr std::string_view kIntegerConversion = "out of range integral type conversion attempted";
constexpr std::string_view kVerificationMessage = "Quorva connection test";

// Whole milliseconds of a duration; a negative one is not a time span any sink can take.
uint64_t duration_ms(runtime::Duration d) {
  if (d.count() < 0) throw errors::Error(std::string(kIntegerConversion));
  return static_cast<uint64_t>(d.count()) / 1000000;
}

json::Value opt(const std::optional<uint64_t>& v) { return v ? json::Value(*v) : json::Value(); }
json::Value opt(const std::optional<bool>& v) { return v ? json::Value(*v) : json::Value(); }

std::string error_text(const errors::JsError& e) { return e.debug_string(); }

// Where an event's members go: an object being built, or a text writer inside an open object.
// Both take the same members in the same order, so one renderer serves both forms.
struct ObjectOut {
  json::Object& o;
  template <typename T>
  void push_back(std::string_view key, T&& v) {
    o.push_back(std::string(key), json::Value(std::forward<T>(v)));
  }
};

struct WriterOut {
  json::Writer& w;
  template <typename T>
  void push_back(std::string_view key, T&& v) {
    using U = std::decay_t<T>;
    w.key(key);
    if constexpr (std::is_same_v<U, bool>) {
      w.boolean(v);
    } else if constexpr (std::is_integral_v<U> && std::is_unsigned_v<U>) {
      w.uint64(v);
    } else if constexpr (std::is_integral_v<U>) {
      w.int64(v);
    } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
      w.null();
    } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
      w.string(v);
    } else {
      w.value(json::Value(std::forward<T>(v)));
    }
  }
};

// The version 1 header of events about one function.
template <typename Out>
void v1_function_keys(Out& o, const FunctionEventSource& s) {
  o.push_back("_functionPath", s.udf_path);
  o.push_back("_functionType", common::functions::json_name(s.udf_type));
  o.push_back("_functionCached", opt(s.cached));
}

json::Object usage_object(const FunctionExecution& e) {
  bool is_action = e.source.udf_type == UdfType::Action || e.source.udf_type == UdfType::HttpAction;
  json::Object u;
  u.reserve(21);
  u.push_back("database_read_bytes", e.database_read_bytes);
  u.push_back("database_write_bytes", e.database_write_bytes);
  u.push_back("database_io_read_bytes", e.database_io_read_bytes);
  u.push_back("database_io_write_bytes", e.database_io_write_bytes);
  u.push_back("database_read_documents", e.database_read_documents);
  u.push_back("database_write_documents", e.database_write_documents);
  u.push_back("database_write_index_rows", e.database_write_index_rows);
  u.push_back("file_storage_read_bytes", e.file_storage_read_bytes);
  u.push_back("file_storage_write_bytes", e.file_storage_write_bytes);
  u.push_back("vector_storage_read_bytes", e.vector_storage_read_bytes);
  u.push_back("vector_storage_write_bytes", e.vector_storage_write_bytes);
  u.push_back("text_search_query_bytes", e.text_search_query_bytes);
  u.push_back("text_search_write_query_bytes", e.text_search_write_query_bytes);
  u.push_back("vector_search_query_bytes", e.vector_search_query_bytes);
  u.push_back("vector_search_write_query_bytes", e.vector_search_write_query_bytes);
  u.push_back("network_egress_bytes", e.network_egress_bytes);
  u.push_back("memory_used_mb", e.memory_used_mb);
  u.push_back("action_memory_used_mb", is_action ? json::Value(e.memory_used_mb) : json::Value());
  u.push_back("audit_log_egress_bytes", e.audit_log_egress_bytes);
  u.push_back("function_args_bytes", opt(e.function_args_bytes));
  u.push_back("function_returns_bytes", opt(e.function_returns_bytes));
  return u;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Topics and versions

std::string_view to_string(LogTopic topic) { return kTopicNames[static_cast<size_t>(topic)]; }

bool is_subscribable(LogTopic topic) {
  return topic != LogTopic::Verification && topic != LogTopic::Exception;
}

LogTopic log_topic_from_json(const json::Value& v) {
  if (!v.is_string()) json::fail_data(json::invalid_type(json::describe(v), "a string"));
  for (size_t i = 0; i < kTopicNames.size(); ++i) {
    if (kTopicNames[i] == v.as_string()) return static_cast<LogTopic>(i);
  }
  json::fail_data(json::unknown_variant(
      v.as_string(), json::expected_names(std::span<const std::string_view>(kTopicNames))));
}

json::Value to_json(LogTopic topic) { return json::Value(to_string(topic)); }

json::Value log_topic_schema() {
  json::Array names;
  for (auto n : kTopicNames) names.emplace_back(n);
  return json::Object{{"type", "string"}, {"enum", std::move(names)}};
}

namespace {
std::vector<LogTopic> read_topic_list(const json::Value& v) {
  if (!v.is_array()) json::fail_data(json::invalid_type(json::describe(v), "a sequence"));
  std::vector<LogTopic> out;
  out.reserve(v.as_array().size());
  for (const auto& e : v.as_array()) out.push_back(log_topic_from_json(e));
  return out;
}
}  // namespace

std::optional<std::vector<LogTopic>> read_optional_topic_list(const json::Value* member) {
  if (member == nullptr || member->is_null()) return std::nullopt;
  return read_topic_list(*member);
}

TopicListUpdate read_topic_list_update(const json::Value* member) {
  if (member == nullptr) return {};
  if (member->is_null()) return TopicListUpdate{true, std::nullopt};
  return TopicListUpdate{true, read_topic_list(*member)};
}

json::Value topic_list_to_json(const std::optional<std::vector<LogTopic>>& topics) {
  if (!topics) return json::Value();
  json::Array out;
  out.reserve(topics->size());
  for (LogTopic t : *topics) out.push_back(to_json(t));
  return out;
}

std::string_view to_string(LogEventFormatVersion v) {
  return v == LogEventFormatVersion::V1 ? "1" : "2";
}
std::string_view debug_name(LogEventFormatVersion v) {
  return v == LogEventFormatVersion::V1 ? "V1" : "V2";
}

LogEventFormatVersion log_event_format_version_from_str(std::string_view text) {
  if (text == "1") return LogEventFormatVersion::V1;
  if (text == "2") return LogEventFormatVersion::V2;
  throw errors::Error(fmt::format("Invalid LogEventFormatVersion: {}", text));
}

// ---------------------------------------------------------------------------------------------
// Small records

std::string_view to_string(FunctionRunReason reason) {
  return kRunReasonNames[static_cast<size_t>(reason)];
}

json::Value SchedulerInfo::to_json() const { return json::Object{{"job_id", job_id}}; }

json::Value FunctionConcurrencyStats::to_json() const {
  return json::Object{{"num_running", num_running}, {"num_queued", num_queued}};
}

json::Object FunctionEventSource::to_json_map() const {
  json::Object o;
  o.reserve(7);
  o.push_back("path", udf_path);
  o.push_back("type", common::functions::snake_case_name(udf_type));
  o.push_back("cached", opt(cached));
  o.push_back("request_id", context.request_id.as_str());
  o.push_back("mutation_queue_length", opt(mutation_queue_length));
  o.push_back("mutation_retry_count", opt(mutation_retry_count));
  if (!component_path.is_root()) o.push_back("component_path", component_path.to_string());
  return o;
}

uint64_t FunctionEventSource::heap_size() const {
  using value::heap_detail::add;
  using value::heap_detail::mul;
  uint64_t names =
      mul(component_path.names().capacity(), sizeof(common::components::ComponentName));
  return add(add(names, component_path.names_heap_bytes()), value::string_heap_size(udf_path));
}

// ---------------------------------------------------------------------------------------------
// Events

namespace {

template <typename Out>
void render_event(const LogEvent& event, LogEventFormatVersion version, Out& o) {
  const bool v2 = version == LogEventFormatVersion::V2;
  const uint64_t ts = event.timestamp.as_ms_since_epoch();
  // The envelope: "timestamp"/"topic" in version 2, "_timestamp"/"_topic" (topic value with a
  // leading underscore) in version 1.
  auto header = [&](std::string_view topic_v2, std::string_view topic_v1) {
    if (v2) {
      o.push_back("timestamp", ts);
      o.push_back("topic", topic_v2);
    } else {
      o.push_back("_timestamp", ts);
      o.push_back("_topic", topic_v1);
    }
  };

  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, Verification>) {
          header("verification", "_verification");
          o.push_back("message", kVerificationMessage);
        } else if constexpr (std::is_same_v<T, Console>) {
          if (v2) {
            o.push_back("timestamp", p.log_line.timestamp.as_ms_since_epoch());
            o.push_back("topic", "console");
            o.push_back("function", p.source.to_json_map());
            o.push_back("log_level", log_lines::to_string(p.log_line.level));
            o.push_back("message", p.log_line.joined_messages());
            o.push_back("is_truncated", p.log_line.is_truncated);
            o.push_back("system_code", p.log_line.system_metadata
                                           ? json::Value(p.log_line.system_metadata->code)
                                           : json::Value());
          } else {
            header("console", "_console");
            v1_function_keys(o, p.source);
            o.push_back("message", p.log_line.to_pretty_string());
          }
        } else if constexpr (std::is_same_v<T, FunctionExecution>) {
          const char* status = p.error ? "failure" : "success";
          json::Value error = p.error ? json::Value(error_text(*p.error)) : json::Value();
          json::Value user_time = p.user_execution_time
                                      ? json::Value(duration_ms(*p.user_execution_time))
                                      : json::Value();
          if (v2) {
            header("function_execution", "");
            o.push_back("function", p.source.to_json_map());
            o.push_back("execution_time_ms", duration_ms(p.execution_time));
            o.push_back("user_execution_time_ms", std::move(user_time));
            o.push_back("status", status);
            o.push_back("error_message", std::move(error));
            o.push_back("occ_info", p.occ_info ? p.occ_info->to_json_value() : json::Value());
            o.push_back("will_retry", p.will_retry);
            o.push_back("scheduler_info",
                        p.scheduler_info ? p.scheduler_info->to_json() : json::Value());
            o.push_back("run_reason", to_string(p.run_reason));
            o.push_back("usage", usage_object(p));
          } else {
            header("", "_execution_record");
            v1_function_keys(o, p.source);
            o.push_back("status", status);
            o.push_back("reason", std::move(error));
            o.push_back("executionTimeMs", duration_ms(p.execution_time));
            o.push_back("userExecutionTimeMs", std::move(user_time));
            o.push_back("databaseReadBytes", p.database_read_bytes);
            o.push_back("databaseWriteBytes", p.database_write_bytes);
            o.push_back("databaseIoReadBytes", p.database_io_read_bytes);
            o.push_back("databaseIoWriteBytes", p.database_io_write_bytes);
            o.push_back("storageReadBytes", p.file_storage_read_bytes);
            o.push_back("storageWriteBytes", p.file_storage_write_bytes);
            o.push_back("networkEgressBytes", p.network_egress_bytes);
          }
        } else if constexpr (std::is_same_v<T, Exception>) {
          // The same object in both versions.
          o.push_back("_timestamp", ts);
          o.push_back("_topic", "_exception");
          v1_function_keys(o, p.source);
          o.push_back("message", p.message);
          if (p.frames) {
            json::Array frames;
            frames.reserve(p.frames->size());
            for (const auto& f : *p.frames) frames.emplace_back(f.to_string());
            o.push_back("frames", std::move(frames));
          } else {
            o.push_back("frames", nullptr);
          }
          o.push_back("udfServerVersion", p.udf_server_version
                                              ? json::Value(p.udf_server_version->to_string())
                                              : json::Value());
          o.push_back("userIdentifier",
                      p.user_identifier ? p.user_identifier->to_json() : json::Value());
        } else if constexpr (std::is_same_v<T, AuditLog>) {
          if (v2) {
            header("audit_log", "");
            o.push_back("audit_log_action", p.action);
            o.push_back("audit_log_metadata", json::to_string(json::Value(p.metadata)));
          } else {
            header("", "_audit_log");
            o.push_back("action", p.action);
            o.push_back("actionMetadata", p.metadata);
          }
        } else if constexpr (std::is_same_v<T, SchedulerStats>) {
          if (v2) {
            // The one version 2 object that starts with its topic.
            o.push_back("topic", "scheduler_stats");
            o.push_back("timestamp", ts);
          } else {
            header("", "_scheduler_stats");
          }
          o.push_back("lag_seconds", p.lag_seconds);
          o.push_back("num_running_jobs", p.num_running_jobs);
        } else if constexpr (std::is_same_v<T, ScheduledJobLag>) {
          header("scheduled_job_lag", "_scheduled_job_lag");
          o.push_back("lag_seconds", p.lag_seconds);
        } else if constexpr (std::is_same_v<T, CurrentStorageUsage>) {
          header("current_storage_usage", "_current_storage_usage");
          o.push_back("total_document_size_bytes", p.total_document_size_bytes);
          o.push_back("total_index_size_bytes", p.total_index_size_bytes);
          o.push_back("total_vector_storage_bytes", p.total_vector_storage_bytes);
          o.push_back("total_text_storage_bytes", p.total_text_storage_bytes);
          o.push_back("total_file_storage_bytes", p.total_file_storage_bytes);
          o.push_back("total_backup_storage_bytes", p.total_backup_storage_bytes);
          json::Object sizes;
          for (const auto& [name, size] : p.total_system_table_document_size_bytes) {
            sizes.push_back(name, size);
          }
          o.push_back("total_system_table_document_size_bytes", std::move(sizes));
        } else if constexpr (std::is_same_v<T, ConcurrencyStats>) {
          header("concurrency_stats", "_concurrency_stats");
          o.push_back("query", p.query.to_json());
          o.push_back("mutation", p.mutation.to_json());
          o.push_back("action", p.action.to_json());
          o.push_back("node_action", p.node_action.to_json());
          o.push_back("http_action", p.http_action.to_json());
        } else if constexpr (std::is_same_v<T, StorageApiBandwidth>) {
          header("storage_api_bandwidth", "_storage_api_bandwidth");
          o.push_back("storage_id", p.storage_id);
          o.push_back("egress_bytes", p.egress_bytes);
        } else if constexpr (std::is_same_v<T, LogStreamEgress>) {
          header("log_stream_egress", "_log_stream_egress");
          o.push_back("egress_bytes", p.egress_bytes);
        } else if constexpr (std::is_same_v<T, CustomAudit>) {
          header("custom_audit", "_custom_audit");
          o.push_back("body", p.body);
        }
      },
      event.payload);
}

}  // namespace

json::Object LogEvent::to_json_map(LogEventFormatVersion version) const {
  json::Object o;
  ObjectOut out{o};
  render_event(*this, version, out);
  return o;
}

void LogEvent::to_json_serializer(LogEventFormatVersion version, json::Writer& w) const {
  w.begin_object();
  WriterOut out{w};
  render_event(*this, version, out);
  w.end_object();
}

// ---------------------------------------------------------------------------------------------
// The function-execution streaming endpoint

void UsageStatsJson::write_json(json::Writer& w) const {
  w.begin_object();
  w.key("databaseReadBytes").uint64(database_read_bytes);
  w.key("databaseWriteBytes").uint64(database_write_bytes);
  w.key("databaseIoReadBytes").uint64(database_io_read_bytes);
  w.key("databaseIoWriteBytes").uint64(database_io_write_bytes);
  w.key("databaseReadDocuments").uint64(database_read_documents);
  w.key("databaseWriteDocuments").uint64(database_write_documents);
  w.key("databaseWriteIndexRows").uint64(database_write_index_rows);
  w.key("storageReadBytes").uint64(storage_read_bytes);
  w.key("storageWriteBytes").uint64(storage_write_bytes);
  w.key("vectorIndexReadBytes").uint64(vector_index_read_bytes);
  w.key("vectorIndexWriteBytes").uint64(vector_index_write_bytes);
  w.key("textIndexQueryBytes").uint64(text_index_query_bytes);
  w.key("textIndexWriteQueryBytes").uint64(text_index_write_query_bytes);
  w.key("vectorIndexReadQueryBytes").uint64(vector_index_read_query_bytes);
  w.key("vectorIndexWriteQueryBytes").uint64(vector_index_write_query_bytes);
  w.key("networkEgressBytes").uint64(network_egress_bytes);
  w.key("memoryUsedMb").uint64(memory_used_mb);
  w.end_object();
}

namespace {
void write_opt(json::Writer& w, const std::optional<std::string>& v) {
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}
void write_opt(json::Writer& w, const std::optional<uint64_t>& v) {
  if (v) {
    w.uint64(*v);
  } else {
    w.null();
  }
}
void write_opt(json::Writer& w, const std::optional<double>& v) {
  if (v) {
    w.number(*v);
  } else {
    w.null();
  }
}
void write_udf_type(json::Writer& w, common::functions::UdfTypeJson t) {
  w.value(common::functions::to_json(t));
}
void write_log_lines(json::Writer& w, const std::vector<json::Value>& lines) {
  w.begin_array();
  for (const auto& l : lines) w.value(l);
  w.end_array();
}
}  // namespace

OccInfoJson OccInfoJson::from(const errors::OccInfo& info) {
  return OccInfoJson{info.table_name, info.document_id, info.write_source, info.component_path,
                     info.retry_count};
}

void OccInfoJson::write_json(json::Writer& w) const {
  w.begin_object();
  w.key("tableName");
  write_opt(w, table_name);
  w.key("documentId");
  write_opt(w, document_id);
  w.key("writeSource");
  write_opt(w, write_source);
  w.key("componentPath");
  write_opt(w, component_path);
  w.key("retryCount");
  write_opt(w, retry_count);
  w.end_object();
}

std::string_view to_string(IdentityTypeJson t) {
  return kIdentityTypeNames[static_cast<size_t>(t)];
}

void FunctionExecutionCompletion::write_json(json::Writer& w) const {
  w.begin_object();
  w.key("kind").string("Completion");
  w.key("udfType");
  write_udf_type(w, udf_type);
  w.key("componentPath");
  write_opt(w, component_path);
  w.key("identifier").string(identifier);
  w.key("logLines");
  write_log_lines(w, log_lines);
  w.key("timestamp").number(timestamp);
  w.key("cachedResult").boolean(cached_result);
  w.key("caller").string(caller.to_string());
  w.key("parentExecutionId");
  if (auto parent = caller.parent_execution_id()) {
    w.string(parent->to_string());
  } else {
    w.null();
  }
  w.key("executionTime").number(execution_time);
  w.key("userExecutionTime");
  write_opt(w, user_execution_time);
  w.key("success");
  if (success) {
    w.value(*success);
  } else {
    w.null();
  }
  w.key("error");
  write_opt(w, error);
  w.key("requestId").string(request_id);
  w.key("executionId").string(execution_id);
  w.key("usageStats");
  usage_stats.write_json(w);
  w.key("returnBytes");
  write_opt(w, return_bytes);
  w.key("occInfo");
  if (occ_info) {
    occ_info->write_json(w);
  } else {
    w.null();
  }
  w.key("willRetry").boolean(will_retry);
  w.key("executionTimestamp").number(execution_timestamp);
  w.key("identityType").string(to_string(identity_type));
  w.key("environment").string(common::functions::to_string(environment));
  w.end_object();
}

void FunctionExecutionProgress::write_json(json::Writer& w) const {
  w.begin_object();
  w.key("kind").string("Progress");
  w.key("udfType");
  write_udf_type(w, udf_type);
  w.key("componentPath");
  write_opt(w, component_path);
  w.key("identifier").string(identifier);
  w.key("timestamp").number(timestamp);
  w.key("logLines");
  write_log_lines(w, log_lines);
  w.key("requestId").string(request_id);
  w.key("executionId").string(execution_id);
  w.end_object();
}

void write_json(json::Writer& w, const FunctionExecutionJson& entry) {
  std::visit([&](const auto& e) { e.write_json(w); }, entry);
}

void StreamUdfExecutionResponse::write_json(json::Writer& w) const {
  w.begin_object();
  w.key("entries").begin_array();
  for (const auto& e : entries) log_streaming::write_json(w, e);
  w.end_array();
  w.key("newCursor").number(new_cursor);
  w.end_object();
}

std::string StreamUdfExecutionResponse::to_json_string() const {
  std::string out;
  json::Writer w(out);
  write_json(w);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Query arguments

namespace {

[[noreturn]] void bad_value(std::string_view field, std::string_view value, std::string_view what) {
  throw errors::Error(fmt::format("invalid value for `{}`: \"{}\" is not {}", field, value, what));
}

double parse_cursor(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  double v = 0.0;
  auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), v, std::chars_format::general);
  // A cursor is a point in time: "inf" and "nan" are refused along with non-numbers.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      !std::isfinite(v)) {
    bad_value("cursor", text, "a number");
  }
  return v;
}

uint32_t parse_u32(std::string_view field, std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    bad_value(field, text, "an unsigned 32-bit integer");
  }
  return v;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_urlencoded(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(start, amp - start);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string_view key = eq == std::string_view::npos ? pair : pair.substr(0, eq);
      std::string_view val =
          eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      out.emplace_back(url::form_decode(key), url::form_decode(val));
    }
    start = amp + 1;
  }
  return out;
}

StreamFunctionLogs StreamFunctionLogs::from_query(std::string_view query) {
  std::optional<double> cursor;
  StreamFunctionLogs out;
  for (auto& [key, val] : parse_urlencoded(query)) {
    if (key == "cursor") {
      if (cursor) throw errors::Error(json::duplicate_field(key));
      cursor = parse_cursor(val);
    } else if (key == "sessionId") {
      if (out.session_id) throw errors::Error(json::duplicate_field(key));
      out.session_id = std::move(val);
    } else if (key == "clientRequestCounter") {
      if (out.client_request_counter) throw errors::Error(json::duplicate_field(key));
      out.client_request_counter = parse_u32(key, val);
    }
  }
  if (!cursor) throw errors::Error(json::missing_field("cursor"));
  out.cursor = *cursor;
  return out;
}

StreamUdfExecutionQueryArgs StreamUdfExecutionQueryArgs::from_query(std::string_view query) {
  std::optional<double> cursor;
  for (auto& [key, val] : parse_urlencoded(query)) {
    if (key != "cursor") continue;
    if (cursor) throw errors::Error(json::duplicate_field(key));
    cursor = parse_cursor(val);
  }
  if (!cursor) throw errors::Error(json::missing_field("cursor"));
  return StreamUdfExecutionQueryArgs{*cursor};
}

}  // namespace quorva::events::log_streaming
