#pragma once
// The metrics of the sync worker, one small recording function per measured event, and the typed
// form of the events clients report about themselves.
//
// Every labelled metric carries `partition_id` (the session's partition id in decimal) and is
// evicted after the registry's idle time-to-live; the two histograms of reconnect pacing have no
// labels. The `reason` label of `sync_connect_total` is client text: it is cut to 64 bytes, and
// once 64 distinct reasons have been seen in the process every new one counts as "other", so
// that clients cannot mint series without bound.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/runtime/runtime.h"
#include "metrics/reporting.h"
#include "metrics/timer.h"
#include "sync_types/client_messages.h"
#include "sync_types/timestamp.h"

namespace quorva::sync::metrics {

using quorva::metrics::Counter;
using quorva::metrics::CounterVec;
using quorva::metrics::Histogram;
using quorva::metrics::HistogramVec;
using quorva::metrics::Lazy;

#define QUORVA_SYNC_COUNTER(STATIC, NAME, HELP, ...) \
  inline constinit Lazy<CounterVec> STATIC{          \
      [] { return quorva::metrics::register_counter_vec(NAME, HELP, {__VA_ARGS__}); }};
#define QUORVA_SYNC_HISTOGRAM(STATIC, NAME, HELP, ...) \
  inline constinit Lazy<HistogramVec> STATIC{          \
      [] { return quorva::metrics::register_histogram_vec(NAME, HELP, {__VA_ARGS__}); }};

QUORVA_SYNC_COUNTER(SYNC_CONNECT_TOTAL, "sync_connect_total", "Number of new WS connections",
                    "partition_id", "reason")
QUORVA_SYNC_HISTOGRAM(SYNC_CONNECT_SECONDS, "sync_connect_seconds",
                      "Time between SyncWorker creation and receiving Connect message", "status",
                      "partition_id")
QUORVA_SYNC_HISTOGRAM(SYNC_QUERY_SET_TOTAL, "sync_query_set_total", "Size of query set",
                      "partition_id")
QUORVA_SYNC_HISTOGRAM(SYNC_ACTION_ARGS_BYTES, "sync_action_args_bytes",
                      "Size of action args in ClientMessages", "partition_id")
QUORVA_SYNC_COUNTER(SYNC_QUERY_FAILED_TOTAL, "sync_query_failed_total", "Number of query failures",
                    "partition_id")
QUORVA_SYNC_HISTOGRAM(SYNC_MUTATION_ARGS_BYTES, "sync_mutation_args_bytes",
                      "Size of mutation args in ClientMessages", "partition_id")
QUORVA_SYNC_COUNTER(SYNC_EMPTY_TRANSITION_TOTAL, "sync_empty_transition_total",
                    "Number of empty transitions", "partition_id")
QUORVA_SYNC_HISTOGRAM(SYNC_HANDLE_MESSAGE_SECONDS, "sync_handle_message_seconds",
                      "Time to handle a websocket message", "status", "partition_id", "endpoint")
QUORVA_SYNC_HISTOGRAM(
    SYNC_MUTATION_QUEUE_SECONDS, "sync_mutation_queue_seconds",
    "Time between a mutation entering and exiting the single threaded sync worker queue", "status",
    "partition_id")
QUORVA_SYNC_HISTOGRAM(SYNC_UPDATE_QUERIES_SECONDS, "sync_update_queries_seconds",
                      "Time to update queries", "status", "partition_id")
QUORVA_SYNC_COUNTER(SYNC_QUERY_RESULT_DEDUP_TOTAL, "sync_query_result_dedup_total",
                    "Number of deduplicated query results", "partition_id")
QUORVA_SYNC_COUNTER(SYNC_WORKER_QUERY_RETRY_TOTAL, "sync_worker_query_retry_total",
                    "Number of times the sync worker retried a query execution", "partition_id")
QUORVA_SYNC_HISTOGRAM(SYNC_RECONNECT_PREV_CONNECTIONS, "sync_reconnect_prev_connections",
                      "How many previous connections happened on a given reconnect", "partition_id")
QUORVA_SYNC_HISTOGRAM(
    SYNC_TRANSITION_BYTES_PER_SECOND, "sync_transition_bytes_per_second",
    "Length of transition message over server-to-client transit time, from client", "partition_id")
QUORVA_SYNC_HISTOGRAM(MODIFY_QUERY_TO_TRANSITION_SECONDS, "modify_query_to_transition_seconds",
                      "Time between getting a ModifyQuerySet message and sending the Transition",
                      "status", "partition_id")
QUORVA_SYNC_HISTOGRAM(SYNC_LINEARIZABILITY_DELAY_SECONDS, "sync_linearizability_delay_seconds",
                      "How far behind the current backend is behind what the client has observed",
                      "partition_id")
QUORVA_SYNC_HISTOGRAM(SYNC_QUERY_MODIFICATION_ARGS_BYTES, "sync_query_modification_args_bytes",
                      "Size of query modification args in ClientMessages", "partition_id")
QUORVA_SYNC_HISTOGRAM(SYNC_TRANSITION_MESSAGE_SIZE_BYTES, "sync_transition_message_size_bytes",
                      "Heap size of Transition messages sent to clients", "partition_id")
QUORVA_SYNC_HISTOGRAM(
    SYNC_PROCESS_CLIENT_MESSAGE_SECONDS, "sync_process_client_message_seconds",
    "Delay between receiving a client message over the web socket and processing it",
    "partition_id")
QUORVA_SYNC_HISTOGRAM(SYNC_QUERY_INVALIDATION_LAG_SECONDS, "sync_query_invalidation_lag_seconds",
                      "Time between an invalidating write and a query being rerun", "partition_id")
QUORVA_SYNC_COUNTER(SYNC_CLIENT_METRICS_INCOMPLETE_TOTAL, "sync_client_metrics_incomplete_total",
                    "Number of incomplete metric reports from the client", "partition_id")
QUORVA_SYNC_HISTOGRAM(SYNC_TRANSITION_MESSAGE_LENGTH_BYTES, "sync_transition_message_length_bytes",
                      "Length of transition message from client", "partition_id")
QUORVA_SYNC_HISTOGRAM(
    SYNC_TRANSITION_TRANSIT_TIME_SECONDS, "sync_transition_transit_time_seconds",
    "Time for transition to transit from client (corrected by an estimated clock skew)",
    "partition_id")
QUORVA_SYNC_COUNTER(SYNC_NETWORK_RECOVERY_RECONNECT_TOTAL, "sync_network_recovery_reconnect_total",
                    "Count of immediate reconnects triggered by browser network recovery",
                    "partition_id")
QUORVA_SYNC_COUNTER(SYNC_WORKER_UPDATE_QUERIES_RETRY_TOTAL,
                    "sync_worker_update_queries_retry_total",
                    "Number of times the sync worker picked a new timestamp and re-ran all queries",
                    "partition_id")
QUORVA_SYNC_COUNTER(SYNC_INVALIDATION_FUTURES_CREATED_TOTAL,
                    "sync_invalidation_futures_created_total",
                    "Count of invalidation futures created in SyncState after updating queries",
                    "partition_id")
QUORVA_SYNC_COUNTER(SYNC_SUBSCRIPTION_RECONNECT_DELAY_TOTAL,
                    "sync_subscription_reconnect_delay_total",
                    "Delayed subscription reconnect outcomes", "outcome")
QUORVA_SYNC_HISTOGRAM(
    SYNC_NETWORK_RECOVERY_TIME_SAVED_SECONDS, "sync_network_recovery_time_saved_seconds",
    "Time saved by reconnecting immediately on network recovery instead of waiting for backoff",
    "partition_id")
inline constinit Lazy<Histogram> SYNC_SUBSCRIPTION_RECONNECT_WAIT_SECONDS{[] {
  return quorva::metrics::register_histogram(
      "sync_subscription_reconnect_wait_seconds",
      "Time a browser connection remains open before reconnecting after a subscription failure");
}};
QUORVA_SYNC_COUNTER(SYNC_QUERY_INVALIDATION_LAG_UNKNOWN_TOTAL,
                    "sync_query_invalidation_lag_unknown_total",
                    "Count of query subscriptions invalidated where the correspoding invalidating "
                    "write timestamp was unknown",
                    "partition_id")
QUORVA_SYNC_HISTOGRAM(SYNC_CLIENT_CONSTRUCT_TO_FIRST_MESSAGE_SECONDS,
                      "sync_client_construct_to_first_message_seconds",
                      "Time from client construction to first message", "partition_id")
QUORVA_SYNC_HISTOGRAM(SYNC_CLIENT_CONSTRUCT_TO_WEBSOCKET_OPENED_SECONDS,
                      "sync_client_construct_to_websocket_opened_seconds",
                      "Time from client construction to websocket open", "partition_id")
inline constinit Lazy<Histogram> SYNC_SUBSCRIPTION_RECONNECT_AFFECTED_QUERY_SET_TOTAL{[] {
  return quorva::metrics::register_histogram(
      "sync_subscription_reconnect_affected_query_set_total",
      "Size of query sets affected by recoverable subscription stream failures");
}};

#undef QUORVA_SYNC_COUNTER
#undef QUORVA_SYNC_HISTOGRAM

// ---- client-reported events

enum class ClientMarkName { ClientConstructed, WebSocketOpen, FirstMessageReceived };
struct ClientMark {
  ClientMarkName name;
  double start_time = 0;  // milliseconds on the client's clock
};
struct ClientReceivedTransitionEvent {
  double transition_transit_time = 0;  // milliseconds
  double message_length = 0;           // bytes
};
struct NetworkRecoveryReconnectEvent {
  double time_saved_ms = 0;
};

struct TypedClientEvent {
  struct ClientConnect {
    std::vector<ClientMark> marks;
  };
  struct ClientReceivedTransition {
    ClientReceivedTransitionEvent event;
  };
  struct NetworkRecoveryReconnect {
    NetworkRecoveryReconnectEvent event;
  };
  std::variant<ClientConnect, ClientReceivedTransition, NetworkRecoveryReconnect> kind;

  // Errors without metadata: "Unknown ClientEvent type", "Client marks JSON is not an array",
  // or the JSON reader's failure for the body.
  static TypedClientEvent try_from(sync_types::ClientEvent event);
};

// ---- recording

// The `reason` label value for a client's close reason (see the file comment).
std::string connect_reason_label(std::string_view reason);

void log_connect(uint64_t partition_id, std::string_view reason, uint32_t previous_connections);
quorva::metrics::StatusTimer connect_timer(uint64_t partition_id);
quorva::metrics::StatusTimer handle_message_timer(uint64_t partition_id,
                                                  const sync_types::ClientMessage& message);
quorva::metrics::StatusTimer mutation_queue_timer(uint64_t partition_id);
quorva::metrics::StatusTimer update_queries_timer(uint64_t partition_id);
quorva::metrics::StatusTimer modify_query_to_transition_timer(uint64_t partition_id);
void log_query_failed(uint64_t partition_id);
void log_query_set_size(uint64_t partition_id, uint64_t size);
void log_transition_size(uint64_t partition_id, uint64_t bytes);
void log_action_args_size(uint64_t partition_id, uint64_t bytes);
void log_mutation_args_size(uint64_t partition_id, uint64_t bytes);
void log_query_modification_args_size(uint64_t partition_id, uint64_t bytes);
void log_empty_transition(uint64_t partition_id);
void log_query_result_dedup(uint64_t partition_id, uint32_t deduplicated);
void log_create_invalidation_futures(uint64_t partition_id, uint64_t count);
void log_sync_worker_query_retry(uint64_t partition_id);
void log_sync_worker_update_queries_retry(uint64_t partition_id);
void log_query_invalidated(uint64_t partition_id, std::optional<sync_types::Timestamp> write_ts,
                           sync_types::Timestamp rerun_ts);
void log_process_client_message_delay(uint64_t partition_id, runtime::Duration delay);
void log_linearizability_violation(uint64_t partition_id, double seconds);
void log_client_transition(uint64_t partition_id, double transit_ms, double message_length);
void log_client_connect_timings(uint64_t partition_id, std::vector<ClientMark> marks);
void log_network_recovery_reconnect(uint64_t partition_id, double time_saved_ms);
// `outcome`: "admitted", "client_activity", "browser_closed" or "ping_failed".
void log_subscription_reconnect_delay(std::string_view outcome);
void log_subscription_reconnect_wait(runtime::Duration wait);
void log_subscription_reconnect_affected_query_set_size(uint64_t size);

}  // namespace quorva::sync::metrics
