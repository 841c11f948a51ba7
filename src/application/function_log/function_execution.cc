#include "application/function_log/function_execution.h"

#include <fmt/format.h>

#include "value/heap_size.h"

namespace quorva::application::function_log {

namespace ls = events::log_streaming;
using value::heap_detail::add;
using value::heap_detail::mul;

json::Value HttpActionStatusCode::to_json() const {
  json::Object o;
  o.push_back("status", std::to_string(code));
  return json::Value(std::move(o));
}

const errors::JsError* UdfParams::error() const {
  if (const auto* f = function()) return f->error ? &*f->error : nullptr;
  return std::get_if<errors::JsError>(&std::get<Http>(v_).result);
}

std::string UdfParams::identifier_str() const {
  if (const auto* f = function()) return f->identifier.udf_path.strip().to_string();
  return std::get<Http>(v_).route.to_string();
}

uint64_t UdfParams::heap_size() const {
  const errors::JsError* e = error();
  uint64_t own = 0;
  if (const auto* f = function()) {
    own = f->identifier.heap_size();
  } else {
    own = std::get<Http>(v_).route.path().capacity();
  }
  return e == nullptr ? own : add(own, e->heap_size());
}

UsageTotals UsageTotals::from(const database::AggregatedFunctionUsageStats& s) {
  UsageTotals t;
  t.database_read_bytes = s.database_read_bytes;
  t.database_write_bytes = s.database_write_bytes;
  t.database_io_read_bytes = s.database_io_read_bytes;
  t.database_io_write_bytes = s.database_io_write_bytes;
  t.database_read_documents = s.database_read_documents;
  t.database_write_documents = s.database_write_documents;
  t.database_write_index_rows = s.database_write_index_rows;
  t.file_storage_read_bytes = s.file_storage_read_bytes;
  t.file_storage_write_bytes = s.file_storage_write_bytes;
  t.vector_index_read_bytes = s.vector_storage_read_bytes;
  t.vector_index_write_bytes = s.vector_storage_write_bytes;
  t.text_search_query_bytes = s.text_search_query_bytes;
  // The usage record keeps what a run wrote into text and vector indexes as one figure each.
  t.text_search_write_query_bytes = s.text_index_write_bytes;
  t.vector_search_query_bytes = s.vector_search_query_bytes;
  t.vector_search_write_query_bytes = s.vector_index_write_bytes;
  t.network_egress_bytes = s.network_egress_bytes;
  t.audit_log_egress_bytes = s.audit_log_egress_bytes;
  return t;
}

UdfIdentifier FunctionExecution::identifier() const {
  if (const auto* f = params.function()) return UdfIdentifier(f->identifier);
  return UdfIdentifier(params.http()->route);
}

FunctionEventSource FunctionExecution::event_source(
    const CanonicalizedComponentFunctionPath* nested) const {
  FunctionEventSource s{
      .component_path = common::components::ComponentPath::root(),
      .udf_path = {},
      .udf_type = udf_type,
      .cached = udf_type == UdfType::Query ? std::optional<bool>(cached_result) : std::nullopt,
      .context = context,
      .mutation_queue_length = mutation_queue_length,
      .mutation_retry_count = mutation_retry_count,
      .environment = environment,
  };
  if (nested != nullptr) {
    s.udf_path = nested->udf_path.to_string();
    s.component_path = nested->component;
  } else {
    s.udf_path = params.identifier_str();
    if (const auto* f = params.function()) s.component_path = f->identifier.component;
  }
  return s;
}

namespace {

// Walks a line list, calling `emit(line, nested)` for each printed line with the innermost
// nested call holding it (or the outer `nested`).
template <typename Emit>
void walk_lines(const LogLine& line, const CanonicalizedComponentFunctionPath* nested,
                const Emit& emit) {
  if (const auto* sub = line.sub_function()) {
    for (const auto& inner : sub->log_lines.lines()) walk_lines(inner, &sub->path, emit);
    return;
  }
  emit(*line.structured(), nested);
}

}  // namespace

std::vector<LogEvent> FunctionExecution::console_log_events_for_log_line(
    const LogLine& line, const CanonicalizedComponentFunctionPath* nested) const {
  std::vector<LogEvent> out;
  walk_lines(line, nested,
             [&](const events::log_lines::LogLineStructured& l,
                 const CanonicalizedComponentFunctionPath* n) {
               out.push_back(LogEvent{unix_timestamp, ls::Console{event_source(n), l}});
             });
  return out;
}

std::vector<LogEvent> FunctionExecution::console_log_events() const {
  std::vector<LogEvent> out;
  for (const auto& line : log_lines.lines()) {
    auto events = console_log_events_for_log_line(line, nullptr);
    std::move(events.begin(), events.end(), std::back_inserter(out));
  }
  return out;
}

namespace {

ls::FunctionRunReason run_reason(const FunctionCaller& caller, uint8_t query_run_reason) {
  using K = FunctionCaller::Kind;
  using R = ls::FunctionRunReason;
  if (caller.kind() == K::SyncWorker) {
    switch (query_run_reason) {
      case kQueryRunReasonFirstRun:
        return R::InitialSubscription;
      case kQueryRunReasonDataChange:
        return R::DataChange;
      case kQueryRunReasonIdentityChange:
        return R::IdentityChange;
      default:
        return R::WebSocket;
    }
  }
  if (query_run_reason == kQueryRunReasonDataChange) return R::DataChange;
  if (query_run_reason == kQueryRunReasonIdentityChange) return R::IdentityChange;
  switch (caller.kind()) {
    case K::HttpApi:
      return R::HttpApi;
    case K::Tester:
      return R::Tester;
    case K::HttpEndpoint:
      return R::HttpEndpoint;
    case K::Cron:
      return R::Cron;
    case K::Scheduler:
      return R::Scheduler;
    case K::Action:
    case K::SyncWorker:
      break;
  }
  return R::Action;
}

std::optional<sync_types::UserIdentifier> user_identifier(
    const common::identity::InertIdentity& identity) {
  using I = common::identity::InertIdentity;
  return std::visit(
      [](const auto& v) -> std::optional<sync_types::UserIdentifier> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, I::User> || std::is_same_v<T, I::MemberActingUser> ||
                      std::is_same_v<T, I::TeamActingUser>) {
          return sync_types::UserIdentifier(v.token_identifier);
        } else {
          return std::nullopt;
        }
      },
      identity.variant());
}

}  // namespace

std::vector<LogEvent> FunctionExecution::udf_execution_record_log_events() const {
  std::vector<LogEvent> out;
  ls::FunctionExecution fe{.source = event_source(nullptr)};
  if (const auto* e = params.error()) fe.error = *e;
  fe.execution_time =
      std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double>(execution_time));
  fe.user_execution_time = user_execution_time;
  fe.will_retry = will_retry;
  fe.occ_info = occ_info;
  if (const auto* s = std::get_if<FunctionCaller::Scheduler>(&caller.variant())) {
    fe.scheduler_info = ls::SchedulerInfo{s->job.job_id.encode()};
  }
  fe.run_reason = run_reason(caller, query_run_reason);
  fe.function_args_bytes = function_args_bytes;
  fe.function_returns_bytes = return_bytes;
  const UsageTotals& u = usage_stats;
  fe.database_read_bytes = u.database_read_bytes;
  fe.database_write_bytes = u.database_write_bytes;
  fe.database_io_read_bytes = u.database_io_read_bytes;
  fe.database_io_write_bytes = u.database_io_write_bytes;
  fe.database_read_documents = u.database_read_documents;
  fe.database_write_documents = u.database_write_documents;
  fe.database_write_index_rows = u.database_write_index_rows;
  fe.file_storage_read_bytes = u.file_storage_read_bytes;
  fe.file_storage_write_bytes = u.file_storage_write_bytes;
  fe.vector_storage_read_bytes = u.vector_index_read_bytes;
  fe.vector_storage_write_bytes = u.vector_index_write_bytes;
  fe.text_search_query_bytes = u.text_search_query_bytes;
  fe.text_search_write_query_bytes = u.text_search_write_query_bytes;
  fe.vector_search_query_bytes = u.vector_search_query_bytes;
  fe.vector_search_write_query_bytes = u.vector_search_write_query_bytes;
  fe.network_egress_bytes = u.network_egress_bytes;
  fe.audit_log_egress_bytes = u.audit_log_egress_bytes;
  fe.memory_used_mb = memory_used_mb;
  out.push_back(LogEvent{unix_timestamp, std::move(fe)});

  if (const auto* e = params.error()) {
    ls::Exception ex{.source = event_source(nullptr), .message = e->message};
    if (e->frames) ex.frames = e->frames->frames();
    ex.udf_server_version = udf_server_version;
    ex.user_identifier = user_identifier(identity);
    ex.custom_data = e->custom_data;
    out.push_back(LogEvent{unix_timestamp, std::move(ex)});
  }
  return out;
}

namespace {

uint64_t log_lines_heap_size(const LogLines& lines) {
  return add(mul(lines.lines().capacity(), sizeof(LogLine)), lines.heap_size());
}

}  // namespace

uint64_t FunctionExecution::heap_size() const {
  uint64_t tables = 0;
  for (const auto& [name, stats] : tables_touched) tables = add(tables, name.heap_size());
  uint64_t total = add(params.heap_size(), log_lines_heap_size(log_lines));
  total = add(total, tables);
  total = add(total, syscall_trace.heap_size());
  return add(total, context.heap_size());
}

std::vector<LogEvent> FunctionExecutionProgress::console_log_events_for_log_line(
    const LogLine& line, const CanonicalizedComponentFunctionPath* nested) const {
  std::vector<LogEvent> out;
  walk_lines(line, nested,
             [&](const events::log_lines::LogLineStructured& l,
                 const CanonicalizedComponentFunctionPath* n) {
               FunctionEventSource source = event_source;
               if (n != nullptr) {
                 source.component_path = n->component;
                 source.udf_path = n->udf_path.to_string();
               }
               out.push_back(LogEvent{l.timestamp, ls::Console{std::move(source), l}});
             });
  return out;
}

std::vector<LogEvent> FunctionExecutionProgress::console_log_events() const {
  std::vector<LogEvent> out;
  for (const auto& line : log_lines.lines()) {
    auto events = console_log_events_for_log_line(line, nullptr);
    std::move(events.begin(), events.end(), std::back_inserter(out));
  }
  return out;
}

uint64_t heap_size(const FunctionExecutionPart& part) {
  if (const auto* e = std::get_if<FunctionExecution>(&part)) return e->heap_size();
  const auto& p = std::get<FunctionExecutionProgress>(part);
  return add(log_lines_heap_size(p.log_lines), p.event_source.heap_size());
}

}  // namespace quorva::application::function_log
