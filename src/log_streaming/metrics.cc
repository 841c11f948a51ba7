#include "log_streaming/metrics.h"

namespace quorva::log_streaming::metrics {

namespace m = quorva::metrics;
using m::Counter;
using m::CounterVec;
using m::Lazy;

namespace {

// Labelled counters go through `register_counter_vec`, which also registers them for idle-series
// eviction with the time-to-live of `ttl_from_env`.
#define QUORVA_LOG_COUNTER(var, name, help) \
  constinit Lazy<Counter> var{[] { return m::register_counter(name, help); }};
#define QUORVA_LOG_COUNTER_VEC(var, name, help, ...) \
  constinit Lazy<CounterVec> var{[] { return m::register_counter_vec(name, help, {__VA_ARGS__}); }};

QUORVA_LOG_COUNTER(LOG_EVENT_TOTAL, "log_event_total",
                   "Total number of log events sent through LogManager channel")
QUORVA_LOG_COUNTER(LOG_EVENT_DROPPED_OVERFLOW_ERROR_TOTAL, "log_event_dropped_overflow_error_total",
                   "Number of log events dropped due to an overflowing LogManager channel")
QUORVA_LOG_COUNTER(LOG_EVENT_DROPPED_DISCONNECTED_ERROR_TOTAL,
                   "log_event_dropped_disconnected_error_total",
                   "Number of log events dropped due to a disconnected LogManager channel")
QUORVA_LOG_COUNTER(LOG_MANAGER_LOGS_RECEIVED_TOTAL, "log_manager_logs_received_total",
                   "Number of logs received by log manager")
QUORVA_LOG_COUNTER_VEC(LOG_SINK_EGRESS_FAILURES_TOTAL, "log_sink_egress_failures_total",
                       "Number of log sink requests a customer endpoint refused or failed to answer",
                       "sink_type", "outcome", "phase")

QUORVA_LOG_COUNTER_VEC(DATADOG_SINK_LOGS_RECEIVED_TOTAL, "datadog_sink_logs_received_total",
                       "Number of received logs by the Datadog sink", "version")
QUORVA_LOG_COUNTER_VEC(DATADOG_SINK_LOGS_SENT_TOTAL, "datadog_sink_logs_sent_total",
                       "Number of logs sent out successfully by Datadog sink", "version")
QUORVA_LOG_COUNTER(DATADOG_SINK_NETWORK_EGRESS_BYTES_TOTAL,
                   "datadog_sink_network_egress_bytes_total", "Number of bytes sent by Datadog sink")
QUORVA_LOG_COUNTER_VEC(AXIOM_SINK_LOGS_RECEIVED_TOTAL, "axiom_sink_logs_received_total",
                       "Number of received logs by the Axiom sink", "version")
QUORVA_LOG_COUNTER_VEC(AXIOM_SINK_LOGS_SENT_TOTAL, "axiom_sink_logs_sent_total",
                       "Number of logs sent out successfully by Axiom sink", "version")
QUORVA_LOG_COUNTER(AXIOM_SINK_NETWORK_EGRESS_BYTES_TOTAL, "axiom_sink_network_egress_bytes_total",
                   "Number of bytes sent by Axiom sink")
QUORVA_LOG_COUNTER(WEBHOOK_SINK_LOGS_RECEIVED_TOTAL, "webhook_sink_logs_received_total",
                   "Number of received logs by the Webhook sink")
QUORVA_LOG_COUNTER(WEBHOOK_SINK_LOGS_SENT_TOTAL, "webhook_sink_logs_sent_total",
                   "Number of logs sent out successfully by Webhook sink")
QUORVA_LOG_COUNTER(WEBHOOK_SINK_NETWORK_EGRESS_BYTES_TOTAL,
                   "webhook_sink_network_egress_bytes_total", "Number of bytes sent by Webhook sink")
QUORVA_LOG_COUNTER(SENTRY_SINK_LOGS_RECEIVED_TOTAL, "sentry_sink_logs_received_total",
                   "Number of received logs by the Sentry sink")
QUORVA_LOG_COUNTER(SENTRY_SINK_LOGS_SENT_TOTAL, "sentry_sink_logs_sent_total",
                   "Number of logs sent out successfully by Sentry sink")
QUORVA_LOG_COUNTER(POSTHOG_LOGS_SINK_LOGS_RECEIVED_TOTAL, "posthog_logs_sink_logs_received_total",
                   "Number of received logs by the PostHog Logs sink")
QUORVA_LOG_COUNTER(POSTHOG_LOGS_SINK_LOGS_SENT_TOTAL, "posthog_logs_sink_logs_sent_total",
                   "Number of logs sent out successfully by PostHog Logs sink")
QUORVA_LOG_COUNTER(POSTHOG_LOGS_SINK_NETWORK_EGRESS_BYTES_TOTAL,
                   "posthog_logs_sink_network_egress_bytes_total",
                   "Number of bytes sent by PostHog Logs sink")
QUORVA_LOG_COUNTER(POSTHOG_ET_SINK_LOGS_RECEIVED_TOTAL, "posthog_et_sink_logs_received_total",
                   "Number of received logs by the PostHog Error Tracking sink")
QUORVA_LOG_COUNTER(POSTHOG_ET_SINK_LOGS_SENT_TOTAL, "posthog_et_sink_logs_sent_total",
                   "Number of logs sent out successfully by PostHog Error Tracking sink")
QUORVA_LOG_COUNTER(POSTHOG_ET_SINK_NETWORK_EGRESS_BYTES_TOTAL,
                   "posthog_et_sink_network_egress_bytes_total",
                   "Number of bytes sent by PostHog Error Tracking sink")

#undef QUORVA_LOG_COUNTER
#undef QUORVA_LOG_COUNTER_VEC

void with_version(const Lazy<CounterVec>& counter, uint64_t n, std::string_view version) {
  m::log_counter_with_labels(*counter, n, {m::MetricLabel("version", version)});
}

}  // namespace

Counter& log_event_total() { return *LOG_EVENT_TOTAL; }
Counter& log_event_dropped_overflow_error_total() { return *LOG_EVENT_DROPPED_OVERFLOW_ERROR_TOTAL; }

void log_event_dropped_disconnected_error(uint64_t n) {
  m::log_counter(*LOG_EVENT_DROPPED_DISCONNECTED_ERROR_TOTAL, n);
}
void log_manager_logs_received(uint64_t n) { m::log_counter(*LOG_MANAGER_LOGS_RECEIVED_TOTAL, n); }

void log_sink_egress_failure_in(std::string_view sink_type, std::string_view outcome,
                                std::string_view phase) {
  m::log_counter_with_labels(*LOG_SINK_EGRESS_FAILURES_TOTAL, 1,
                             {m::MetricLabel("sink_type", sink_type),
                              m::MetricLabel("outcome", outcome), m::MetricLabel("phase", phase)});
}
void log_sink_egress_failure(std::string_view sink_type, std::string_view outcome) {
  log_sink_egress_failure_in(sink_type, outcome, kPhaseRuntime);
}
void log_sink_verification_failure(std::string_view sink_type, std::string_view outcome) {
  log_sink_egress_failure_in(sink_type, outcome, kPhaseStartup);
}

void datadog_sink_logs_received(uint64_t n, std::string_view version) {
  with_version(DATADOG_SINK_LOGS_RECEIVED_TOTAL, n, version);
}
void datadog_sink_logs_sent(uint64_t n, std::string_view version) {
  with_version(DATADOG_SINK_LOGS_SENT_TOTAL, n, version);
}
void axiom_sink_logs_received(uint64_t n, std::string_view version) {
  with_version(AXIOM_SINK_LOGS_RECEIVED_TOTAL, n, version);
}
void axiom_sink_logs_sent(uint64_t n, std::string_view version) {
  with_version(AXIOM_SINK_LOGS_SENT_TOTAL, n, version);
}

void datadog_sink_network_egress_bytes(uint64_t n) {
  m::log_counter(*DATADOG_SINK_NETWORK_EGRESS_BYTES_TOTAL, n);
}
void axiom_sink_network_egress_bytes(uint64_t n) {
  m::log_counter(*AXIOM_SINK_NETWORK_EGRESS_BYTES_TOTAL, n);
}
void webhook_sink_network_egress_bytes(uint64_t n) {
  m::log_counter(*WEBHOOK_SINK_NETWORK_EGRESS_BYTES_TOTAL, n);
}
void posthog_logs_sink_network_egress_bytes(uint64_t n) {
  m::log_counter(*POSTHOG_LOGS_SINK_NETWORK_EGRESS_BYTES_TOTAL, n);
}
void posthog_et_sink_network_egress_bytes(uint64_t n) {
  m::log_counter(*POSTHOG_ET_SINK_NETWORK_EGRESS_BYTES_TOTAL, n);
}

void webhook_sink_logs_received(uint64_t n) { m::log_counter(*WEBHOOK_SINK_LOGS_RECEIVED_TOTAL, n); }
void webhook_sink_logs_sent(uint64_t n) { m::log_counter(*WEBHOOK_SINK_LOGS_SENT_TOTAL, n); }
void sentry_sink_logs_received(uint64_t n) { m::log_counter(*SENTRY_SINK_LOGS_RECEIVED_TOTAL, n); }
void sentry_sink_logs_sent(uint64_t n) { m::log_counter(*SENTRY_SINK_LOGS_SENT_TOTAL, n); }
void posthog_logs_sink_logs_received(uint64_t n) {
  m::log_counter(*POSTHOG_LOGS_SINK_LOGS_RECEIVED_TOTAL, n);
}
void posthog_logs_sink_logs_sent(uint64_t n) {
  m::log_counter(*POSTHOG_LOGS_SINK_LOGS_SENT_TOTAL, n);
}
void posthog_et_sink_logs_received(uint64_t n) {
  m::log_counter(*POSTHOG_ET_SINK_LOGS_RECEIVED_TOTAL, n);
}
void posthog_et_sink_logs_sent(uint64_t n) { m::log_counter(*POSTHOG_ET_SINK_LOGS_SENT_TOTAL, n); }

}  // namespace quorva::log_streaming::metrics
