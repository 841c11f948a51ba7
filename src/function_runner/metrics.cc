#include "function_runner/metrics.h"

#include <string>
#include <utility>
#include <vector>

#include "common/tracing/span.h"
#include "metrics/reporting.h"

namespace quorva::function_runner {

namespace m = ::quorva::metrics;

constinit const m::Lazy<m::Histogram> FUNCTION_RUNNER_BEGIN_TX_SECONDS{[] {
  return m::register_histogram("function_runner_begin_tx_seconds", "Time to begin a transaction");
}};
constinit const m::Lazy<m::HistogramVec> MODULE_LOAD_SECONDS{[] {
  return m::register_histogram_vec("module_load_seconds", "Time to load modules", {"source"});
}};
constinit const m::Lazy<m::Histogram> MODULE_CACHE_SOURCE_SIZE_BYTES_TOTAL{[] {
  return m::register_histogram("module_cache_source_size_bytes_total",
                               "Size in bytes of module source code retrieved from cache");
}};
constinit const m::Lazy<m::Histogram> MODULE_CACHE_SOURCE_MAP_SIZE_BYTES_TOTAL{[] {
  return m::register_histogram("module_cache_source_map_size_bytes_total",
                               "Size in bytes of module source maps retrieved from cache");
}};
constinit const m::Lazy<m::Gauge> CODE_CACHE_SIZE_BYTES_TOTAL{[] {
  return m::register_gauge("code_cache_size_bytes_total",
                           "Size in bytes of the function runner V8 code cache");
}};
constinit const m::Lazy<m::CounterVec> MEMORY_INDEX_CACHE_GET_TOTAL{[] {
  return m::register_counter_vec("memory_index_cache_get_total",
                                 "Number of ostrel index cache gets (hits + misses)", {"table"});
}};
constinit const m::Lazy<m::HistogramVec> MEMORY_INDEX_CACHE_LOADED_ROWS{[] {
  return m::register_histogram_vec("memory_index_cache_loaded_rows",
                                   "Number of rows loaded for an index", {"table"});
}};
constinit const m::Lazy<m::HistogramVec> MEMORY_INDEX_CACHE_LOAD_INDEX_SECONDS{[] {
  return m::register_histogram_vec("memory_index_cache_load_index_seconds",
                                   "Time to load an in-memory index for ostrel", {"table"});
}};

m::Timer begin_tx_timer() { return m::Timer(*FUNCTION_RUNNER_BEGIN_TX_SECONDS); }

m::Timer module_load_timer(std::string_view source) {
  auto t = m::Timer::with_labels(*MODULE_LOAD_SECONDS);
  t.add_label(m::MetricLabel("source", source));
  return t;
}

void record_module_sizes(uint64_t source_size, std::optional<uint64_t> source_map_size) {
  m::log_distribution(*MODULE_CACHE_SOURCE_SIZE_BYTES_TOTAL, static_cast<double>(source_size));
  if (source_map_size) {
    m::log_distribution(*MODULE_CACHE_SOURCE_MAP_SIZE_BYTES_TOTAL,
                        static_cast<double>(*source_map_size));
  }
  // A no-op without a current span.
  common::tracing::trace_event(
      "module_cache_get_module",
      {{"module_cache_source_size", std::to_string(source_size)},
       {"module_cache_source_map_size",
        source_map_size ? std::to_string(*source_map_size) : std::string("None")}});
}

void record_code_cache_size(uint64_t size) {
  m::log_gauge(*CODE_CACHE_SIZE_BYTES_TOTAL, static_cast<double>(size));
}

void log_ostrel_index_cache_get(std::string_view table) {
  m::log_counter_with_labels(*MEMORY_INDEX_CACHE_GET_TOTAL, 1, {m::MetricLabel("table", table)});
}

void log_ostrel_index_load_rows(uint64_t rows, std::string_view table) {
  m::log_distribution_with_labels(*MEMORY_INDEX_CACHE_LOADED_ROWS, static_cast<double>(rows),
                                  {m::MetricLabel("table", table)});
}

m::Timer load_index_timer(std::string_view table) {
  auto t = m::Timer::with_labels(*MEMORY_INDEX_CACHE_LOAD_INDEX_SECONDS);
  t.add_label(m::MetricLabel("table", table));
  return t;
}

}  // namespace quorva::function_runner
