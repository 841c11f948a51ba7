#include "sync/metrics.h"

#include <array>
#include <chrono>
#include <mutex>
#include <set>
#include <utility>

#include "base/json/record.h"
#include "base/text/utf8.h"

namespace quorva::sync::metrics {
namespace {

using quorva::metrics::MetricLabel;
using quorva::metrics::StatusTimer;

constexpr size_t kMaxReasonBytes = 64;
constexpr size_t kMaxDistinctReasons = 64;

MetricLabel partition(uint64_t p) { return MetricLabel("partition_id", std::to_string(p)); }

void count(CounterVec& metric, uint64_t p, uint64_t n = 1) {
  quorva::metrics::log_counter_with_labels(metric, n, {partition(p)});
}
void observe(HistogramVec& metric, uint64_t p, double value) {
  quorva::metrics::log_distribution_with_labels(metric, value, {partition(p)});
}
StatusTimer timer(HistogramVec& metric, uint64_t p) {
  StatusTimer t(metric);
  t.add_label(partition(p));
  return t;
}
double seconds(runtime::Duration d) {
  return std::chrono::duration_cast<std::chrono::duration<double>>(d).count();
}

std::string_view endpoint(const sync_types::ClientMessage& message) {
  static constexpr std::array<std::string_view, 6> kNames = {
      "Connect", "ModifyQuerySet", "Mutation", "Action", "Authenticate", "Event"};
  return kNames[message.kind.index()];
}

// ---- event readers

constexpr std::array<std::string_view, 3> kMarkNames = {"clientConstructed", "webSocketOpen",
                                                        "firstMessageReceived"};

ClientMarkName mark_name_of(json::Reader& r, std::string_view name) {
  for (size_t i = 0; i < kMarkNames.size(); ++i) {
    if (name == kMarkNames[i]) return static_cast<ClientMarkName>(i);
  }
  r.fail_data(json::unknown_variant(
      name, json::expected_names({kMarkNames[0], kMarkNames[1], kMarkNames[2]})));
}

ClientMarkName read_mark_name(json::Reader& r) {
  if (r.peek() == json::Kind::kString) return mark_name_of(r, json::read_string(r));
  if (r.peek() != json::Kind::kObject) {
    r.fail_data(json::invalid_type(json::describe_next(r), "string or map"));
  }
  r.begin_object();
  std::string name;
  if (!r.next_member(name)) r.fail_data(json::invalid_length(0, "map with a single key"));
  const ClientMarkName out = mark_name_of(r, name);
  if (!json::read_null_if_present(r)) {
    r.fail_data(json::invalid_type(json::describe_next(r), "unit variant"));
  }
  std::string extra;
  if (r.next_member(extra)) r.fail_data(json::invalid_length(2, "map with a single key"));
  return out;
}

// A record of `N` numbers given as an object (keys `fields`) or an array in that order.
template <size_t N>
std::array<double, N> read_numbers(json::Reader& r, std::string_view struct_name,
                                   const std::array<std::string_view, N>& fields) {
  std::array<double, N> out{};
  if (r.peek() == json::Kind::kArray) {
    r.begin_array();
    for (size_t i = 0; i < N; ++i) {
      if (!r.next_element()) {
        r.fail_data(json::invalid_length(i, std::string(struct_name) + " with " +
                                                std::to_string(N) +
                                                (N == 1 ? " element" : " elements")));
      }
      out[i] = json::read_f64(r);
    }
    if (r.next_element()) r.fail_syntax("trailing characters");
    return out;
  }
  json::expect_object(r, struct_name);
  json::StructReader s(r, fields);
  while (std::optional<size_t> f = s.next()) out[*f] = json::read_f64(r);
  for (size_t i = 0; i < N; ++i) s.require(i);
  return out;
}

ClientMark read_mark(json::Reader& r) {
  static constexpr std::array<std::string_view, 2> kFields = {"name", "startTime"};
  std::optional<ClientMarkName> name;
  double start = 0;
  if (r.peek() == json::Kind::kArray) {
    r.begin_array();
    if (!r.next_element())
      r.fail_data(json::invalid_length(0, "struct ClientMarkJson with 2 elements"));
    name = read_mark_name(r);
    if (!r.next_element())
      r.fail_data(json::invalid_length(1, "struct ClientMarkJson with 2 elements"));
    start = json::read_f64(r);
    if (r.next_element()) r.fail_syntax("trailing characters");
    return ClientMark{*name, start};
  }
  json::expect_object(r, "struct ClientMarkJson");
  json::StructReader s(r, kFields);
  while (std::optional<size_t> f = s.next()) {
    if (*f == 0) {
      name = read_mark_name(r);
    } else {
      start = json::read_f64(r);
    }
  }
  s.require(0);
  s.require(1);
  return ClientMark{*name, start};
}

template <typename F>
auto read_text(const json::Value& v, F&& read) {
  const std::string text = json::to_string(v);
  json::Reader r(text);
  auto out = read(r);
  r.finish();
  return out;
}

}  // namespace

TypedClientEvent TypedClientEvent::try_from(sync_types::ClientEvent event) {
  const sync_types::ClientEvent e = std::move(event);
  if (e.event_type == "ClientReceivedTransition") {
    const auto n = read_text(e.event, [](json::Reader& r) {
      return read_numbers<2>(r, "struct ClientReceivedTransitionEvent",
                             {"transitionTransitTime", "messageLength"});
    });
    return TypedClientEvent{ClientReceivedTransition{{n[0], n[1]}}};
  }
  if (e.event_type == "NetworkRecoveryReconnect") {
    const auto n = read_text(e.event, [](json::Reader& r) {
      return read_numbers<1>(r, "struct NetworkRecoveryReconnectEvent", {"timeSavedMs"});
    });
    return TypedClientEvent{NetworkRecoveryReconnect{{n[0]}}};
  }
  if (e.event_type == "ClientConnect") {
    if (!e.event.is_array()) throw errors::Error("Client marks JSON is not an array");
    std::vector<ClientMark> marks;
    for (const json::Value& element : e.event.as_array()) {
      marks.push_back(read_text(element, [](json::Reader& r) { return read_mark(r); }));
    }
    return TypedClientEvent{ClientConnect{std::move(marks)}};
  }
  throw errors::Error("Unknown ClientEvent type");
}

std::string connect_reason_label(std::string_view reason) {
  std::string cut(text::utf8_prefix(reason, kMaxReasonBytes));
  static std::mutex mu;
  static std::set<std::string> seen;
  std::lock_guard lock(mu);
  if (seen.contains(cut)) return cut;
  if (seen.size() >= kMaxDistinctReasons) return "other";
  seen.insert(cut);
  return cut;
}

void log_connect(uint64_t p, std::string_view reason, uint32_t previous_connections) {
  quorva::metrics::log_counter_with_labels(
      *SYNC_CONNECT_TOTAL, 1, {MetricLabel("reason", connect_reason_label(reason)), partition(p)});
  observe(*SYNC_RECONNECT_PREV_CONNECTIONS, p, static_cast<double>(previous_connections));
}

StatusTimer connect_timer(uint64_t p) { return timer(*SYNC_CONNECT_SECONDS, p); }

StatusTimer handle_message_timer(uint64_t p, const sync_types::ClientMessage& message) {
  StatusTimer t(*SYNC_HANDLE_MESSAGE_SECONDS);
  t.add_label(MetricLabel("endpoint", endpoint(message)));
  t.add_label(partition(p));
  return t;
}

StatusTimer mutation_queue_timer(uint64_t p) { return timer(*SYNC_MUTATION_QUEUE_SECONDS, p); }
StatusTimer update_queries_timer(uint64_t p) { return timer(*SYNC_UPDATE_QUERIES_SECONDS, p); }
StatusTimer modify_query_to_transition_timer(uint64_t p) {
  return timer(*MODIFY_QUERY_TO_TRANSITION_SECONDS, p);
}

void log_query_failed(uint64_t p) { count(*SYNC_QUERY_FAILED_TOTAL, p); }
void log_query_set_size(uint64_t p, uint64_t size) {
  observe(*SYNC_QUERY_SET_TOTAL, p, static_cast<double>(size));
}
void log_transition_size(uint64_t p, uint64_t bytes) {
  observe(*SYNC_TRANSITION_MESSAGE_SIZE_BYTES, p, static_cast<double>(bytes));
}
void log_action_args_size(uint64_t p, uint64_t bytes) {
  observe(*SYNC_ACTION_ARGS_BYTES, p, static_cast<double>(bytes));
}
void log_mutation_args_size(uint64_t p, uint64_t bytes) {
  observe(*SYNC_MUTATION_ARGS_BYTES, p, static_cast<double>(bytes));
}
void log_query_modification_args_size(uint64_t p, uint64_t bytes) {
  observe(*SYNC_QUERY_MODIFICATION_ARGS_BYTES, p, static_cast<double>(bytes));
}
void log_empty_transition(uint64_t p) { count(*SYNC_EMPTY_TRANSITION_TOTAL, p); }
void log_query_result_dedup(uint64_t p, uint32_t deduplicated) {
  count(*SYNC_QUERY_RESULT_DEDUP_TOTAL, p, deduplicated);
}
void log_create_invalidation_futures(uint64_t p, uint64_t n) {
  count(*SYNC_INVALIDATION_FUTURES_CREATED_TOTAL, p, n);
}
void log_sync_worker_query_retry(uint64_t p) { count(*SYNC_WORKER_QUERY_RETRY_TOTAL, p); }
void log_sync_worker_update_queries_retry(uint64_t p) {
  count(*SYNC_WORKER_UPDATE_QUERIES_RETRY_TOTAL, p);
}

void log_query_invalidated(uint64_t p, std::optional<sync_types::Timestamp> write_ts,
                           sync_types::Timestamp rerun_ts) {
  if (!write_ts) {
    count(*SYNC_QUERY_INVALIDATION_LAG_UNKNOWN_TOTAL, p);
    return;
  }
  const auto lag = [](uint64_t d) {
    return static_cast<double>(d / 1000000000) + static_cast<double>(d % 1000000000) / 1e9;
  };
  const double value = rerun_ts.nanos() >= write_ts->nanos()
                           ? lag(rerun_ts.nanos() - write_ts->nanos())
                           : -lag(write_ts->nanos() - rerun_ts.nanos());
  observe(*SYNC_QUERY_INVALIDATION_LAG_SECONDS, p, value);
}

void log_process_client_message_delay(uint64_t p, runtime::Duration delay) {
  observe(*SYNC_PROCESS_CLIENT_MESSAGE_SECONDS, p, seconds(delay));
}
void log_linearizability_violation(uint64_t p, double secs) {
  observe(*SYNC_LINEARIZABILITY_DELAY_SECONDS, p, secs);
}

void log_client_transition(uint64_t p, double transit_ms, double message_length) {
  observe(*SYNC_TRANSITION_TRANSIT_TIME_SECONDS, p, transit_ms / 1000);
  observe(*SYNC_TRANSITION_MESSAGE_LENGTH_BYTES, p, message_length);
  if (message_length >= 100000.0) {
    observe(*SYNC_TRANSITION_BYTES_PER_SECOND, p, message_length / (transit_ms / 1000));
  }
}

void log_client_connect_timings(uint64_t p, std::vector<ClientMark> marks) {
  std::array<std::optional<double>, 3> starts;
  for (const ClientMark& m : marks) starts[static_cast<size_t>(m.name)] = m.start_time;
  const auto& constructed = starts[static_cast<size_t>(ClientMarkName::ClientConstructed)];
  const auto& opened = starts[static_cast<size_t>(ClientMarkName::WebSocketOpen)];
  const auto& first = starts[static_cast<size_t>(ClientMarkName::FirstMessageReceived)];
  if (constructed && opened && first) {
    observe(*SYNC_CLIENT_CONSTRUCT_TO_FIRST_MESSAGE_SECONDS, p, (*first - *constructed) / 1000);
    observe(*SYNC_CLIENT_CONSTRUCT_TO_WEBSOCKET_OPENED_SECONDS, p, (*opened - *constructed) / 1000);
  } else {
    count(*SYNC_CLIENT_METRICS_INCOMPLETE_TOTAL, p);
  }
}

void log_network_recovery_reconnect(uint64_t p, double time_saved_ms) {
  count(*SYNC_NETWORK_RECOVERY_RECONNECT_TOTAL, p);
  observe(*SYNC_NETWORK_RECOVERY_TIME_SAVED_SECONDS, p, time_saved_ms / 1000);
}

void log_subscription_reconnect_delay(std::string_view outcome) {
  quorva::metrics::log_counter_with_labels(*SYNC_SUBSCRIPTION_RECONNECT_DELAY_TOTAL, 1,
                                           {MetricLabel("outcome", outcome)});
}
void log_subscription_reconnect_wait(runtime::Duration wait) {
  quorva::metrics::log_distribution(*SYNC_SUBSCRIPTION_RECONNECT_WAIT_SECONDS, seconds(wait));
}
void log_subscription_reconnect_affected_query_set_size(uint64_t size) {
  quorva::metrics::log_distribution(*SYNC_SUBSCRIPTION_RECONNECT_AFFECTED_QUERY_SET_TOTAL,
                                    static_cast<double>(size));
}

}  // namespace quorva::sync::metrics
