#pragma once
// The error counters, in the process-wide metrics registry. Each is created and registered on first
// use; the error reporter feeds them (through `ErrorMetadata::custom_metric` and
// `ErrorMetadata::log_sampled_client_error`) for every error that carries metadata, before it
// decides whether to report, so they count every occurrence, sampled out or not.
#include "metrics/lazy.h"
#include "metrics/registry.h"
#include "metrics/reporting.h"

namespace quorva::errors::metrics {

using ::quorva::metrics::Counter;
using ::quorva::metrics::CounterVec;
using ::quorva::metrics::Lazy;

// OCC.
inline constinit Lazy<Counter> COMMIT_RACE_TOTAL{[] {
  return ::quorva::metrics::register_counter("commit_race_total",
                                             "Total count of commit race errors");
}};
// Forbidden.
inline constinit Lazy<Counter> FORBIDDEN_ERROR_TOTAL{[] {
  return ::quorva::metrics::register_counter("forbidden_error_total", "Count of forbidden errors");
}};
// Unauthenticated and AuthUpdateFailed.
inline constinit Lazy<Counter> SYNC_AUTH_ERROR_TOTAL{[] {
  return ::quorva::metrics::register_counter("sync_auth_error_total", "Count of sync auth errors");
}};
// BadRequest.
inline constinit Lazy<Counter> BAD_REQUEST_ERROR_TOTAL{[] {
  return ::quorva::metrics::register_counter("bad_request_error_total",
                                             "Count of bad request errors");
}};
// RateLimited.
inline constinit Lazy<Counter> RATE_LIMITED_ERROR_TOTAL{[] {
  return ::quorva::metrics::register_counter("rate_limited_error_total",
                                             "Count of rate limited errors");
}};
// Forbidden errors whose reports are sampled, by "family"; registered for idle-series eviction.
inline constinit Lazy<CounterVec> SAMPLED_CLIENT_ERROR_TOTAL{[] {
  return ::quorva::metrics::register_counter_vec(
      "sampled_client_error_total",
      "Count of client-fault errors that are sampled before reaching Sentry, counted at full rate",
      {"family"});
}};
// ClientDisconnect.
inline constinit Lazy<Counter> CLIENT_DISCONNECT_ERROR_TOTAL{[] {
  return ::quorva::metrics::register_counter("client_disconnect_error_total",
                                             "Count of client disconnect errors");
}};

}  // namespace quorva::errors::metrics
