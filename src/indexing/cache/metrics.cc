#include "indexing/cache/metrics.h"

#include "metrics/reporting.h"

namespace quorva::indexing {

namespace m = ::quorva::metrics;

constinit m::Lazy<m::Gauge> INDEX_CACHE_BYTES{[] {
  return m::register_gauge("index_cache_bytes", "Approximate size in bytes used by IndexCache");
}};

constinit m::Lazy<m::HistogramVec> INDEX_CACHE_GET_SECONDS{[] {
  return m::register_histogram_vec("index_cache_get_seconds",
                                   "Time to execute IndexCache::get in seconds", {"status"});
}};

constinit m::Lazy<m::HistogramVec> INDEX_CACHE_POPULATE_SECONDS{[] {
  return m::register_histogram_vec("index_cache_populate_seconds",
                                   "Time to execute IndexCache::populate in seconds", {"result"});
}};

constinit m::Lazy<m::Counter> INDEX_CACHE_INVALIDATION_TOTAL{[] {
  return m::register_counter("index_cache_invalidation_total",
                             "Count of IndexCache entries invalidated by writes");
}};

constinit m::Lazy<m::Counter> INDEX_CACHE_SIZE_EVICTION_TOTAL{[] {
  return m::register_counter(
      "index_cache_size_eviction_total",
      "Count of IndexCache entries evicted because the cache exceeded its capacity");
}};

constinit m::Lazy<m::Histogram> INDEX_CACHE_APPLY_WRITES_SECONDS{[] {
  return m::register_histogram("index_cache_apply_writes_seconds",
                               "Time to execute IndexCache::apply_writes in seconds");
}};

constinit m::Lazy<m::CounterVec> TRANSACTION_INDEX_CACHE_HIT_TOTAL{[] {
  return m::register_counter_vec("transaction_index_cache_hit_total",
                                 "Count of transaction index cache reads, labeled with cache hits",
                                 {"hit"});
}};

constinit m::Lazy<m::Counter> TRANSACTION_INDEX_CACHE_CLEARED_TOTAL{[] {
  return m::register_counter("transaction_index_cache_cleared_total",
                             "Count of times transaction cache was cleared");
}};

constinit m::Lazy<m::Histogram> TRANSACTION_INDEX_CACHE_MAX_SIZE_BYTES{[] {
  return m::register_histogram("transaction_index_cache_max_size_bytes",
                               "Size of transaction cache before pruning to only intervals read");
}};

constinit m::Lazy<m::Histogram> TRANSACTION_INDEX_CACHE_RETAINED_SIZE_BYTES{[] {
  return m::register_histogram(
      "transaction_index_cache_retained_size_bytes",
      "Size of transaction cache after pruning to just the intervals read");
}};

void log_index_cache_size(uint64_t size) {
  m::log_gauge(*INDEX_CACHE_BYTES, static_cast<double>(size));
}

m::Timer cache_apply_writes_timer() { return m::Timer(*INDEX_CACHE_APPLY_WRITES_SECONDS); }

void log_transaction_cache_query(bool hit) {
  m::log_counter_with_labels(*TRANSACTION_INDEX_CACHE_HIT_TOTAL, 1,
                             {m::MetricLabel("hit", hit ? "true" : "false")});
}

void log_index_cache_invalidation() { m::log_counter(*INDEX_CACHE_INVALIDATION_TOTAL, 1); }

}  // namespace quorva::indexing
