#pragma once
// The query cache's metrics, in the process-wide registry.
#include <string_view>

#include "metrics/lazy.h"
#include "metrics/registry.h"
#include "metrics/timer.h"

namespace quorva::application::cache::metrics {

namespace qm = quorva::metrics;

extern constinit qm::Lazy<qm::Gauge> CACHE_SIZE_BYTES;
extern constinit qm::Lazy<qm::HistogramVec> CACHE_GET_SECONDS;
extern constinit qm::Lazy<qm::CounterVec> CACHE_PLAN_GO_TOTAL;
extern constinit qm::Lazy<qm::Counter> CACHE_PLAN_WAIT_TOTAL;
extern constinit qm::Lazy<qm::Counter> CACHE_PLAN_READY_TOTAL;
extern constinit qm::Lazy<qm::Counter> CACHE_PLAN_PEER_TIMEOUT_TOTAL;
extern constinit qm::Lazy<qm::CounterVec> CACHE_PERFORM_GO_TOTAL;
extern constinit qm::Lazy<qm::Counter> CACHE_PERFORM_PEER_TIMEOUT_TOTAL;
extern constinit qm::Lazy<qm::Counter> CACHE_PERFORM_SELF_TIMEOUT_TOTAL;
extern constinit qm::Lazy<qm::Counter> CACHE_TS_TOO_OLD_TOTAL;
extern constinit qm::Lazy<qm::Counter> CACHE_VALIDATE_REFRESH_FAILED_TOTAL;
extern constinit qm::Lazy<qm::Counter> CACHE_VALIDATE_SYSTEM_TIME_TOO_OLD_TOTAL;
extern constinit qm::Lazy<qm::Counter> CACHE_VALIDATE_SYSTEM_TIME_IN_THE_FUTURE_TOTAL;
extern constinit qm::Lazy<qm::Counter> CACHE_DROP_CACHE_RESULT_TOO_OLD_TOTAL;
extern constinit qm::Lazy<qm::Counter> QUERY_CACHE_EVICTED_TOTAL;
extern constinit qm::Lazy<qm::Gauge> QUERY_CACHE_EVICTED_AGE_SECONDS;
extern constinit qm::Lazy<qm::CounterVec> QUERY_CACHE_VISIBILITY_REJECTED_TOTAL;
extern constinit qm::Lazy<qm::Histogram> CACHE_SUCCESS_ATTEMPTS_TOTAL;
extern constinit qm::Lazy<qm::CounterVec> QUERY_BANDWIDTH_BYTES;

void log_plan_go(std::string_view reason);
void log_perform_go(bool success);

}  // namespace quorva::application::cache::metrics
