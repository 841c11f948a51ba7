#include "application/cache/metrics.h"

#include "metrics/reporting.h"

namespace quorva::application::cache::metrics {

constinit qm::Lazy<qm::Gauge> CACHE_SIZE_BYTES{
    [] { return qm::register_gauge("cache_size_bytes", "Size of the cache in bytes"); }};
constinit qm::Lazy<qm::HistogramVec> CACHE_GET_SECONDS{[] {
  return qm::register_histogram_vec("cache_get_seconds", "Time taken for a UDF cache read",
                                    {"status", "cache_status", "is_paginated"});
}};
constinit qm::Lazy<qm::CounterVec> CACHE_PLAN_GO_TOTAL{[] {
  return qm::register_counter_vec("cache_plan_go_total",
                                  "Number of times an execution plans to compute the cache result",
                                  {"reason"});
}};
constinit qm::Lazy<qm::Counter> CACHE_PLAN_WAIT_TOTAL{[] {
  return qm::register_counter("cache_plan_wait_total",
                              "Number of times an execution plans to wait for a cache result");
}};
constinit qm::Lazy<qm::Counter> CACHE_PLAN_READY_TOTAL{[] {
  return qm::register_counter("cache_plan_ready_total",
                              "Number of times a cache entry was already ready");
}};
constinit qm::Lazy<qm::Counter> CACHE_PLAN_PEER_TIMEOUT_TOTAL{[] {
  return qm::register_counter(
      "cache_plan_peer_timeout_total",
      "Number of times a peer was found to have timed out when computing a cache result");
}};
constinit qm::Lazy<qm::CounterVec> CACHE_PERFORM_GO_TOTAL{[] {
  return qm::register_counter_vec("cache_perform_go_total",
                                  "Number of times an execution begins computing a cache result",
                                  {"status"});
}};
constinit qm::Lazy<qm::Counter> CACHE_PERFORM_PEER_TIMEOUT_TOTAL{[] {
  return qm::register_counter(
      "cache_perform_peer_timeout_total",
      "Number of times a waiting execution determined that a peer timed out");
}};
constinit qm::Lazy<qm::Counter> CACHE_PERFORM_SELF_TIMEOUT_TOTAL{[] {
  return qm::register_counter(
      "cache_perform_self_timeout_total",
      "Number of times an execution determined its own cache computation timed out");
}};
constinit qm::Lazy<qm::Counter> CACHE_TS_TOO_OLD_TOTAL{[] {
  return qm::register_counter(
      "cache_ts_too_old_total",
      "Number of times a cache entry disregarded as it is too new for the requested timestamp");
}};
constinit qm::Lazy<qm::Counter> CACHE_VALIDATE_REFRESH_FAILED_TOTAL{[] {
  return qm::register_counter(
      "cache_validate_refresh_failed_total",
      "Number of times a cache entry couldn't be refreshed during validation");
}};
constinit qm::Lazy<qm::Counter> CACHE_VALIDATE_SYSTEM_TIME_TOO_OLD_TOTAL{[] {
  return qm::register_counter("cache_validate_system_time_too_old_total",
                              "Number of times a cache entry's system time was too old");
}};
constinit qm::Lazy<qm::Counter> CACHE_VALIDATE_SYSTEM_TIME_IN_THE_FUTURE_TOTAL{[] {
  return qm::register_counter("cache_validate_system_time_in_the_future_total",
                              "Number of times a cache entry's system time was in the future");
}};
constinit qm::Lazy<qm::Counter> CACHE_DROP_CACHE_RESULT_TOO_OLD_TOTAL{[] {
  return qm::register_counter(
      "cache_drop_cache_result_too_old_total",
      "Number of times a cache result is dropped as it is older than the existing entry");
}};
constinit qm::Lazy<qm::Counter> QUERY_CACHE_EVICTED_TOTAL{[] {
  return qm::register_counter("query_cache_evicted_total", "The total number of records evicted");
}};
constinit qm::Lazy<qm::Gauge> QUERY_CACHE_EVICTED_AGE_SECONDS{[] {
  return qm::register_gauge("query_cache_evicted_age_seconds", "The age of the last evicted entry");
}};
constinit qm::Lazy<qm::CounterVec> QUERY_CACHE_VISIBILITY_REJECTED_TOTAL{[] {
  return qm::register_counter_vec(
      "query_cache_visibility_rejected_total",
      "Number of cache hits refused because the caller may not run the function", {"identity"});
}};
constinit qm::Lazy<qm::Histogram> CACHE_SUCCESS_ATTEMPTS_TOTAL{[] {
  return qm::register_histogram("cache_success_attempts_total",
                                "Number of attempts needed on a successful cache fetch");
}};
constinit qm::Lazy<qm::CounterVec> QUERY_BANDWIDTH_BYTES{[] {
  return qm::register_counter_vec("query_bandwidth_bytes", "Database bandwidth used for queries",
                                  {"is_paginated"});
}};

void log_plan_go(std::string_view reason) {
  qm::log_counter_with_labels(*CACHE_PLAN_GO_TOTAL, 1, {{"reason", reason}});
}

void log_perform_go(bool success) {
  qm::log_counter_with_labels(*CACHE_PERFORM_GO_TOTAL, 1,
                              {{"status", success ? "success" : "error"}});
}

}  // namespace quorva::application::cache::metrics
