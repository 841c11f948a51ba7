#pragma once
// The metrics every async cache reports, all carrying the cache's name in the label `label`, and
// the operations that record them. Each metric is created and registered on first use.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "metrics/lazy.h"
#include "metrics/registry.h"
#include "metrics/timer.h"

namespace quorva::async_lru {

using ::quorva::metrics::CounterVec;
using ::quorva::metrics::GaugeVec;
using ::quorva::metrics::HistogramVec;
using ::quorva::metrics::Lazy;

inline constexpr std::string_view kLabelKey = "label";

// Sum of the recorded sizes of the entries, in the cache's size units.
extern const Lazy<GaugeVec> ASYNC_LRU_SIZE_TOTAL;
// Number of entries.
extern const Lazy<GaugeVec> ASYNC_LRU_NUM_ENTRIES_TOTAL;
// Every get, by "status" ("success", "error", "canceled").
extern const Lazy<HistogramVec> ASYNC_LRU_GET_SECONDS;
// Every get that kicked off a computation, by "status" ("success", "error").
extern const Lazy<HistogramVec> ASYNC_LRU_COMPUTE_SECONDS;
extern const Lazy<CounterVec> ASYNC_LRU_EVICTED_TOTAL;
// Age of the entry evicted last.
extern const Lazy<GaugeVec> ASYNC_LRU_EVICTED_AGE_SECONDS;
extern const Lazy<CounterVec> ASYNC_LRU_CACHE_HIT_TOTAL;
extern const Lazy<CounterVec> ASYNC_LRU_CACHE_MISS_TOTAL;
extern const Lazy<CounterVec> ASYNC_LRU_CACHE_WAITING_TOTAL;

// Started at the beginning of every get; records "canceled" when dropped unfinished.
::quorva::metrics::CancelableTimer async_lru_get_timer(std::string_view label);
// Started by a get that kicked off a computation; records "error" when dropped unfinished.
::quorva::metrics::StatusTimer async_lru_compute_timer(std::string_view label);

void log_async_lru_cache_hit(std::string_view label);
void log_async_lru_cache_miss(std::string_view label);
void log_async_lru_cache_waiting(std::string_view label);
// One eviction of an entry inserted `age` ago.
void async_lru_log_eviction(std::string_view label, std::chrono::nanoseconds age);
// The cache's entry count and total size, after a computation finished.
void log_async_lru_size(std::string_view label, uint64_t num_entries, uint64_t total_size);

}  // namespace quorva::async_lru
