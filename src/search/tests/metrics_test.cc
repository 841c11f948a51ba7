// The reporting functions of the search metrics: their label values and histogram kinds.
#include "search/metrics.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorva::search {
namespace {
namespace metrics_test {

uint64_t histogram_count(const HistogramVec& vec, const std::vector<std::string>& labels) {
  return const_cast<HistogramVec&>(vec).with_label_values(labels)->value.count();
}

TEST(SearchMetricsTest, LabelValues) {
  log_search_term_edit_distance(0, false);
  log_search_term_edit_distance(2, true);
  log_search_term_edit_distance(2, true);
  EXPECT_EQ(SEARCH_SEARCH_TERM_EDIT_DISTANCE_TOTAL->with_label_values({"0", "false"})->value.get(),
            1u);
  EXPECT_EQ(SEARCH_SEARCH_TERM_EDIT_DISTANCE_TOTAL->with_label_values({"2", "true"})->value.get(),
            2u);

  { StatusTimer dropped = upload_archive_timer(SearchFileType::TextDeletedTerms); }
  EXPECT_EQ(histogram_count(*SEARCH_UPLOAD_ARCHIVE_SECONDS, {"error", "text_deleted_terms"}), 1u);

  finish_search(search_timer("quorva"), std::vector<int>{});
  EXPECT_EQ(histogram_count(*SEARCH_INDEX_MANAGER_SEARCH_SECONDS, {"success", "quorva"}), 1u);
  EXPECT_EQ(SEARCH_INDEX_MANAGER_RESULTS_TOTAL->value().count(), 1u);
  EXPECT_EQ(SEARCH_INDEX_MANAGER_RESULTS_TOTAL->value().sum(), 0.0);

  log_compacted_segment_size_bytes(10, SearchType::Text);
  log_compacted_segment_size_bytes(10, SearchType::Vector);
  EXPECT_EQ(histogram_count(*COMPACTION_COMPACTED_SEGMENT_SIZE_BYTES, {"text"}), 1u);
  EXPECT_EQ(histogram_count(*COMPACTION_COMPACTED_SEGMENT_SIZE_BYTES, {"vector"}), 1u);

  log_query_reads_outcome(true);
  EXPECT_EQ(SEARCH_QUERY_READS_OVERLAPS_TOTAL->with_label_values({"true"})->value.get(), 1u);
  EXPECT_EQ(debug_name(SearchFileType::FragmentedVectorSegment), "FragmentedVectorSegment");
  EXPECT_EQ(label_value(SearchFileType::VectorIdTracker), "vector_id_tracker");
}

}  // namespace metrics_test
}  // namespace
}  // namespace quorva::search
