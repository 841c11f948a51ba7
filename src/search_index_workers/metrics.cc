#include "search_index_workers/metrics.h"

#include "metrics/lazy.h"
#include "metrics/registry.h"
#include "metrics/reporting.h"

namespace quorva::search_index_workers {

namespace m = ::quorva::metrics;

namespace {

m::HistogramVec& histogram(const m::Lazy<m::HistogramVec>& h) { return *h; }

constinit const m::Lazy<m::HistogramVec> COMPACTION_BUILD_ONE_SECONDS{[] {
  return m::register_histogram_vec("compaction_build_one_seconds",
                                   "Time to run a single vector/text index compaction",
                                   {"status", "compaction_reason", "search_type"});
}};
constinit const m::Lazy<m::HistogramVec> SEARCH_WRITER_LOCK_WAIT_SECONDS{[] {
  return m::register_histogram_vec("search_writer_lock_wait_seconds",
                                   "The amount of time spent waiting for the writer lock to commit "
                                   "a vector/text index metadata change",
                                   {"search_type", "waiter"});
}};
constinit const m::Lazy<m::HistogramVec> DOCUMENTS_PER_SEARCH_INDEX_TOTAL{[] {
  return m::register_histogram_vec(
      "documents_per_search_index_total",
      "Total number of documents across all segments in a search index, including documents that "
      "were added to the index but are deleted and excluded from any search results",
      {"search_type"});
}};
constinit const m::Lazy<m::HistogramVec> SEARCH_FLUSH_MERGE_COMMIT_SECONDS{[] {
  return m::register_histogram_vec("search_flush_merge_commit_seconds",
                                   "Time to merge deletes and commit after flushing",
                                   {"status", "search_type", "merge_required"});
}};
constinit const m::Lazy<m::HistogramVec> DOCUMENTS_PER_SEARCH_SEGMENT_TOTAL{[] {
  return m::register_histogram_vec(
      "documents_per_search_segment_total",
      "Total number of documents in a specific search segment, including documents that were "
      "added to the segment but are deleted and excluded from any search results",
      {"search_type"});
}};
constinit const m::Lazy<m::HistogramVec> COMPACTION_COMPACTED_SEGMENTS_TOTAL{[] {
  return m::register_histogram_vec("compaction_compacted_segments_total",
                                   "Total number of compacted segments", {"search_type"});
}};
constinit const m::Lazy<m::HistogramVec> DOCUMENTS_PER_NEW_SEARCH_SEGMENT_TOTAL{[] {
  return m::register_histogram_vec("documents_per_new_search_segment_total",
                                   "Total number of documents in a newly built search index "
                                   "segment.",
                                   {"search_type"});
}};
constinit const m::Lazy<m::HistogramVec> SEARCH_COMPACTION_MERGE_COMMIT_SECONDS{[] {
  return m::register_histogram_vec("search_compaction_merge_commit_seconds",
                                   "Time to merge deletes and commit after compaction",
                                   {"status", "search_type", "merge_required"});
}};
constinit const m::Lazy<m::HistogramVec> DATABASE_SEARCH_INDEX_BUILD_ONE_SECONDS{[] {
  return m::register_histogram_vec("database_search_index_build_one_seconds",
                                   "Time to build one (multisegment) search index",
                                   {"status", "search_type"});
}};
constinit const m::Lazy<m::HistogramVec> NON_DELETED_DOCUMENTS_PER_SEARCH_INDEX_TOTAL{[] {
  return m::register_histogram_vec(
      "non_deleted_documents_per_search_index_total",
      "Total number of non-deleted documents across all segments in a search index segment, "
      "excluding documents that were added to the index but are deleted and excluded from any "
      "search results",
      {"search_type"});
}};
constinit const m::Lazy<m::HistogramVec> NON_DELETED_DOCUMENTS_PER_SEARCH_SEGMENT_TOTAL{[] {
  return m::register_histogram_vec(
      "non_deleted_documents_per_search_segment_total",
      "Total number of non-deleted documents in a specific search segment, excluding documents "
      "that were added to the segment but are deleted and excluded from any search results",
      {"search_type"});
}};
constinit const m::Lazy<m::HistogramVec> COMPACTION_COMPACTED_SEGMENT_NUM_DOCUMENTS_TOTAL{[] {
  return m::register_histogram_vec("compaction_compacted_segment_num_documents_total",
                                   "The number of documents in the newly generated compacted "
                                   "segment",
                                   {"search_type"});
}};

m::MetricLabel search_type(SearchType t) { return m::MetricLabel("search_type", search_type_label(t)); }

const m::MetricLabel kMergeUnknown("merge_required", "unknown");

void log_count(const m::Lazy<m::HistogramVec>& h, SearchType t, uint64_t count) {
  m::log_distribution_with_labels(histogram(h), static_cast<double>(count), {search_type(t)});
}

}  // namespace

std::string_view search_type_label(SearchType t) { return t == SearchType::Text ? "text" : "vector"; }

m::StatusTimer compaction_build_one_timer(SearchType t, CompactionReason reason) {
  m::StatusTimer timer(histogram(COMPACTION_BUILD_ONE_SECONDS));
  timer.add_label(search_type(t));
  timer.add_label(m::MetricLabel("compaction_reason", metric_label(reason)));
  return timer;
}

m::StatusTimer build_one_search_index_timer(SearchType t) {
  m::StatusTimer timer(histogram(DATABASE_SEARCH_INDEX_BUILD_ONE_SECONDS));
  timer.add_label(search_type(t));
  return timer;
}

m::StatusTimer search_flush_merge_commit_timer(SearchType t) {
  m::StatusTimer timer(histogram(SEARCH_FLUSH_MERGE_COMMIT_SECONDS));
  timer.add_label(search_type(t));
  timer.add_label(kMergeUnknown);
  return timer;
}

m::StatusTimer search_compaction_merge_commit_timer(SearchType t) {
  m::StatusTimer timer(histogram(SEARCH_COMPACTION_MERGE_COMMIT_SECONDS));
  timer.add_label(search_type(t));
  timer.add_label(kMergeUnknown);
  return timer;
}

void finish_search_index_merge_timer(m::StatusTimer timer, bool merge_required) {
  timer.replace_label(kMergeUnknown,
                      m::MetricLabel("merge_required", merge_required ? "required" : "not_required"));
  timer.finish();
}

m::Timer search_writer_lock_wait_timer(SearchType t, WriterLockWaiter waiter) {
  m::Timer timer = m::Timer::with_labels(histogram(SEARCH_WRITER_LOCK_WAIT_SECONDS));
  timer.add_label(search_type(t));
  timer.add_label(
      m::MetricLabel("waiter", waiter == WriterLockWaiter::Flusher ? "flusher" : "compactor"));
  return timer;
}

void log_documents_per_search_index(SearchType t, uint64_t count) {
  log_count(DOCUMENTS_PER_SEARCH_INDEX_TOTAL, t, count);
}
void log_non_deleted_documents_per_search_index(SearchType t, uint64_t count) {
  log_count(NON_DELETED_DOCUMENTS_PER_SEARCH_INDEX_TOTAL, t, count);
}
void log_documents_per_search_segment(SearchType t, uint64_t count) {
  log_count(DOCUMENTS_PER_SEARCH_SEGMENT_TOTAL, t, count);
}
void log_non_deleted_documents_per_search_segment(SearchType t, uint64_t count) {
  log_count(NON_DELETED_DOCUMENTS_PER_SEARCH_SEGMENT_TOTAL, t, count);
}
void log_documents_per_new_search_segment(SearchType t, uint64_t count) {
  log_count(DOCUMENTS_PER_NEW_SEARCH_SEGMENT_TOTAL, t, count);
}
void log_compaction_total_segments(SearchType t, uint64_t count) {
  log_count(COMPACTION_COMPACTED_SEGMENTS_TOTAL, t, count);
}
void log_compaction_compacted_segment_num_documents_total(SearchType t, uint64_t count) {
  log_count(COMPACTION_COMPACTED_SEGMENT_NUM_DOCUMENTS_TOTAL, t, count);
}

}  // namespace quorva::search_index_workers
