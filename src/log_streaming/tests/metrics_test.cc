// The log streaming counters appear in the registry on first use only, with their help texts,
// and a bump of 0 registers a counter without changing it.
#include "log_streaming/metrics.h"

#include <gtest/gtest.h>

#include <functional>

namespace quorva::log_streaming::metrics {
namespace {
namespace metrics_test {

std::string gathered() { return quorva::metrics::QUORVA_METRICS_REGISTRY->gather_text(); }

TEST(LogStreamingMetricsTest, EachCounterRegistersOnItsFirstBump) {
  struct Case {
    std::string name;
    std::string help;
    std::function<void()> bump;
    // The sample line after a bump of 0 (or 1 for the failure counter).
    std::string sample;
  };
  const std::vector<Case> cases = {
      {"log_event_total", "Total number of log events sent through LogManager channel",
       [] { quorva::metrics::log_counter(log_event_total(), 0); }, "log_event_total 0"},
      {"log_event_dropped_overflow_error_total",
       "Number of log events dropped due to an overflowing LogManager channel",
       [] { quorva::metrics::log_counter(log_event_dropped_overflow_error_total(), 0); },
       "log_event_dropped_overflow_error_total 0"},
      {"log_event_dropped_disconnected_error_total",
       "Number of log events dropped due to a disconnected LogManager channel",
       [] { log_event_dropped_disconnected_error(0); },
       "log_event_dropped_disconnected_error_total 0"},
      {"log_manager_logs_received_total", "Number of logs received by log manager",
       [] { log_manager_logs_received(0); }, "log_manager_logs_received_total 0"},
      {"log_sink_egress_failures_total",
       "Number of log sink requests a customer endpoint refused or failed to answer",
       [] { log_sink_verification_failure("datadog", kOutcomeRejected); },
       R"(log_sink_egress_failures_total{outcome="rejected",phase="startup",sink_type="datadog"} 1)"},
      {"datadog_sink_logs_received_total", "Number of received logs by the Datadog sink",
       [] { datadog_sink_logs_received(0, "2"); },
       R"(datadog_sink_logs_received_total{version="2"} 0)"},
      {"datadog_sink_logs_sent_total", "Number of logs sent out successfully by Datadog sink",
       [] { datadog_sink_logs_sent(0, "2"); }, R"(datadog_sink_logs_sent_total{version="2"} 0)"},
      {"datadog_sink_network_egress_bytes_total", "Number of bytes sent by Datadog sink",
       [] { datadog_sink_network_egress_bytes(0); }, "datadog_sink_network_egress_bytes_total 0"},
      {"axiom_sink_logs_received_total", "Number of received logs by the Axiom sink",
       [] { axiom_sink_logs_received(0, "1"); }, R"(axiom_sink_logs_received_total{version="1"} 0)"},
      {"axiom_sink_logs_sent_total", "Number of logs sent out successfully by Axiom sink",
       [] { axiom_sink_logs_sent(0, "1"); }, R"(axiom_sink_logs_sent_total{version="1"} 0)"},
      {"axiom_sink_network_egress_bytes_total", "Number of bytes sent by Axiom sink",
       [] { axiom_sink_network_egress_bytes(0); }, "axiom_sink_network_egress_bytes_total 0"},
      {"webhook_sink_logs_received_total", "Number of received logs by the Webhook sink",
       [] { webhook_sink_logs_received(0); }, "webhook_sink_logs_received_total 0"},
      {"webhook_sink_logs_sent_total", "Number of logs sent out successfully by Webhook sink",
       [] { webhook_sink_logs_sent(0); }, "webhook_sink_logs_sent_total 0"},
      {"webhook_sink_network_egress_bytes_total", "Number of bytes sent by Webhook sink",
       [] { webhook_sink_network_egress_bytes(0); }, "webhook_sink_network_egress_bytes_total 0"},
      {"sentry_sink_logs_received_total", "Number of received logs by the Sentry sink",
       [] { sentry_sink_logs_received(0); }, "sentry_sink_logs_received_total 0"},
      {"sentry_sink_logs_sent_total", "Number of logs sent out successfully by Sentry sink",
       [] { sentry_sink_logs_sent(0); }, "sentry_sink_logs_sent_total 0"},
      {"posthog_logs_sink_logs_received_total", "Number of received logs by the PostHog Logs sink",
       [] { posthog_logs_sink_logs_received(0); }, "posthog_logs_sink_logs_received_total 0"},
      {"posthog_logs_sink_logs_sent_total",
       "Number of logs sent out successfully by PostHog Logs sink",
       [] { posthog_logs_sink_logs_sent(0); }, "posthog_logs_sink_logs_sent_total 0"},
      {"posthog_logs_sink_network_egress_bytes_total", "Number of bytes sent by PostHog Logs sink",
       [] { posthog_logs_sink_network_egress_bytes(0); },
       "posthog_logs_sink_network_egress_bytes_total 0"},
      {"posthog_et_sink_logs_received_total",
       "Number of received logs by the PostHog Error Tracking sink",
       [] { posthog_et_sink_logs_received(0); }, "posthog_et_sink_logs_received_total 0"},
      {"posthog_et_sink_logs_sent_total",
       "Number of logs sent out successfully by PostHog Error Tracking sink",
       [] { posthog_et_sink_logs_sent(0); }, "posthog_et_sink_logs_sent_total 0"},
      {"posthog_et_sink_network_egress_bytes_total",
       "Number of bytes sent by PostHog Error Tracking sink",
       [] { posthog_et_sink_network_egress_bytes(0); },
       "posthog_et_sink_network_egress_bytes_total 0"},
  };
  ASSERT_EQ(cases.size(), 22u);
  // Nothing has been bumped in this process yet.
  const std::string before = gathered();
  for (const Case& c : cases) {
    EXPECT_EQ(before.find(c.name), std::string::npos) << c.name;
  }
  for (const Case& c : cases) {
    c.bump();
    const std::string after = gathered();
    EXPECT_NE(after.find(c.help), std::string::npos) << c.name;
    // The prefix of the process registry stands before the name.
    EXPECT_NE(after.find("_" + c.sample + "\n"), std::string::npos) << c.name << "\n" << after;
  }
  // Phases keep separate series.
  log_sink_egress_failure("datadog", kOutcomeRejected);
  EXPECT_NE(
      gathered().find(
          R"(log_sink_egress_failures_total{outcome="rejected",phase="runtime",sink_type="datadog"} 1)"),
      std::string::npos);
}

}  // namespace metrics_test
}  // namespace
}  // namespace quorva::log_streaming::metrics
