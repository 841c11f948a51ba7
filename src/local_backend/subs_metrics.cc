#include "local_backend/subs_metrics.h"

#include <chrono>

#include "metrics/reporting.h"

namespace quorva::local_backend::subs_metrics {
namespace {

using quorva::metrics::MetricLabel;

MetricLabel partition_label(std::string partition) {
  return MetricLabel("partition_id", std::move(partition));
}

}  // namespace

std::shared_ptr<Counter> make_backend_ping_total() {
  return quorva::metrics::register_counter("backend_ping_total", "Number of websocket pings sent");
}
std::shared_ptr<Counter> make_backend_pong_total() {
  return quorva::metrics::register_counter("backend_pong_total",
                                           "Number of websocket pongs received");
}
std::shared_ptr<Counter> make_backend_ws_in_total() {
  return quorva::metrics::register_counter("backend_ws_in_total",
                                           "Count of received websocket messages");
}
std::shared_ptr<CounterVec> make_backend_ws_out_total() {
  return quorva::metrics::register_counter_vec(
      "backend_ws_out_total", "Count of outgoing websocket messages", {"endpoint"});
}
std::shared_ptr<CounterVec> make_backend_ws_closed_total() {
  return quorva::metrics::register_counter_vec(
      "backend_ws_closed_total", "Number of times the websocket was closed", {"partition_id"});
}
std::shared_ptr<HistogramVec> make_ws_client_message_bytes() {
  return quorva::metrics::register_histogram_vec(
      "ws_client_message_bytes", "Size of client message received by the sync socket", {"type"});
}
std::shared_ptr<Histogram> make_backend_ping_pong_seconds() {
  return quorva::metrics::register_histogram(
      "backend_ping_pong_seconds",
      "When websocket Pong received, duration since latest Ping was sent");
}
std::shared_ptr<HistogramVec> make_backend_ws_upgrade_seconds() {
  return quorva::metrics::register_histogram_vec(
      "backend_ws_upgrade_seconds", "Time taken to upgrade the Websocket connection", {"status"});
}
std::shared_ptr<Counter> make_backend_client_timeout_total() {
  return quorva::metrics::register_counter("backend_client_timeout_total",
                                           "Number of websocket ping/pong timeouts");
}
std::shared_ptr<HistogramVec> make_backend_ws_send_delay_seconds() {
  return quorva::metrics::register_histogram_vec(
      "backend_ws_send_delay_seconds",
      "Delay between generating a message in the sync worker and sending it over the web socket.",
      {"endpoint"});
}
std::shared_ptr<CounterVec> make_backend_ws_server_error_total() {
  return quorva::metrics::register_counter_vec("backend_ws_server_error_total",
                                               "Count of websocket server errors",
                                               {"type", "partition_id"});
}
std::shared_ptr<GaugeVec> make_sync_protocol_websockets_total() {
  return quorva::metrics::register_gauge_vec("sync_protocol_websockets_total",
                                             "Number of WebSocket connected to a backend",
                                             {"partition_id"}, /*evictable=*/false);
}
std::shared_ptr<Counter> make_websocket_connection_reset_total() {
  return quorva::metrics::register_counter("websocket_connection_reset_total",
                                           "Number of websocket connection resets");
}
std::shared_ptr<CounterVec> make_backend_ws_connection_closed_error_not_reported_total() {
  return quorva::metrics::register_counter_vec(
      "backend_ws_connection_closed_error_not_reported_total",
      "Count of connection closed errors not reported", {"partition_id"});
}

void log_websocket_closed(std::string partition) {
  quorva::metrics::log_counter_with_labels(*BACKEND_WS_CLOSED_TOTAL, 1,
                                           {partition_label(std::move(partition))});
}

void log_websocket_message_out(std::string_view endpoint, runtime::Duration delay) {
  const MetricLabel label("endpoint", endpoint);
  const double seconds = std::chrono::duration<double>(delay).count();
  quorva::metrics::log_distribution_with_labels(*BACKEND_WS_SEND_DELAY_SECONDS, seconds, {label});
  quorva::metrics::log_counter_with_labels(*BACKEND_WS_OUT_TOTAL, 1, {label});
}

void log_websocket_server_error(MetricLabel type, std::string partition) {
  quorva::metrics::log_counter_with_labels(
      *BACKEND_WS_SERVER_ERROR_TOTAL, 1, {std::move(type), partition_label(std::move(partition))});
}

void log_websocket_client_timeout() {
  quorva::metrics::log_counter(*BACKEND_CLIENT_TIMEOUT_TOTAL, 1);
}

void log_sync_protocol_websockets_total(const std::string& partition, int8_t delta) {
  quorva::metrics::add_to_gauge_with_labels(
      *SYNC_PROTOCOL_WEBSOCKETS_TOTAL, static_cast<double>(delta), {partition_label(partition)});
}

void log_websocket_client_message_bytes(uint64_t bytes, std::string type) {
  quorva::metrics::log_distribution_with_labels(
      *WS_CLIENT_MESSAGE_BYTES, static_cast<double>(bytes), {MetricLabel("type", std::move(type))});
}

void log_websocket_closed_error_not_reported(std::string partition) {
  quorva::metrics::log_counter_with_labels(*BACKEND_WS_CONNECTION_CLOSED_ERROR_NOT_REPORTED_TOTAL,
                                           1, {partition_label(std::move(partition))});
}

}  // namespace quorva::local_backend::subs_metrics
