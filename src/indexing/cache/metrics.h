#pragma once
// The index layer's metrics: the shared index cache, its page reads and the per-transaction
// cache. Each is registered in the process registry on first use. The two page-read metrics
// (`index_page_seconds`, `index_page_point_lookup_total`) belong to the persistence snapshot's
// page read and live beside it (common/persistence/index_reader.h).
#include <cstdint>

#include "metrics/lazy.h"
#include "metrics/registry.h"
#include "metrics/timer.h"

namespace quorva::indexing {

// Approximate bytes held by the shared index cache (its total weight).
extern constinit ::quorva::metrics::Lazy<::quorva::metrics::Gauge> INDEX_CACHE_BYTES;
// `IndexCacheHandle::get`, labelled `status` "hit" or "miss".
extern constinit ::quorva::metrics::Lazy<::quorva::metrics::HistogramVec> INDEX_CACHE_GET_SECONDS;
// `IndexCacheHandle::populate`, labelled `result` with its outcome.
extern constinit ::quorva::metrics::Lazy<::quorva::metrics::HistogramVec>
    INDEX_CACHE_POPULATE_SECONDS;
extern constinit ::quorva::metrics::Lazy<::quorva::metrics::Counter> INDEX_CACHE_INVALIDATION_TOTAL;
extern constinit ::quorva::metrics::Lazy<::quorva::metrics::Counter>
    INDEX_CACHE_SIZE_EVICTION_TOTAL;
extern constinit ::quorva::metrics::Lazy<::quorva::metrics::Histogram>
    INDEX_CACHE_APPLY_WRITES_SECONDS;
// Labelled `hit` "true" or "false".
extern constinit ::quorva::metrics::Lazy<::quorva::metrics::CounterVec>
    TRANSACTION_INDEX_CACHE_HIT_TOTAL;
extern constinit ::quorva::metrics::Lazy<::quorva::metrics::Counter>
    TRANSACTION_INDEX_CACHE_CLEARED_TOTAL;
extern constinit ::quorva::metrics::Lazy<::quorva::metrics::Histogram>
    TRANSACTION_INDEX_CACHE_MAX_SIZE_BYTES;
extern constinit ::quorva::metrics::Lazy<::quorva::metrics::Histogram>
    TRANSACTION_INDEX_CACHE_RETAINED_SIZE_BYTES;

// Sets `index_cache_bytes`.
void log_index_cache_size(uint64_t size);
// A started timer on `index_cache_apply_writes_seconds`; records when it ends.
::quorva::metrics::Timer cache_apply_writes_timer();
// One transaction-cache read, hit or miss.
void log_transaction_cache_query(bool hit);
// One cached page removed by a committed write.
void log_index_cache_invalidation();

}  // namespace quorva::indexing
