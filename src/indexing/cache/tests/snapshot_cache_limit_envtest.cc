// Run twice, with MAX_TRANSACTION_CACHE_SIZE_BYTES=998 and =997: packed lengths grow in steps of
// four bytes, so one run fills the cache exactly to its limit and the other one byte beyond it.
#include <gtest/gtest.h>

#include "indexing/cache/database_index_snapshot_cache.h"
#include "indexing/cache/metrics.h"
#include "indexing/cache/tests/snapshot_cache_fixture.h"

namespace quorva::indexing {
namespace {

using namespace testing;

TEST(DatabaseIndexSnapshotCacheLimit, RefusesOnlyOnceAboveTheLimit) {
  const uint64_t limit = max_transaction_cache_size();
  ASSERT_LT(limit, 16777216u) << "the knob was not read from the environment";
  IndexId idx = index_id(1);
  PackedDocument first = sized_at_least(1, limit);
  ASSERT_LE(first.packed_len(), limit + 1);
  const bool exact = first.packed_len() == limit;

  DatabaseIndexSnapshotCache c;
  ASSERT_TRUE(c.populate(idx, true, raw_key({1}), ts(1), first));
  // At the limit another one is still accepted (and may carry the size over it); beyond it not.
  EXPECT_EQ(c.populate(idx, true, raw_key({2}), ts(1), padded(2, 0)), exact);
  uint64_t size = c.size();
  size_t cached = c.index(idx)->cached_documents.size();
  EXPECT_FALSE(c.populate(idx, true, raw_key({3}), ts(1), padded(3, 0)));
  EXPECT_FALSE(c.populate(idx, false, raw_key({3}), ts(1), padded(3, 0)));
  EXPECT_EQ(c.size(), size);
  EXPECT_EQ(c.index(idx)->cached_documents.size(), cached);
  EXPECT_FALSE(c.index(idx)->intervals.contains(std::vector<uint8_t>{3}));

  // Brought forward over a write it cannot take: emptied, and the clearing is counted.
  c.add_interval(idx, range(0, 9));
  uint64_t cleared = TRANSACTION_INDEX_CACHE_CLEARED_TOTAL->value().get();
  EXPECT_FALSE(c.apply_write(ts(5), idx, true, write(std::nullopt, std::vector<uint8_t>{4}, 4)));
  EXPECT_EQ(c.size(), 0u);
  EXPECT_TRUE(c.tracked_index_ids().empty());
  EXPECT_EQ(TRANSACTION_INDEX_CACHE_CLEARED_TOTAL->value().get(), cleared + 1);
}

}  // namespace
}  // namespace quorva::indexing
