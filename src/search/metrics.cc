#include "search/metrics.h"

#include <string>

#include "search/schema.h"

namespace quorva::search {

namespace m = ::quorva::metrics;

std::string_view label_value(SearchType t) { return t == SearchType::Vector ? "vector" : "text"; }
std::string_view debug_name(SearchType t) { return t == SearchType::Vector ? "Vector" : "Text"; }

namespace {
struct FileTypeNames {
  std::string_view debug;
  std::string_view label;
};
constexpr FileTypeNames kFileTypeNames[] = {
    {"VectorSegment", "vector_segment"},
    {"FragmentedVectorSegment", "fragmented_vector_segment"},
    {"VectorDeletedBitset", "vector_deleted_bitset"},
    {"VectorIdTracker", "vector_id_tracker"},
    {"Text", "text"},
    {"TextIdTracker", "text_id_tracker"},
    {"TextAliveBitset", "text_alive_bitset"},
    {"TextDeletedTerms", "text_deleted_terms"},
};
std::string_view bool_label(bool b) { return b ? "true" : "false"; }
}  // namespace

std::string_view label_value(SearchFileType t) {
  return kFileTypeNames[static_cast<uint8_t>(t)].label;
}
std::string_view debug_name(SearchFileType t) {
  return kFileTypeNames[static_cast<uint8_t>(t)].debug;
}

constinit const Lazy<Histogram> SEARCH_TERM_TEXT_BYTES{
    [] { return m::register_histogram("search_term_text_bytes", "Size of search terms"); }};
constinit const Lazy<HistogramVec> VECTOR_PREFETCH_SECONDS{[] {
  return m::register_histogram_vec(
      "vector_prefetch_seconds",
      "Time to prefetch a vector segment in orvendale once it reaches the front of the queue",
      {"status"});
}};
constinit const Lazy<Histogram> SEARCH_TERM_FILTER_BYTES{
    [] { return m::register_histogram("search_term_filter_bytes", "Size of search filters"); }};
constinit const Lazy<HistogramVec> SEARCH_INDEX_UPDATE_SECONDS{[] {
  return m::register_histogram_vec("search_index_update_seconds",
                                   "Duration of updating a single in-memory index", {"status"});
}};
constinit const Lazy<HistogramVec> SEARCH_SCHEMA_COMPILE_SECONDS{[] {
  return m::register_histogram_vec("search_schema_compile_seconds",
                                   "Time to compile a search schema", {"status"});
}};
constinit const Lazy<HistogramVec> SEARCH_UPLOAD_ARCHIVE_SECONDS{[] {
  return m::register_histogram_vec("search_upload_archive_seconds",
                                   "Amount of time it takes to upload an archive",
                                   {"status", "search_file_type"});
}};
constinit const Lazy<Histogram> SEARCH_INDEX_INTO_TERMS_SECONDS{[] {
  return m::register_histogram("search_index_into_terms_seconds",
                               "Time to process a document into terms");
}};
constinit const Lazy<Counter> SEARCH_EXCEEDED_TOKEN_LIMIT_TOTAL{[] {
  return m::register_counter("search_exceeded_token_limit_total",
                             "The number of times a search query had more tokens than our limit");
}};
constinit const Lazy<Histogram> SEARCH_INDEX_QUERY_TOKENS_SECONDS{[] {
  return m::register_histogram("search_index_query_tokens_seconds",
                               "Duration of querying tokens in memory index");
}};
constinit const Lazy<Counter> SEARCH_MISSING_FILTER_VALUE_TOTAL{[] {
  return m::register_counter("search_missing_filter_value_total",
                             "Number of times a filter value was not found in SearchIndexKeyValue");
}};
constinit const Lazy<CounterVec> SEARCH_QUERY_READS_OVERLAPS_TOTAL{[] {
  return m::register_counter_vec(
      "search_query_reads_overlaps_total",
      "Number of query reads and whether or not they overlapped a document", {"overlaps"});
}};
constinit const Lazy<Counter> SEARCH_UPDATE_INDEX_CREATED_TOTAL{[] {
  return m::register_counter("search_update_index_created_total",
                             "Number of search indexes created");
}};
constinit const Lazy<Counter> SEARCH_UPDATE_INDEX_DELETED_TOTAL{[] {
  return m::register_counter("search_update_index_deleted_total",
                             "Number of search index deletions");
}};
constinit const Lazy<Counter> VECTOR_PREFETCH_EXPIRATIONS_TOTAL{[] {
  return m::register_counter(
      "vector_prefetch_expirations_total",
      "Count of number of expired prefetch requests due codel queue expiration");
}};
constinit const Lazy<Histogram> SEARCH_INDEX_MANAGER_RESULTS_TOTAL{[] {
  return m::register_histogram("search_index_manager_results_total",
                               "Number of results from the search index manager");
}};
constinit const Lazy<Counter> SEARCH_UPDATE_INDEX_ADVANCED_TOTAL{[] {
  return m::register_counter("search_update_index_advanced_total",
                             "Number of search indexes advanced in time");
}};
constinit const Lazy<HistogramVec> SEARCH_INDEX_MANAGER_SEARCH_SECONDS{[] {
  return m::register_histogram_vec("search_index_manager_search_seconds", "Total search duration",
                                   {"status", "cluster"});
}};
constinit const Lazy<HistogramVec> SEARCH_INDEX_MANAGER_UPDATE_SECONDS{[] {
  return m::register_histogram_vec("search_index_manager_update_seconds",
                                   "Duration of a search index update", {"status"});
}};
constinit const Lazy<Histogram> SEARCH_QUERY_READS_OVERLAPS_SECONDS{[] {
  return m::register_histogram("search_query_reads_overlaps_seconds",
                               "Time to compute if a read query overlaps with a document");
}};
constinit const Lazy<Counter> SEARCH_UPDATE_INDEX_BACKFILLED_TOTAL{[] {
  return m::register_counter("search_update_index_backfilled_total",
                             "Number of search indexes backfilled");
}};
constinit const Lazy<Histogram> TEXT_SEARCH_NUMBER_OF_SEGMENTS_TOTAL{[] {
  return m::register_histogram("text_search_number_of_segments_total",
                               "Number of text segments searched for a multi segment text index");
}};
constinit const Lazy<Histogram> SEARCH_INDEX_QUERY_TOMBSTONES_SECONDS{[] {
  return m::register_histogram("search_index_query_tombstones_seconds",
                               "Duration of querying tombstones in memory index");
}};
constinit const Lazy<Histogram> SEARCH_INDEX_UPDATE_BM25_STATS_SECONDS{[] {
  return m::register_histogram("search_index_update_bm25_stats_seconds",
                               "Duration of updating BM25 stats in memory index");
}};
constinit const Lazy<Counter> SEARCH_SCHEMA_COMPILE_TEXT_TERMS_TOTAL{[] {
  return m::register_counter("search_schema_compile_text_terms_total",
                             "Number of text terms in a compiled search query");
}};
constinit const Lazy<CounterVec> SEARCH_SEARCH_TERM_EDIT_DISTANCE_TOTAL{[] {
  return m::register_counter_vec("search_search_term_edit_distance_total",
                                 "Number of times a search term was edited",
                                 {"distance", "prefix"});
}};
constinit const Lazy<HistogramVec> COMPACTION_COMPACTED_SEGMENT_SIZE_BYTES{[] {
  return m::register_histogram_vec("compaction_compacted_segment_size_bytes",
                                   "The total size of the newly created compacted segment",
                                   {"search_type"});
}};
constinit const Lazy<HistogramVec> VECTOR_COMPACTION_COMPACT_SECONDS_TOTAL{[] {
  return m::register_histogram_vec("vector_compaction_compact_seconds_total",
                                   "The amount of time spent actually compacting segments",
                                   {"status"});
}};
constinit const Lazy<Histogram> SEARCH_INDEX_QUERY_POSTING_LISTS_SECONDS{[] {
  return m::register_histogram("search_index_query_posting_lists_seconds",
                               "Duration of querying posting lists in memory index");
}};
constinit const Lazy<Counter> SEARCH_SCHEMA_COMPILE_FILTER_TERMS_TOTAL{[] {
  return m::register_counter("search_schema_compile_filter_terms_total",
                             "Number of filter terms in a compiled search query");
}};
constinit const Lazy<HistogramVec> SEARCH_INDEX_READER_FOR_DIRECTORY_SECONDS{[] {
  return m::register_histogram_vec("search_index_reader_for_directory_seconds",
                                   "Time to get a Lumivar IndexReader for a directory", {"status"});
}};
constinit const Lazy<Histogram> SEARCH_INDEX_INTO_LUMIVAR_DOCUMENT_SECONDS{[] {
  return m::register_histogram("search_index_into_lumivar_document_seconds",
                               "Time taken to generate a Lumivar document");
}};
constinit const Lazy<Histogram> VECTOR_COMPACTION_VECTORS_IN_SEGMENT_TOTAL{[] {
  return m::register_histogram(
      "vector_compaction_vectors_in_segment_total",
      "The total number of vectors in the newly created compacted segment");
}};
constinit const Lazy<Histogram> DATABASE_SEARCH_DOCUMENT_INDEXED_FILTER_BYTES{[] {
  return m::register_histogram("database_search_document_indexed_filter_bytes",
                               "Size of filter fields in a text index");
}};
constinit const Lazy<Histogram> DATABASE_SEARCH_DOCUMENT_INDEXED_SEARCH_BYTES{[] {
  return m::register_histogram("database_search_document_indexed_search_bytes",
                               "Size of search fields in a text index");
}};
constinit const Lazy<HistogramVec> VECTOR_COMPACTION_FETCH_SEGMENTS_SECONDS_TOTAL{[] {
  return m::register_histogram_vec("vector_compaction_fetch_segments_seconds_total",
                                   "The amount of time spent fetching segments to compact",
                                   {"status"});
}};
constinit const Lazy<Histogram> SEARCH_INDEX_PREPARE_POSTING_LIST_QUERY_SECONDS{[] {
  return m::register_histogram("search_index_prepare_posting_list_query_seconds",
                               "Duration of preparing posting list query in memory index");
}};
constinit const Lazy<Histogram> SEARCH_QUERY_READS_OVERLAPS_SEARCH_VALUE_SECONDS{[] {
  return m::register_histogram("search_query_reads_overlaps_search_value_seconds",
                               "Time to compute if a read query overlaps with a search value");
}};
constinit const Lazy<HistogramVec> VECTOR_COMPACTION_CONSTRUCT_SEGMENTS_SECONDS_TOTAL{[] {
  return m::register_histogram_vec(
      "vector_compaction_construct_segments_seconds_total",
      "The amount of time spent compacting segments after they've been fetched", {"status"});
}};

StatusTimer search_timer(std::string_view cluster) {
  StatusTimer t(*SEARCH_INDEX_MANAGER_SEARCH_SECONDS);
  t.add_label(m::MetricLabel("cluster", cluster));
  return t;
}
void log_index_advanced() { m::log_counter(*SEARCH_UPDATE_INDEX_ADVANCED_TOTAL, 1); }
void log_index_backfilled() { m::log_counter(*SEARCH_UPDATE_INDEX_BACKFILLED_TOTAL, 1); }
StatusTimer upload_archive_timer(SearchFileType file_type) {
  StatusTimer t(*SEARCH_UPLOAD_ARCHIVE_SECONDS);
  t.add_label(m::MetricLabel("search_file_type", label_value(file_type)));
  return t;
}
StatusTimer vector_prefetch_timer() { return StatusTimer(*VECTOR_PREFETCH_SECONDS); }
void log_query_reads_outcome(bool overlaps) {
  m::log_counter_with_labels(*SEARCH_QUERY_READS_OVERLAPS_TOTAL, 1,
                             {m::MetricLabel("overlaps", bool_label(overlaps))});
}
void log_missing_filter_value(uint64_t count) {
  m::log_counter(*SEARCH_MISSING_FILTER_VALUE_TOTAL, count);
}
void log_text_document_indexed(const LumivarSearchIndexSchema& schema,
                               const lumivar::Document& document) {
  auto [search_len, filter_lens] = schema.document_lengths(document);
  m::log_distribution(*DATABASE_SEARCH_DOCUMENT_INDEXED_SEARCH_BYTES,
                      static_cast<double>(search_len));
  for (const auto& [path, len] : filter_lens) {
    m::log_distribution(*DATABASE_SEARCH_DOCUMENT_INDEXED_FILTER_BYTES, static_cast<double>(len));
  }
}
StatusTimer vector_compact_seconds_timer() {
  return StatusTimer(*VECTOR_COMPACTION_COMPACT_SECONDS_TOTAL);
}
void log_search_term_edit_distance(uint32_t distance, bool prefix) {
  m::log_counter_with_labels(*SEARCH_SEARCH_TERM_EDIT_DISTANCE_TOTAL, 1,
                             {m::MetricLabel("distance", std::to_string(distance)),
                              m::MetricLabel("prefix", bool_label(prefix))});
}
void log_vector_prefetch_expiration() { m::log_counter(*VECTOR_PREFETCH_EXPIRATIONS_TOTAL, 1); }
void log_num_segments_searched_total(uint64_t num_segments) {
  m::log_distribution(*TEXT_SEARCH_NUMBER_OF_SEGMENTS_TOTAL, static_cast<double>(num_segments));
}
StatusTimer index_reader_for_directory_timer() {
  return StatusTimer(*SEARCH_INDEX_READER_FOR_DIRECTORY_SECONDS);
}
void log_compacted_segment_size_bytes(uint64_t size, SearchType search_type) {
  m::log_distribution_with_labels(*COMPACTION_COMPACTED_SEGMENT_SIZE_BYTES,
                                  static_cast<double>(size),
                                  {m::MetricLabel("search_type", label_value(search_type))});
}
void log_vectors_in_compacted_segment_total(uint32_t num_vectors) {
  m::log_distribution(*VECTOR_COMPACTION_VECTORS_IN_SEGMENT_TOTAL,
                      static_cast<double>(num_vectors));
}
StatusTimer vector_compact_fetch_segments_seconds_timer() {
  return StatusTimer(*VECTOR_COMPACTION_FETCH_SEGMENTS_SECONDS_TOTAL);
}
StatusTimer vector_compact_construct_segment_seconds_timer() {
  return StatusTimer(*VECTOR_COMPACTION_CONSTRUCT_SEGMENTS_SECONDS_TOTAL);
}

}  // namespace quorva::search
