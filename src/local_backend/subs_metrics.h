#pragma once
// The metrics of the sync WebSocket endpoint: traffic in both directions, message sizes and send
// delays, heartbeat pings and pongs, upgrade time, timeouts, resets, closes, server errors and
// the gauge of open sync sockets.
//
// Every labelled metric except the gauge is evicted after the registry's idle time-to-live; the
// gauge keeps a partition's series (at zero) after its last socket closed. `partition` is the
// session's partition id in decimal, or "unknown".
#include <cstdint>
#include <string>
#include <string_view>

#include "common/runtime/runtime.h"
#include "metrics/label.h"
#include "metrics/lazy.h"
#include "metrics/registry.h"

namespace quorva::local_backend::subs_metrics {

using quorva::metrics::Counter;
using quorva::metrics::CounterVec;
using quorva::metrics::GaugeVec;
using quorva::metrics::Histogram;
using quorva::metrics::HistogramVec;
using quorva::metrics::Lazy;

std::shared_ptr<Counter> make_backend_ping_total();
std::shared_ptr<Counter> make_backend_pong_total();
std::shared_ptr<Counter> make_backend_ws_in_total();
std::shared_ptr<CounterVec> make_backend_ws_out_total();
std::shared_ptr<CounterVec> make_backend_ws_closed_total();
std::shared_ptr<HistogramVec> make_ws_client_message_bytes();
std::shared_ptr<Histogram> make_backend_ping_pong_seconds();
std::shared_ptr<HistogramVec> make_backend_ws_upgrade_seconds();
std::shared_ptr<Counter> make_backend_client_timeout_total();
std::shared_ptr<HistogramVec> make_backend_ws_send_delay_seconds();
std::shared_ptr<CounterVec> make_backend_ws_server_error_total();
std::shared_ptr<GaugeVec> make_sync_protocol_websockets_total();
std::shared_ptr<Counter> make_websocket_connection_reset_total();
std::shared_ptr<CounterVec> make_backend_ws_connection_closed_error_not_reported_total();

inline constinit Lazy<Counter> BACKEND_PING_TOTAL{&make_backend_ping_total};
inline constinit Lazy<Counter> BACKEND_PONG_TOTAL{&make_backend_pong_total};
inline constinit Lazy<Counter> BACKEND_WS_IN_TOTAL{&make_backend_ws_in_total};
inline constinit Lazy<CounterVec> BACKEND_WS_OUT_TOTAL{&make_backend_ws_out_total};
inline constinit Lazy<CounterVec> BACKEND_WS_CLOSED_TOTAL{&make_backend_ws_closed_total};
inline constinit Lazy<HistogramVec> WS_CLIENT_MESSAGE_BYTES{&make_ws_client_message_bytes};
inline constinit Lazy<Histogram> BACKEND_PING_PONG_SECONDS{&make_backend_ping_pong_seconds};
inline constinit Lazy<HistogramVec> BACKEND_WS_UPGRADE_SECONDS{&make_backend_ws_upgrade_seconds};
inline constinit Lazy<Counter> BACKEND_CLIENT_TIMEOUT_TOTAL{&make_backend_client_timeout_total};
inline constinit Lazy<HistogramVec> BACKEND_WS_SEND_DELAY_SECONDS{
    &make_backend_ws_send_delay_seconds};
inline constinit Lazy<CounterVec> BACKEND_WS_SERVER_ERROR_TOTAL{
    &make_backend_ws_server_error_total};
inline constinit Lazy<GaugeVec> SYNC_PROTOCOL_WEBSOCKETS_TOTAL{
    &make_sync_protocol_websockets_total};
inline constinit Lazy<Counter> WEBSOCKET_CONNECTION_RESET_TOTAL{
    &make_websocket_connection_reset_total};
inline constinit Lazy<CounterVec> BACKEND_WS_CONNECTION_CLOSED_ERROR_NOT_REPORTED_TOTAL{
    &make_backend_ws_connection_closed_error_not_reported_total};

void log_websocket_closed(std::string partition);
// `endpoint`: the outgoing server message's kind ("Transition", "Ping", ...).
void log_websocket_message_out(std::string_view endpoint, runtime::Duration delay);
void log_websocket_server_error(quorva::metrics::MetricLabel type, std::string partition);
void log_websocket_client_timeout();
void log_sync_protocol_websockets_total(const std::string& partition, int8_t delta);
// `type`: the client message's kind ("Connect", "Mutation", ...).
void log_websocket_client_message_bytes(uint64_t bytes, std::string type);
void log_websocket_closed_error_not_reported(std::string partition);

}  // namespace quorva::local_backend::subs_metrics
