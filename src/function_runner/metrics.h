#pragma once
// The function runner's metrics: how long transactions take to begin and modules and in-memory
// indexes take to load, how often the in-memory index cache is asked, how many rows an index load
// reads, the sizes of the modules served from the module cache and the size of the compiled-code
// cache. Each metric is created and registered on first use.
#include <cstdint>
#include <optional>
#include <string_view>

#include "metrics/lazy.h"
#include "metrics/registry.h"
#include "metrics/timer.h"

namespace quorva::function_runner {

extern const metrics::Lazy<metrics::Histogram> FUNCTION_RUNNER_BEGIN_TX_SECONDS;
extern const metrics::Lazy<metrics::HistogramVec> MODULE_LOAD_SECONDS;
extern const metrics::Lazy<metrics::Histogram> MODULE_CACHE_SOURCE_SIZE_BYTES_TOTAL;
extern const metrics::Lazy<metrics::Histogram> MODULE_CACHE_SOURCE_MAP_SIZE_BYTES_TOTAL;
extern const metrics::Lazy<metrics::Gauge> CODE_CACHE_SIZE_BYTES_TOTAL;
extern const metrics::Lazy<metrics::CounterVec> MEMORY_INDEX_CACHE_GET_TOTAL;
extern const metrics::Lazy<metrics::HistogramVec> MEMORY_INDEX_CACHE_LOADED_ROWS;
extern const metrics::Lazy<metrics::HistogramVec> MEMORY_INDEX_CACHE_LOAD_INDEX_SECONDS;

// Times one begin_tx, recorded when the timer ends (success or failure).
metrics::Timer begin_tx_timer();
// Times one source fetch; `source` labels it ("package" for a source package).
metrics::Timer module_load_timer(std::string_view source);
// After a module was served from the module cache: its source size and, when it has one, its
// source map's size; also a "module_cache_get_module" event on this thread's current span.
void record_module_sizes(uint64_t source_size, std::optional<uint64_t> source_map_size);
// After compiled code was stored: the code cache's total size.
void record_code_cache_size(uint64_t size);
// One look-up of an index or registry in the in-memory index cache, labelled by its table (or
// registry) name.
void log_ostrel_index_cache_get(std::string_view table);
// Rows read by one successful index (or registry) load.
void log_ostrel_index_load_rows(uint64_t rows, std::string_view table);
// Times one index (or registry) load, recorded on success and failure alike.
metrics::Timer load_index_timer(std::string_view table);

}  // namespace quorva::function_runner
