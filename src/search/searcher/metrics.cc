#include "search/searcher/metrics.h"

#include "metrics/reporting.h"

namespace quorva::search::searcher {

namespace m = ::quorva::metrics;

namespace {

constinit const m::Lazy<m::HistogramVec> VECTOR_QUERY_SECONDS{[] {
  return m::register_histogram_vec("orvendale_vector_query_seconds",
                                   "Duration of a Orvendale vector query",
                                   {"status", "vector_index_type"});
}};
constinit const m::Lazy<m::HistogramVec> VECTOR_SCHEMA_QUERY_SECONDS{[] {
  return m::register_histogram_vec("orvendale_vector_schema_query_seconds",
                                   "Duration of a Orvendale schema vector query", {"status"});
}};
constinit const m::Lazy<m::HistogramVec> TEXT_COMPACTION_SEARCHER_LATENCY_SECONDS{[] {
  return m::register_histogram_vec(
      "text_compaction_searcher_latency_seconds",
      "The amount of time it took to run a text index compaction in searcher (orvendale)",
      {"status"});
}};
constinit const m::Lazy<m::HistogramVec> TEXT_QUERY_BM25_SEARCHER_LATENCY_SECONDS{[] {
  return m::register_histogram_vec(
      "text_query_bm25_searcher_latency_seconds",
      "The amount of time it took to query for bm25 stats from searcher (orvendale)", {"status"});
}};
constinit const m::Lazy<m::HistogramVec> TEXT_QUERY_TOKENS_SEARCHER_LATENCY_SECONDS{[] {
  return m::register_histogram_vec(
      "text_query_tokens_searcher_latency_seconds",
      "The amount of time it took to query for text token matches on orvendale (in Searcher)",
      {"status"});
}};
constinit const m::Lazy<m::HistogramVec> VECTOR_COMPACTION_PREFETCH_SECONDS{[] {
  return m::register_histogram_vec(
      "orvendale_vector_compaction_prefetch_seconds",
      "The amount of time it takes to prefetch a new segment produced by vector compaction",
      {"status"});
}};
constinit const m::Lazy<m::HistogramVec> TEXT_QUERY_POSTING_LISTS_SEARCHER_LATENCY_SECONDS{[] {
  return m::register_histogram_vec(
      "text_query_posting_lists_searcher_latency_seconds",
      "The amount of time it took to query for posting lists in searcher (orvendale)", {"status"});
}};
constinit const m::Lazy<m::HistogramVec> TEXT_QUERY_TERM_ORDINALS_SEARCHER_LATENCY_SECONDS{[] {
  return m::register_histogram_vec(
      "text_query_term_ordinals_searcher_latency_seconds",
      "The amount of time it took to query for term ordinals for values in Searcher (orvendale)",
      {"status"});
}};

}  // namespace

m::CancelableTimer vector_query_timer() {
  m::CancelableTimer t(*VECTOR_QUERY_SECONDS);
  t.add_label(m::MetricLabel("vector_index_type", "multi_segment"));
  return t;
}
m::StatusTimer vector_schema_query_timer() { return m::StatusTimer(*VECTOR_SCHEMA_QUERY_SECONDS); }
m::StatusTimer text_compaction_searcher_latency_seconds() {
  return m::StatusTimer(*TEXT_COMPACTION_SEARCHER_LATENCY_SECONDS);
}
m::StatusTimer text_query_bm25_searcher_latency_seconds() {
  return m::StatusTimer(*TEXT_QUERY_BM25_SEARCHER_LATENCY_SECONDS);
}
m::StatusTimer text_query_tokens_searcher_latency_seconds() {
  return m::StatusTimer(*TEXT_QUERY_TOKENS_SEARCHER_LATENCY_SECONDS);
}
m::StatusTimer vector_compaction_prefetch_timer() {
  return m::StatusTimer(*VECTOR_COMPACTION_PREFETCH_SECONDS);
}
m::StatusTimer text_query_posting_lists_searcher_latency_seconds() {
  return m::StatusTimer(*TEXT_QUERY_POSTING_LISTS_SEARCHER_LATENCY_SECONDS);
}
m::StatusTimer text_query_term_ordinals_searcher_timer() {
  return m::StatusTimer(*TEXT_QUERY_TERM_ORDINALS_SEARCHER_LATENCY_SECONDS);
}

}  // namespace quorva::search::searcher
