#pragma once
// The metrics of the vector index and the functions that record them. Every static is created
// and registered on first use.
#include <cstdint>
#include <string>

#include "metrics/lazy.h"
#include "metrics/registry.h"
#include "metrics/reporting.h"
#include "metrics/timer.h"

namespace quorva::vector {

struct CompiledVectorSearch;

using ::quorva::metrics::Counter;
using ::quorva::metrics::CounterVec;
using ::quorva::metrics::Histogram;
using ::quorva::metrics::HistogramVec;
using ::quorva::metrics::Lazy;
using ::quorva::metrics::StatusTimer;

extern const Lazy<CounterVec> VECTOR_SEARCH_COMPILE_TOTAL;
extern const Lazy<Histogram> VECTOR_SEARCH_VECTOR_LENGTH_TOTAL;
extern const Lazy<Histogram> VECTOR_SEARCH_COMPILE_FILTER_IN_TOTAL;
extern const Lazy<HistogramVec> VECTOR_SEARCH_SCHEMA_COMPILE_SECONDS;
extern const Lazy<HistogramVec> VECTOR_INDEX_MANAGER_SEARCH_SECONDS;
extern const Lazy<Histogram> VECTOR_INDEX_MANAGER_RESULTS_TOTAL;
extern const Lazy<HistogramVec> VECTOR_INDEX_MANAGER_UPDATE_SECONDS;
extern const Lazy<Counter> VECTOR_UPDATE_INDEX_CREATED_TOTAL;
extern const Lazy<Counter> VECTOR_UPDATE_INDEX_DELETED_TOTAL;
extern const Lazy<Counter> VECTOR_UPDATE_INDEX_ADVANCED_TOTAL;
extern const Lazy<Counter> VECTOR_UPDATE_INDEX_BACKFILLED_TOTAL;
extern const Lazy<Histogram> VECTOR_SEARCH_NUMBER_OF_SEGMENTS_TOTAL;
extern const Lazy<Histogram> VECTOR_SEARCH_NUM_DISCARDED_REVISIONS_TOTAL;
extern const Lazy<HistogramVec> VECTOR_SEARCH_ORVENDALE_CLIENT_EXECUTE_SECONDS;
extern const Lazy<Histogram> VECTOR_SEARCH_ORVENDALE_CLIENT_RESULTS_TOTAL;
extern const Lazy<Histogram> VECTOR_SEARCH_ORVENDALE_OVERFETCH_DELTA_TOTAL;
extern const Lazy<HistogramVec> BRENIX_SEGMENT_MEMORY_BUILD_SECONDS;
extern const Lazy<HistogramVec> BRENIX_SEGMENT_DISK_BUILD_SECONDS;
extern const Lazy<Counter> VECTOR_COMPACTION_DEDUPED_DOCUMENTS_TOTAL;

// vector_index_manager_search_seconds, vector_index_type "unknown".
StatusTimer search_timer(const std::string& cluster);
// Records the result count; vector_index_type "multi_segment" (or "unknown" when `unknown`).
void finish_search(StatusTimer timer, size_t results, bool unknown);
// One compile of the query's filter type ("none", "eq", "in", "multifield"), the IN term count
// and the vector length.
void log_compiled_query(const CompiledVectorSearch& query);
void log_vector_search_total(std::string_view filter_type);
void log_index_advanced();
void log_index_backfilled();
void log_num_discarded_revisions(size_t n);
void log_num_segments_searched_total(size_t n);
void log_orvendale_overfetch_delta(size_t n);
StatusTimer orvendale_client_execute_timer(bool unknown, const std::string& cluster);
void finish_orvendale_client_execute(StatusTimer timer, size_t results);
// The two timers of a flush's segment build: filling the appendable segment, then turning it
// into a disk segment (index_type "hnsw" or "plain").
StatusTimer brenix_segment_memory_build_timer();
StatusTimer brenix_segment_disk_build_timer(bool hnsw);

}  // namespace quorva::vector
