// The searcher's tunables read from their environment variables, in a process of its own (ctest
// sets the variables): two are read from names that differ from the knob's, and the knob's own
// name has no effect; the pools follow the concurrency knobs.
#include <gtest/gtest.h>

#include "search/searcher/searcher.h"
#include "search/searcher_knobs.h"

namespace quorva::search::searcher {
namespace {
namespace knobs_test {

TEST(SearcherKnobs, ReadFromTheirVariables) {
  EXPECT_EQ(*MAX_VECTOR_LRU_SIZE, 7u);
  EXPECT_EQ(*MAX_CONCURRENT_VECTOR_SEGMENT_PREFETCHES, 3u);
  EXPECT_EQ(*MAX_TEXT_LRU_ENTRIES, 120u);
  const SearcherPoolSizes p = pool_sizes();
  EXPECT_EQ(p.vector.workers, 5u);
  EXPECT_EQ(p.vector.queue, 10u);
  EXPECT_EQ(p.text.queue, 40u);
  EXPECT_EQ(p.vector_compactor.queue, 6u);
}

}  // namespace knobs_test
}  // namespace
}  // namespace quorva::search::searcher
