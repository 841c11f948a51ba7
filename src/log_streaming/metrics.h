#pragma once
// The counters of log streaming: events into the log manager and lost on the way in, each sink
// kind's received, delivered and sent bytes, and the delivery attempts an endpoint refused or did
// not answer. Each counter registers in the process registry on its first bump, exactly once;
// the labelled ones also register for idle-series eviction.
#include <cstdint>
#include <string_view>

#include "metrics/reporting.h"

namespace quorva::log_streaming::metrics {

// Bumped directly by the client (`log_counter`), which has no operation of their own.
quorva::metrics::Counter& log_event_total();
quorva::metrics::Counter& log_event_dropped_overflow_error_total();

void log_event_dropped_disconnected_error(uint64_t n);
void log_manager_logs_received(uint64_t n);

// Outcome texts of the failure counter.
inline constexpr std::string_view kOutcomeRejected = "rejected";
inline constexpr std::string_view kOutcomeTransient = "transient";
// Phase texts of the failure counter.
inline constexpr std::string_view kPhaseStartup = "startup";
inline constexpr std::string_view kPhaseRuntime = "runtime";

// Adds 1 to "log_sink_egress_failures_total" under the three labels.
void log_sink_egress_failure_in(std::string_view sink_type, std::string_view outcome,
                                std::string_view phase);
// Phase "runtime".
void log_sink_egress_failure(std::string_view sink_type, std::string_view outcome);
// Phase "startup".
void log_sink_verification_failure(std::string_view sink_type, std::string_view outcome);

// `version` is an event format version's text, "1" or "2".
void datadog_sink_logs_received(uint64_t n, std::string_view version);
void datadog_sink_logs_sent(uint64_t n, std::string_view version);
void axiom_sink_logs_received(uint64_t n, std::string_view version);
void axiom_sink_logs_sent(uint64_t n, std::string_view version);

void datadog_sink_network_egress_bytes(uint64_t n);
void axiom_sink_network_egress_bytes(uint64_t n);
void webhook_sink_network_egress_bytes(uint64_t n);
void posthog_logs_sink_network_egress_bytes(uint64_t n);
void posthog_et_sink_network_egress_bytes(uint64_t n);

void webhook_sink_logs_received(uint64_t n);
void webhook_sink_logs_sent(uint64_t n);
void sentry_sink_logs_received(uint64_t n);
void sentry_sink_logs_sent(uint64_t n);
void posthog_logs_sink_logs_received(uint64_t n);
void posthog_logs_sink_logs_sent(uint64_t n);
void posthog_et_sink_logs_received(uint64_t n);
void posthog_et_sink_logs_sent(uint64_t n);

}  // namespace quorva::log_streaming::metrics
