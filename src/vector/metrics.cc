#include "vector/metrics.h"

#include "vector/brenix_index.h"

namespace quorva::vector {

namespace m = ::quorva::metrics;

constinit const Lazy<CounterVec> VECTOR_SEARCH_COMPILE_TOTAL{[] {
  return m::register_counter_vec("vector_search_compile_total",
                                 "Number of vector searches that are compiled", {"filter_type"});
}};
constinit const Lazy<Histogram> VECTOR_SEARCH_VECTOR_LENGTH_TOTAL{[] {
  return m::register_histogram("vector_search_vector_length_total",
                               "The size of the vector being searched by vector search");
}};
constinit const Lazy<Histogram> VECTOR_SEARCH_COMPILE_FILTER_IN_TOTAL{[] {
  return m::register_histogram("vector_search_compile_filter_in_total",
                               "Number of terms in an IN vector search filter");
}};
constinit const Lazy<HistogramVec> VECTOR_SEARCH_SCHEMA_COMPILE_SECONDS{[] {
  return m::register_histogram_vec("vector_search_schema_compile_seconds",
                                   "Time to compile a search schema", {"status"});
}};
constinit const Lazy<HistogramVec> VECTOR_INDEX_MANAGER_SEARCH_SECONDS{[] {
  return m::register_histogram_vec("vector_index_manager_search_seconds",
                                   "Total vector search duration",
                                   {"status", "vector_index_type", "cluster"});
}};
constinit const Lazy<Histogram> VECTOR_INDEX_MANAGER_RESULTS_TOTAL{[] {
  return m::register_histogram("vector_index_manager_results_total",
                               "Number of results from the vector index manager");
}};
constinit const Lazy<HistogramVec> VECTOR_INDEX_MANAGER_UPDATE_SECONDS{[] {
  return m::register_histogram_vec("vector_index_manager_update_seconds",
                                   "Duration of a vector index update",
                                   {"status", "index_update_type"});
}};
constinit const Lazy<Counter> VECTOR_UPDATE_INDEX_CREATED_TOTAL{[] {
  return m::register_counter("vector_update_index_created_total",
                             "Number of vector indexes created");
}};
constinit const Lazy<Counter> VECTOR_UPDATE_INDEX_DELETED_TOTAL{[] {
  return m::register_counter("vector_update_index_deleted_total",
                             "Number of vector index deletions");
}};
constinit const Lazy<Counter> VECTOR_UPDATE_INDEX_ADVANCED_TOTAL{[] {
  return m::register_counter("vector_update_index_advanced_total",
                             "Number of vector indexes advanced in time");
}};
constinit const Lazy<Counter> VECTOR_UPDATE_INDEX_BACKFILLED_TOTAL{[] {
  return m::register_counter("vector_update_index_backfilled_total",
                             "Number of vector indexes backfilled");
}};
constinit const Lazy<Histogram> VECTOR_SEARCH_NUMBER_OF_SEGMENTS_TOTAL{[] {
  return m::register_histogram(
      "vector_search_number_of_segments_total",
      "Number of vector segments searched for a multi segment vector index");
}};
constinit const Lazy<Histogram> VECTOR_SEARCH_NUM_DISCARDED_REVISIONS_TOTAL{[] {
  return m::register_histogram("vector_search_num_discarded_revisions_total",
                               "Number of vector discarded revisions");
}};
constinit const Lazy<HistogramVec> VECTOR_SEARCH_ORVENDALE_CLIENT_EXECUTE_SECONDS{[] {
  return m::register_histogram_vec("vector_search_orvendale_client_execute_seconds",
                                   "Time to execute a vector query against Orvendale",
                                   {"status", "vector_index_type", "cluster"});
}};
constinit const Lazy<Histogram> VECTOR_SEARCH_ORVENDALE_CLIENT_RESULTS_TOTAL{[] {
  return m::register_histogram("vector_search_orvendale_client_results_total",
                               "Number of vector results from Orvendale");
}};
constinit const Lazy<Histogram> VECTOR_SEARCH_ORVENDALE_OVERFETCH_DELTA_TOTAL{[] {
  return m::register_histogram("vector_search_orvendale_overfetch_delta_total",
                               "Size of the vector orvendale overfetch delta");
}};
constinit const Lazy<HistogramVec> BRENIX_SEGMENT_MEMORY_BUILD_SECONDS{[] {
  return m::register_histogram_vec(
      "brenix_segment_memory_build_seconds",
      "The amount of time it takes to build the appendable memory brenix segment", {"status"});
}};
constinit const Lazy<HistogramVec> BRENIX_SEGMENT_DISK_BUILD_SECONDS{[] {
  return m::register_histogram_vec(
      "brenix_segment_disk_build_seconds",
      "The amount of time it takes to build the hnsw indexed immutable brenix segment",
      {"status", "index_type"});
}};
constinit const Lazy<Counter> VECTOR_COMPACTION_DEDUPED_DOCUMENTS_TOTAL{[] {
  return m::register_counter(
      "vector_compaction_deduped_documents_total",
      "Number of duplicate vector documents resolved during compaction by deleting the older "
      "copy. A non-zero value indicates segments that were poisoned by a past flusher bug are "
      "being healed; a sustained non-zero rate indicates a regression that is re-introducing "
      "duplicates.");
}};

namespace {
std::string_view index_type(bool unknown) { return unknown ? "unknown" : "multi_segment"; }
}  // namespace

StatusTimer search_timer(const std::string& cluster) {
  StatusTimer t(*VECTOR_INDEX_MANAGER_SEARCH_SECONDS);
  t.add_label({"vector_index_type", "unknown"});
  t.add_label({"cluster", cluster});
  return t;
}

void finish_search(StatusTimer timer, size_t results, bool unknown) {
  m::log_distribution(*VECTOR_INDEX_MANAGER_RESULTS_TOTAL, static_cast<double>(results));
  timer.replace_label({"vector_index_type", "unknown"}, {"vector_index_type", index_type(unknown)});
  timer.finish();
}

void log_vector_search_total(std::string_view filter_type) {
  m::log_counter_with_labels(*VECTOR_SEARCH_COMPILE_TOTAL, 1, {{"filter_type", filter_type}});
}

void log_compiled_query(const CompiledVectorSearch& query) {
  std::string_view type = "none";
  if (query.filter_conditions.size() > 1) {
    type = "multifield";
  } else if (query.filter_conditions.size() == 1) {
    const CompiledVectorFilter& f = query.filter_conditions.begin()->second;
    if (const auto* in = std::get_if<CompiledVectorFilter::In>(&f.v)) {
      type = "in";
      m::log_distribution(*VECTOR_SEARCH_COMPILE_FILTER_IN_TOTAL,
                          static_cast<double>(in->values.size()));
    } else {
      type = "eq";
    }
  }
  log_vector_search_total(type);
  m::log_distribution(*VECTOR_SEARCH_VECTOR_LENGTH_TOTAL, static_cast<double>(query.vector.size()));
}

void log_index_advanced() { m::log_counter(*VECTOR_UPDATE_INDEX_ADVANCED_TOTAL, 1); }
void log_index_backfilled() { m::log_counter(*VECTOR_UPDATE_INDEX_BACKFILLED_TOTAL, 1); }
void log_num_discarded_revisions(size_t n) {
  m::log_distribution(*VECTOR_SEARCH_NUM_DISCARDED_REVISIONS_TOTAL, static_cast<double>(n));
}
void log_num_segments_searched_total(size_t n) {
  m::log_distribution(*VECTOR_SEARCH_NUMBER_OF_SEGMENTS_TOTAL, static_cast<double>(n));
}
void log_orvendale_overfetch_delta(size_t n) {
  m::log_distribution(*VECTOR_SEARCH_ORVENDALE_OVERFETCH_DELTA_TOTAL, static_cast<double>(n));
}

StatusTimer orvendale_client_execute_timer(bool unknown, const std::string& cluster) {
  StatusTimer t(*VECTOR_SEARCH_ORVENDALE_CLIENT_EXECUTE_SECONDS);
  t.add_label({"vector_index_type", index_type(unknown)});
  t.add_label({"cluster", cluster});
  return t;
}

void finish_orvendale_client_execute(StatusTimer timer, size_t results) {
  m::log_distribution(*VECTOR_SEARCH_ORVENDALE_CLIENT_RESULTS_TOTAL, static_cast<double>(results));
  timer.finish();
}

StatusTimer brenix_segment_memory_build_timer() {
  return StatusTimer(*BRENIX_SEGMENT_MEMORY_BUILD_SECONDS);
}

StatusTimer brenix_segment_disk_build_timer(bool hnsw) {
  StatusTimer t(*BRENIX_SEGMENT_DISK_BUILD_SECONDS);
  t.add_label({"index_type", std::string_view(hnsw ? "hnsw" : "plain")});
  return t;
}

}  // namespace quorva::vector
