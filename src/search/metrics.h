#pragma once
// The metrics of the text index and text query layer, with those of the search segment service
// and of segment compaction that share this module. Every static is created and registered on
// first use; labelled ones also take part in idle-series eviction.
#include <cstdint>
#include <string_view>
#include <vector>

#include "metrics/lazy.h"
#include "metrics/registry.h"
#include "metrics/reporting.h"
#include "metrics/timer.h"

namespace quorva::lumivar {
class Document;
}

namespace quorva::search {

class LumivarSearchIndexSchema;

using ::quorva::metrics::Counter;
using ::quorva::metrics::CounterVec;
using ::quorva::metrics::Histogram;
using ::quorva::metrics::HistogramVec;
using ::quorva::metrics::Lazy;
using ::quorva::metrics::StatusTimer;

// Label of the compaction metrics.
enum class SearchType : uint8_t { Vector = 0, Text = 1 };
// The kinds of file the segment service uploads, downloads and caches.
enum class SearchFileType : uint8_t {
  VectorSegment = 0,
  FragmentedVectorSegment = 1,
  VectorDeletedBitset = 2,
  VectorIdTracker = 3,
  Text = 4,
  TextIdTracker = 5,
  TextAliveBitset = 6,
  TextDeletedTerms = 7,
};

// "vector", "text"
std::string_view label_value(SearchType t);
// The name in snake case ("text_deleted_terms").
std::string_view label_value(SearchFileType t);
// "Vector", "TextDeletedTerms"
std::string_view debug_name(SearchType t);
std::string_view debug_name(SearchFileType t);

extern const Lazy<Histogram> SEARCH_TERM_TEXT_BYTES;
extern const Lazy<HistogramVec> VECTOR_PREFETCH_SECONDS;
extern const Lazy<Histogram> SEARCH_TERM_FILTER_BYTES;
extern const Lazy<HistogramVec> SEARCH_INDEX_UPDATE_SECONDS;
extern const Lazy<HistogramVec> SEARCH_SCHEMA_COMPILE_SECONDS;
extern const Lazy<HistogramVec> SEARCH_UPLOAD_ARCHIVE_SECONDS;
extern const Lazy<Histogram> SEARCH_INDEX_INTO_TERMS_SECONDS;
extern const Lazy<Counter> SEARCH_EXCEEDED_TOKEN_LIMIT_TOTAL;
extern const Lazy<Histogram> SEARCH_INDEX_QUERY_TOKENS_SECONDS;
extern const Lazy<Counter> SEARCH_MISSING_FILTER_VALUE_TOTAL;
extern const Lazy<CounterVec> SEARCH_QUERY_READS_OVERLAPS_TOTAL;
extern const Lazy<Counter> SEARCH_UPDATE_INDEX_CREATED_TOTAL;
extern const Lazy<Counter> SEARCH_UPDATE_INDEX_DELETED_TOTAL;
extern const Lazy<Counter> VECTOR_PREFETCH_EXPIRATIONS_TOTAL;
extern const Lazy<Histogram> SEARCH_INDEX_MANAGER_RESULTS_TOTAL;
extern const Lazy<Counter> SEARCH_UPDATE_INDEX_ADVANCED_TOTAL;
extern const Lazy<HistogramVec> SEARCH_INDEX_MANAGER_SEARCH_SECONDS;
extern const Lazy<HistogramVec> SEARCH_INDEX_MANAGER_UPDATE_SECONDS;
extern const Lazy<Histogram> SEARCH_QUERY_READS_OVERLAPS_SECONDS;
extern const Lazy<Counter> SEARCH_UPDATE_INDEX_BACKFILLED_TOTAL;
extern const Lazy<Histogram> TEXT_SEARCH_NUMBER_OF_SEGMENTS_TOTAL;
extern const Lazy<Histogram> SEARCH_INDEX_QUERY_TOMBSTONES_SECONDS;
extern const Lazy<Histogram> SEARCH_INDEX_UPDATE_BM25_STATS_SECONDS;
extern const Lazy<Counter> SEARCH_SCHEMA_COMPILE_TEXT_TERMS_TOTAL;
extern const Lazy<CounterVec> SEARCH_SEARCH_TERM_EDIT_DISTANCE_TOTAL;
extern const Lazy<HistogramVec> COMPACTION_COMPACTED_SEGMENT_SIZE_BYTES;
extern const Lazy<HistogramVec> VECTOR_COMPACTION_COMPACT_SECONDS_TOTAL;
extern const Lazy<Histogram> SEARCH_INDEX_QUERY_POSTING_LISTS_SECONDS;
extern const Lazy<Counter> SEARCH_SCHEMA_COMPILE_FILTER_TERMS_TOTAL;
extern const Lazy<HistogramVec> SEARCH_INDEX_READER_FOR_DIRECTORY_SECONDS;
extern const Lazy<Histogram> SEARCH_INDEX_INTO_LUMIVAR_DOCUMENT_SECONDS;
extern const Lazy<Histogram> VECTOR_COMPACTION_VECTORS_IN_SEGMENT_TOTAL;
extern const Lazy<Histogram> DATABASE_SEARCH_DOCUMENT_INDEXED_FILTER_BYTES;
extern const Lazy<Histogram> DATABASE_SEARCH_DOCUMENT_INDEXED_SEARCH_BYTES;
extern const Lazy<HistogramVec> VECTOR_COMPACTION_FETCH_SEGMENTS_SECONDS_TOTAL;
extern const Lazy<Histogram> SEARCH_INDEX_PREPARE_POSTING_LIST_QUERY_SECONDS;
extern const Lazy<Histogram> SEARCH_QUERY_READS_OVERLAPS_SEARCH_VALUE_SECONDS;
extern const Lazy<HistogramVec> VECTOR_COMPACTION_CONSTRUCT_SEGMENTS_SECONDS_TOTAL;

// A timer on `search_index_manager_search_seconds` labelled with the search cluster's name.
StatusTimer search_timer(std::string_view cluster);
// Observes the number of results, then finishes the timer as "success".
template <typename Results>
void finish_search(StatusTimer timer, const Results& results) {
  ::quorva::metrics::log_distribution(*SEARCH_INDEX_MANAGER_RESULTS_TOTAL,
                                      static_cast<double>(std::size(results)));
  timer.finish();
}
void log_index_advanced();
void log_index_backfilled();
StatusTimer upload_archive_timer(SearchFileType file_type);
StatusTimer vector_prefetch_timer();
void log_query_reads_outcome(bool overlaps);
void log_missing_filter_value(uint64_t count = 1);
// The search text's length, then each filter value's length in field-path order.
void log_text_document_indexed(const LumivarSearchIndexSchema& schema,
                               const lumivar::Document& document);
StatusTimer vector_compact_seconds_timer();
void log_search_term_edit_distance(uint32_t distance, bool prefix);
void log_vector_prefetch_expiration();
void log_num_segments_searched_total(uint64_t num_segments);
StatusTimer index_reader_for_directory_timer();
void log_compacted_segment_size_bytes(uint64_t size, SearchType search_type);
void log_vectors_in_compacted_segment_total(uint32_t num_vectors);
StatusTimer vector_compact_fetch_segments_seconds_timer();
StatusTimer vector_compact_construct_segment_seconds_timer();

}  // namespace quorva::search
