#include "indexing/cache/metrics.h"

#include <gtest/gtest.h>

#include "indexing/cache/tests/metrics_util.h"
#include "metrics/reporting.h"

namespace quorva::indexing {
namespace {
namespace metrics_test {

namespace m = ::quorva::metrics;

template <typename T>
std::pair<std::string, std::string> name_and_help(const T& metric) {
  auto families = metric.collect();
  if (families.empty()) return {metric.name(), metric.help()};
  return {families[0].name, families[0].help};
}

TEST(IndexingMetrics, NamesAndHelpTexts) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(name_and_help(*INDEX_CACHE_BYTES),
            P("index_cache_bytes", "Approximate size in bytes used by IndexCache"));
  EXPECT_EQ(name_and_help(*INDEX_CACHE_GET_SECONDS),
            P("index_cache_get_seconds", "Time to execute IndexCache::get in seconds"));
  EXPECT_EQ(name_and_help(*INDEX_CACHE_POPULATE_SECONDS),
            P("index_cache_populate_seconds", "Time to execute IndexCache::populate in seconds"));
  EXPECT_EQ(
      name_and_help(*INDEX_CACHE_INVALIDATION_TOTAL),
      P("index_cache_invalidation_total", "Count of IndexCache entries invalidated by writes"));
  EXPECT_EQ(name_and_help(*INDEX_CACHE_SIZE_EVICTION_TOTAL),
            P("index_cache_size_eviction_total",
              "Count of IndexCache entries evicted because the cache exceeded its capacity"));
  EXPECT_EQ(
      name_and_help(*INDEX_CACHE_APPLY_WRITES_SECONDS),
      P("index_cache_apply_writes_seconds", "Time to execute IndexCache::apply_writes in seconds"));
  EXPECT_EQ(name_and_help(*TRANSACTION_INDEX_CACHE_HIT_TOTAL),
            P("transaction_index_cache_hit_total",
              "Count of transaction index cache reads, labeled with cache hits"));
  EXPECT_EQ(
      name_and_help(*TRANSACTION_INDEX_CACHE_CLEARED_TOTAL),
      P("transaction_index_cache_cleared_total", "Count of times transaction cache was cleared"));
  EXPECT_EQ(name_and_help(*TRANSACTION_INDEX_CACHE_MAX_SIZE_BYTES),
            P("transaction_index_cache_max_size_bytes",
              "Size of transaction cache before pruning to only intervals read"));
  EXPECT_EQ(name_and_help(*TRANSACTION_INDEX_CACHE_RETAINED_SIZE_BYTES),
            P("transaction_index_cache_retained_size_bytes",
              "Size of transaction cache after pruning to just the intervals read"));
}

TEST(IndexingMetrics, RecordingFunctions) {
  log_index_cache_size(12345);
  EXPECT_EQ(INDEX_CACHE_BYTES->value().get(), 12345.0);

  uint64_t hits = testing::counter_value(*TRANSACTION_INDEX_CACHE_HIT_TOTAL, "hit", "true");
  uint64_t misses = testing::counter_value(*TRANSACTION_INDEX_CACHE_HIT_TOTAL, "hit", "false");
  log_transaction_cache_query(true);
  log_transaction_cache_query(false);
  log_transaction_cache_query(false);
  EXPECT_EQ(testing::counter_value(*TRANSACTION_INDEX_CACHE_HIT_TOTAL, "hit", "true"), hits + 1);
  EXPECT_EQ(testing::counter_value(*TRANSACTION_INDEX_CACHE_HIT_TOTAL, "hit", "false"), misses + 2);

  uint64_t invalidations = INDEX_CACHE_INVALIDATION_TOTAL->value().get();
  log_index_cache_invalidation();
  EXPECT_EQ(INDEX_CACHE_INVALIDATION_TOTAL->value().get(), invalidations + 1);

  uint64_t timed = INDEX_CACHE_APPLY_WRITES_SECONDS->value().count();
  { auto timer = cache_apply_writes_timer(); }
  EXPECT_EQ(INDEX_CACHE_APPLY_WRITES_SECONDS->value().count(), timed + 1);
}

}  // namespace metrics_test
}  // namespace
}  // namespace quorva::indexing
