// Runs with INDEX_RETENTION_DELETE_CHUNK=0, INDEX_RETENTION_DELETE_PARALLEL=0,
// DOCUMENTS_IN_MEMORY=0 and RETENTION_DELETE_BATCH=1: zero counts read as 1, and retention and
// revision pairs work in chunks of one entry.
#include <gtest/gtest.h>

#include "common/knobs/knobs.h"
#include "common/persistence/row_index_retention.h"
#include "common/persistence/tests/retention_fixture.h"

namespace quorva::common::persistence {
namespace {

using namespace testing;

TEST(ZeroKnobs, ReadAsOne) {
  EXPECT_EQ(knobs::INDEX_RETENTION_DELETE_CHUNK.get(), 1u);
  EXPECT_EQ(knobs::INDEX_RETENTION_DELETE_PARALLEL.get(), 1u);
  EXPECT_EQ(knobs::DOCUMENTS_IN_MEMORY.get(), 1u);
  EXPECT_EQ(knobs::RETENTION_DELETE_BATCH.get(), 1u);
}

TEST(ZeroKnobs, RevisionPairsOneEntryPerChunk) {
  RetentionFixture f;
  int reads = f.p.store().previous_revision_reads;
  auto pairs = run(collect_all(
      f.p.reader()->load_revision_pairs(std::nullopt, TimestampRange::all(), Order::Asc, 1,
                                        std::make_shared<NoopRetentionValidator>())));
  EXPECT_EQ(pairs.size(), 7u);
  // One batched lookup per chunk: here one per entry.
  EXPECT_EQ(f.p.store().previous_revision_reads - reads, 7);
}

TEST(ZeroKnobs, PassesReturnEarlyOnceTheCursorMoved) {
  RetentionFixture f;
  auto min_snapshot = RepeatableTimestamp::new_validated(ts(30));
  // Chunks of one entry: the first chunk moves the cursor to 19 with one entry read (not above
  // the batch of 1); the second brings the count to 2 and the pass returns.
  auto first = run(f.p.reclaim_index_history(f.indexes, std::make_shared<NoopRetentionValidator>(),
                                             min_snapshot, ts(0)));
  EXPECT_EQ(first.cursor.ts(), ts(19));
  EXPECT_EQ(first.expired, 2u);
  EXPECT_EQ(first.deleted, 2u);
  // From 19 on, the cursor stays at 19 while the rest of the entries of 20 are read: a pass whose
  // cursor did not move never returns early, so this one finishes.
  auto second = run(f.p.reclaim_index_history(f.indexes, std::make_shared<NoopRetentionValidator>(),
                                              min_snapshot, first.cursor.ts()));
  EXPECT_EQ(second.cursor.ts(), ts(29));
  EXPECT_EQ(second.expired, 9u);
  EXPECT_EQ(second.deleted, 7u);
  EXPECT_EQ(f.p.store().indexes.size(), 6u);
}

}  // namespace
}  // namespace quorva::common::persistence
