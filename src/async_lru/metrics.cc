#include "async_lru/metrics.h"

#include "metrics/reporting.h"

namespace quorva::async_lru {

namespace m = ::quorva::metrics;

constinit const Lazy<GaugeVec> ASYNC_LRU_SIZE_TOTAL{[] {
  return m::register_gauge_vec("async_lru_size_total", "Number of entries in an async LRU",
                               {std::string(kLabelKey)});
}};
constinit const Lazy<GaugeVec> ASYNC_LRU_NUM_ENTRIES_TOTAL{[] {
  return m::register_gauge_vec("async_lru_num_entries_total", "Number of entries in an async LRU",
                               {std::string(kLabelKey)});
}};
constinit const Lazy<HistogramVec> ASYNC_LRU_GET_SECONDS{[] {
  return m::register_histogram_vec(
      "async_lru_get_seconds",
      "Time taken for the async lru to obtain a value, including both cached and not cached "
      "results.",
      {std::string(m::kStatusLabel), std::string(kLabelKey)});
}};
constinit const Lazy<HistogramVec> ASYNC_LRU_COMPUTE_SECONDS{[] {
  return m::register_histogram_vec("async_lru_compute_seconds",
                                   "Time to compute an arbitrary value in async lru",
                                   {std::string(m::kStatusLabel), std::string(kLabelKey)});
}};
constinit const Lazy<CounterVec> ASYNC_LRU_EVICTED_TOTAL{[] {
  return m::register_counter_vec("async_lru_evicted_total", "The total number of records evicted",
                                 {std::string(kLabelKey)});
}};
constinit const Lazy<GaugeVec> ASYNC_LRU_EVICTED_AGE_SECONDS{[] {
  return m::register_gauge_vec("async_lru_evicted_age_seconds", "The age of the last evicted entry",
                               {std::string(kLabelKey)});
}};
constinit const Lazy<CounterVec> ASYNC_LRU_CACHE_HIT_TOTAL{[] {
  return m::register_counter_vec(
      "async_lru_cache_hit_total",
      "Count of requests which had a result ready in the async lru cache", {std::string(kLabelKey)});
}};
constinit const Lazy<CounterVec> ASYNC_LRU_CACHE_MISS_TOTAL{[] {
  return m::register_counter_vec(
      "async_lru_cache_miss_total",
      "Count of requests which had to load data as the async lru cache missed",
      {std::string(kLabelKey)});
}};
constinit const Lazy<CounterVec> ASYNC_LRU_CACHE_WAITING_TOTAL{[] {
  return m::register_counter_vec(
      "async_lru_cache_waiting_total",
      "Count of requests which waited on a result to become ready in the async lru cache",
      {std::string(kLabelKey)});
}};

namespace {

m::MetricLabel label_of(std::string_view label) { return m::MetricLabel(kLabelKey, label); }

// Whole seconds plus nanoseconds / 10^9.
double as_seconds(std::chrono::nanoseconds d) {
  auto ns = d.count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

}  // namespace

m::CancelableTimer async_lru_get_timer(std::string_view label) {
  m::CancelableTimer t(*ASYNC_LRU_GET_SECONDS);
  t.add_label(label_of(label));
  return t;
}

m::StatusTimer async_lru_compute_timer(std::string_view label) {
  m::StatusTimer t(*ASYNC_LRU_COMPUTE_SECONDS);
  t.add_label(label_of(label));
  return t;
}

void log_async_lru_cache_hit(std::string_view label) {
  m::log_counter_with_labels(*ASYNC_LRU_CACHE_HIT_TOTAL, 1, {label_of(label)});
}

void log_async_lru_cache_miss(std::string_view label) {
  m::log_counter_with_labels(*ASYNC_LRU_CACHE_MISS_TOTAL, 1, {label_of(label)});
}

void log_async_lru_cache_waiting(std::string_view label) {
  m::log_counter_with_labels(*ASYNC_LRU_CACHE_WAITING_TOTAL, 1, {label_of(label)});
}

void async_lru_log_eviction(std::string_view label, std::chrono::nanoseconds age) {
  m::log_counter_with_labels(*ASYNC_LRU_EVICTED_TOTAL, 1, {label_of(label)});
  m::log_gauge_with_labels(*ASYNC_LRU_EVICTED_AGE_SECONDS, as_seconds(age), {label_of(label)});
}

void log_async_lru_size(std::string_view label, uint64_t num_entries, uint64_t total_size) {
  m::log_gauge_with_labels(*ASYNC_LRU_SIZE_TOTAL, static_cast<double>(total_size),
                           {label_of(label)});
  m::log_gauge_with_labels(*ASYNC_LRU_NUM_ENTRIES_TOTAL, static_cast<double>(num_entries),
                           {label_of(label)});
}

}  // namespace quorva::async_lru
