#include "sync_types/server_messages.h"

#include "value/heap_size.h"

namespace quorva::sync_types {
namespace {

using value::heap_detail::add;
using value::heap_detail::mul;

// The text of a packed value, embedded as it is (it is always the JSON writer's own output).
std::string_view packed_text(const PackedValue& v) { return v.as_str(); }
uint64_t packed_heap_size(const PackedValue& v) { return packed_text(v).size(); }

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

void write_log_lines(const LogLinesMessage& l, json::Writer& w) {
  w.begin_array();
  for (const std::string& line : l.lines) w.string(line);
  w.end_array();
}

void write_optional_string(const std::optional<std::string>& s, json::Writer& w) {
  if (s) {
    w.string(*s);
  } else {
    w.null();
  }
}

// "success", "result" and what follows "logLines" are the outcome's; `ts` is written between
// (mutations only).
void write_response(std::string_view type, uint32_t request_id, const FunctionOutcome& result,
                    const std::optional<Timestamp>* ts, const LogLinesMessage& log_lines,
                    json::Writer& w) {
  w.begin_object();
  w.key("type").string(type);
  w.key("requestId").uint64(request_id);
  const ErrorPayload* error = std::get_if<ErrorPayload>(&result);
  w.key("success").boolean(error == nullptr);
  if (error == nullptr) {
    w.key("result").raw(packed_text(std::get<PackedValue>(result)));
  } else {
    w.key("result").string(error->message);
  }
  if (ts != nullptr) {
    w.key("ts");
    if (*ts) {
      w.string(u64_to_string((*ts)->nanos()));
    } else {
      w.null();
    }
  }
  w.key("logLines");
  write_log_lines(log_lines, w);
  if (error != nullptr && error->data) w.key("errorData").raw(packed_text(*error->data));
  w.end_object();
}

uint64_t outcome_heap_size(const FunctionOutcome& o) {
  if (const auto* v = std::get_if<PackedValue>(&o)) return packed_heap_size(*v);
  return std::get<ErrorPayload>(o).heap_size();
}

}  // namespace

uint64_t LogLinesMessage::heap_size() const { return value::estimate_vec_size(lines); }

uint64_t ErrorPayload::heap_size() const {
  return add(value::string_heap_size(message), data ? packed_heap_size(*data) : 0);
}

uint64_t StateModification::heap_size() const {
  return std::visit(Overloaded{
                        [](const QueryUpdated& m) -> uint64_t {
                          return add(add(packed_heap_size(m.value), m.log_lines.heap_size()),
                                     value::heap_size_of(m.journal));
                        },
                        [](const QueryFailed& m) -> uint64_t {
                          uint64_t total = value::string_heap_size(m.error_message);
                          total = add(total, m.error_data ? packed_heap_size(*m.error_data) : 0);
                          total = add(total, m.log_lines.heap_size());
                          return add(total, value::heap_size_of(m.journal));
                        },
                        [](const QueryRemoved&) -> uint64_t { return 0; },
                    },
                    kind);
}

std::string_view ServerMessage::type_name() const {
  static constexpr std::string_view kNames[] = {"Transition", "TransitionChunk", "MutationResponse",
                                                "ActionResponse", "AuthError", "FatalError", "Ping"};
  return kNames[kind.index()];
}

uint64_t ServerMessage::heap_size() const {
  return std::visit(
      Overloaded{
          [](const Transition& m) -> uint64_t { return value::estimate_vec_size(m.modifications); },
          [](const TransitionChunk& m) -> uint64_t { return value::string_heap_size(m.chunk); },
          [](const MutationResponse& m) -> uint64_t {
            return add(outcome_heap_size(m.result), m.log_lines.heap_size());
          },
          [](const ActionResponse& m) -> uint64_t {
            return add(outcome_heap_size(m.result), m.log_lines.heap_size());
          },
          [](const AuthError& m) -> uint64_t { return value::string_heap_size(m.error_message); },
          [](const FatalError& m) -> uint64_t { return value::string_heap_size(m.error_message); },
          [](const Ping&) -> uint64_t { return 0; },
      },
      kind);
}

void write_json(const StateModification& m, json::Writer& w) {
  w.begin_object();
  std::visit(Overloaded{
                 [&](const QueryUpdated& q) {
                   w.key("type").string("QueryUpdated");
                   w.key("queryId").uint64(q.query_id.value);
                   w.key("value").raw(packed_text(q.value));
                   w.key("logLines");
                   write_log_lines(q.log_lines, w);
                   w.key("journal");
                   write_optional_string(q.journal, w);
                 },
                 [&](const QueryFailed& q) {
                   w.key("type").string("QueryFailed");
                   w.key("queryId").uint64(q.query_id.value);
                   w.key("errorMessage").string(q.error_message);
                   w.key("logLines");
                   write_log_lines(q.log_lines, w);
                   w.key("journal");
                   write_optional_string(q.journal, w);
                   if (q.error_data) w.key("errorData").raw(packed_text(*q.error_data));
                 },
                 [&](const QueryRemoved& q) {
                   w.key("type").string("QueryRemoved");
                   w.key("queryId").uint64(q.query_id.value);
                 },
             },
             m.kind);
  w.end_object();
}

void write_json(const ServerMessage& m, json::Writer& w) {
  std::visit(Overloaded{
                 [&](const Transition& t) {
                   w.begin_object();
                   w.key("type").string("Transition");
                   w.key("startVersion");
                   write_json(t.start_version, w);
                   w.key("endVersion");
                   write_json(t.end_version, w);
                   w.key("modifications").begin_array();
                   for (const StateModification& sm : t.modifications) write_json(sm, w);
                   w.end_array();
                   w.key("clientClockSkew");
                   if (t.client_clock_skew) {
                     w.int64(*t.client_clock_skew);
                   } else {
                     w.null();
                   }
                   w.key("serverTs");
                   if (t.server_ts) {
                     w.uint64(t.server_ts->nanos());
                   } else {
                     w.null();
                   }
                   w.end_object();
                 },
                 [&](const TransitionChunk& c) {
                   w.begin_object();
                   w.key("type").string("TransitionChunk");
                   w.key("chunk").string(c.chunk);
                   w.key("partNumber").uint64(c.part_number);
                   w.key("totalParts").uint64(c.total_parts);
                   w.key("transitionId").string(c.transition_id);
                   w.end_object();
                 },
                 [&](const MutationResponse& r) {
                   write_response("MutationResponse", r.request_id, r.result, &r.ts, r.log_lines, w);
                 },
                 [&](const ActionResponse& r) {
                   write_response("ActionResponse", r.request_id, r.result, nullptr, r.log_lines, w);
                 },
                 [&](const AuthError& e) {
                   w.begin_object();
                   w.key("type").string("AuthError");
                   w.key("error").string(e.error_message);
                   w.key("baseVersion");
                   if (e.base_version) {
                     w.uint64(e.base_version->value);
                   } else {
                     w.null();
                   }
                   if (e.auth_update_attempted) w.key("authUpdateAttempted").boolean(*e.auth_update_attempted);
                   w.end_object();
                 },
                 [&](const FatalError& e) {
                   w.begin_object();
                   w.key("type").string("FatalError");
                   w.key("error").string(e.error_message);
                   w.end_object();
                 },
                 [&](const Ping&) {
                   w.begin_object();
                   w.key("type").string("Ping");
                   w.end_object();
                 },
             },
             m.kind);
}

std::string to_json_text(const ServerMessage& m) {
  std::string out;
  json::Writer w(out);
  write_json(m, w);
  return out;
}

// The tree is read back from the text so that both forms agree by construction; embedded values
// are JSON texts that only a parse turns into trees anyway.
json::Value to_json(const ServerMessage& m) { return json::parse(to_json_text(m)); }

json::Value to_json(const StateModification& m) {
  std::string out;
  json::Writer w(out);
  write_json(m, w);
  return json::parse(out);
}

}  // namespace quorva::sync_types
