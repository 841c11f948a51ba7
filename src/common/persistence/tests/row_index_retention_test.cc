#include "common/persistence/row_index_retention.h"

#include <gtest/gtest.h>

#include <map>

#include "base/log/log.h"
#include "common/metrics/shared_metrics.h"
#include "common/persistence/tests/retention_fixture.h"

namespace quorva::common::persistence {
namespace {
namespace row_index_retention_test {

using namespace testing;

index::IndexEntry row(uint8_t key, uint64_t at, bool deleted = false, uint8_t index = 1) {
  return index::IndexEntry::from_key(index_id(index), index::IndexKeyBytes({key}), ts(at), deleted);
}

uint64_t reason_count(std::string_view reason) {
  return common::metrics::RETENTION_EXPIRED_INDEX_ENTRY_TOTAL
      ->with_label_values({std::string(reason)})
      ->value.get();
}

TEST(ExpiredIndexEntries, FromRevisionPairs) {
  RetentionFixture f;
  uint64_t overwritten = reason_count("overwritten");
  uint64_t tombstone = reason_count("tombstone");
  uint64_t key_change = reason_count("key_change_tombstone");

  auto entries = run(collect_all(expired_index_entries(
      f.view(30), ts(0), RepeatableTimestamp::new_validated(ts(30)), f.indexes)));
  auto fields = fields_a();
  auto by_id = types::IndexedFields::by_id();
  auto b1 = doc(f.b, 1), c1 = doc(f.c, 1), d1 = doc(f.d, 1);
  // In log order (B, C, D at 20), per index in id order; A was never changed: nothing.
  std::vector<ExpiredIndexEntry> expected = {
      {ts(20), index::IndexEntry::from_key(index_id(1), key_of(b1, fields), ts(10), false)},
      {ts(20), index::IndexEntry::from_key(index_id(2), key_of(b1, by_id), ts(10), false)},
      {ts(20), index::IndexEntry::from_key(index_id(1), key_of(c1, fields), ts(10), false)},
      {ts(20), index::IndexEntry::from_key(index_id(1), key_of(c1, fields), ts(20), true)},
      {ts(20), index::IndexEntry::from_key(index_id(2), key_of(c1, by_id), ts(10), false)},
      {ts(20), index::IndexEntry::from_key(index_id(1), key_of(d1, fields), ts(10), false)},
      {ts(20), index::IndexEntry::from_key(index_id(1), key_of(d1, fields), ts(20), true)},
      {ts(20), index::IndexEntry::from_key(index_id(2), key_of(d1, by_id), ts(10), false)},
      {ts(20), index::IndexEntry::from_key(index_id(2), key_of(d1, by_id), ts(20), true)},
  };
  EXPECT_EQ(entries, expected);
  EXPECT_EQ(reason_count("overwritten") - overwritten, 6u);
  EXPECT_EQ(reason_count("tombstone") - tombstone, 2u);
  EXPECT_EQ(reason_count("key_change_tombstone") - key_change, 1u);

  // The end is excluded: nothing committed at 20 is read with min_snapshot_ts 20.
  auto before = run(collect_all(expired_index_entries(
      f.view(20), ts(0), RepeatableTimestamp::new_validated(ts(20)), f.indexes)));
  EXPECT_TRUE(before.empty());
}

TEST(ExpiredIndexEntries, MissingPreviousRevisionIsReportedAndSkipped) {
  RetentionFixture f;
  // A revision naming a previous one that document retention already removed.
  auto e = doc_id(1, 9);
  std::vector<DocumentLogEntry> log = {{ts(25), e.internal_document_id(), doc(e, 2), ts(15)}};
  run(f.p.write(log, {}, ConflictStrategy::Error));
  log::CapturedLogs logs;
  auto entries = run(collect_all(expired_index_entries(
      f.view(30), ts(21), RepeatableTimestamp::new_validated(ts(30)), f.indexes)));
  EXPECT_TRUE(entries.empty());
  EXPECT_TRUE(logs.contains("Skipping deleting indexes for " + e.internal_document_id().display() +
                            "@25. It has a prev_ts of 15 but no previous revision."));
}

TEST(PartitionChunk, NeverSplitsOneKey) {
  struct Case {
    std::vector<index::IndexEntry> rows;
    size_t batch_size;
    std::vector<std::vector<index::IndexEntry>> want;
  };
  const std::vector<Case> cases = {
      // A key's rows stay together; the batch overflows by the group.
      {{row(2, 1), row(1, 3), row(1, 1), row(1, 2)},
       2,
       {{row(1, 1), row(1, 2), row(1, 3)}, {row(2, 1)}}},
      {{row(4, 1), row(3, 1), row(2, 1), row(1, 1)},
       2,
       {{row(1, 1), row(2, 1)}, {row(3, 1), row(4, 1)}}},
      {{}, 2, {{}}},
      // Same key bytes in two indexes are two keys.
      {{row(1, 1, false, 2), row(1, 1, false, 1)},
       1,
       {{row(1, 1, false, 1)}, {row(1, 1, false, 2)}}},
      {{row(1, 5, true), row(1, 2)}, 1, {{row(1, 2), row(1, 5, true)}}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    std::vector<ExpiredIndexEntry> in;
    for (const auto& r : cases[i].rows) in.emplace_back(ts(50), r);
    auto batches = partition_chunk(std::move(in), cases[i].batch_size);
    std::vector<std::vector<index::IndexEntry>> got;
    for (const auto& batch : batches) {
      got.emplace_back();
      for (const auto& [expired_at, entry] : batch) got.back().push_back(entry);
    }
    EXPECT_EQ(got, cases[i].want) << "case " << i;
  }
}

TEST(DeleteExpiredChunk, CursorCandidateAndCounts) {
  MemoryPersistence p;
  std::vector<ExpiredIndexEntry> batch = {
      {ts(8), row(1, 2)}, {ts(3), row(2, 1)}, {ts(0), row(3, 0)}};
  auto [candidate, deleted] = run(delete_expired_chunk(p, batch, ts(5)));
  EXPECT_EQ(candidate, ts(7));
  EXPECT_EQ(deleted, 0u);  // none of the rows exists
  auto [low, none] = run(delete_expired_chunk(p, {{ts(3), row(2, 1)}}, ts(5)));
  EXPECT_EQ(low, ts(5));
  auto [same, zero] = run(delete_expired_chunk(p, {}, ts(5)));
  EXPECT_EQ(same, ts(5));
  EXPECT_EQ(zero, 0u);
  EXPECT_EQ(p.delete_calls.size(), 2u);  // an empty batch asks the driver nothing
}

TEST(DeleteExpiredEntries, ZeroMinSnapshotDoesNothing) {
  RetentionFixture f;
  int readers = f.p.readers;
  auto result = run(f.p.reclaim_index_history(f.indexes, std::make_shared<NoopRetentionValidator>(),
                                              RepeatableTimestamp::min(), ts(7)));
  EXPECT_EQ(result.cursor.ts(), ts(7));
  EXPECT_EQ(result.expired, 0u);
  EXPECT_EQ(result.deleted, 0u);
  EXPECT_EQ(f.p.readers, readers);
}

TEST(DeleteExpiredEntries, DeletesDeadRowsAndKeepsWhatSnapshotsSee) {
  RetentionFixture f;
  auto scan = [&](uint8_t index) {
    auto snap = f.view(30).read_snapshot(ts(30));
    auto [page, cursor] =
        run(snap.index_page(index_id(index), tablet(1), Interval::all(), Order::Asc, 100));
    std::vector<std::pair<index::IndexKeyBytes, Timestamp>> out;
    for (const auto& e : page) out.emplace_back(e->key, e->ts);
    return out;
  };
  auto by_a = scan(1), by_id = scan(2);
  EXPECT_EQ(f.p.store().indexes.size(), 15u);

  auto result = run(f.p.reclaim_index_history(f.indexes, std::make_shared<NoopRetentionValidator>(),
                                              RepeatableTimestamp::new_validated(ts(30)), ts(0)));
  EXPECT_EQ(result.cursor.ts(), ts(29));
  EXPECT_EQ(result.expired, 9u);
  EXPECT_EQ(result.deleted, 9u);
  EXPECT_EQ(f.p.store().indexes.size(), 6u);
  EXPECT_EQ(scan(1), by_a);
  EXPECT_EQ(scan(2), by_id);

  // A second pass names rows that are gone: nothing more is deleted.
  auto again = run(f.p.reclaim_index_history(f.indexes, std::make_shared<NoopRetentionValidator>(),
                                             RepeatableTimestamp::new_validated(ts(30)), ts(0)));
  EXPECT_EQ(again.expired, 9u);
  EXPECT_EQ(again.deleted, 0u);
}

TEST(DeleteExpiredEntries, ChunksSplitIntoParallelBatches) {
  RetentionFixture f;
  // 200 more documents of tablet 1, each moved to another key on "a" at 40: three expired rows
  // each, 600 in all, read in a chunk of 512 (four batches of about 128) and one of 88.
  for (int i = 0; i < 200; ++i) {
    auto id = doc_id(1, static_cast<uint8_t>(10 + i));
    f.commit(ts(30), id, std::nullopt, doc(id, 1));
  }
  for (int i = 0; i < 200; ++i) {
    auto id = doc_id(1, static_cast<uint8_t>(10 + i));
    auto old_doc = doc(id, 1);
    auto iid = id.internal_document_id();
    std::vector<DocumentLogEntry> log = {{ts(40), iid, doc(id, 2), ts(30)}};
    std::vector<PersistenceIndexEntry> rows = {
        {ts(40), index_id(1), key_of(old_doc, fields_a()), std::nullopt},
        {ts(40), index_id(1), key_of(doc(id, 2), fields_a()), iid},
        {ts(40), index_id(2), key_of(old_doc, types::IndexedFields::by_id()), iid}};
    run(f.p.write(log, rows, ConflictStrategy::Error));
  }
  auto result = run(f.p.reclaim_index_history(f.indexes, std::make_shared<NoopRetentionValidator>(),
                                              RepeatableTimestamp::new_validated(ts(50)), ts(25)));
  EXPECT_EQ(result.cursor.ts(), ts(49));
  EXPECT_EQ(result.expired, 600u);
  EXPECT_EQ(result.deleted, 600u);
  // No delete names more than a batch (128, plus at most one row of an overflowing key), and
  // every expired row is named exactly once.
  size_t named = 0;
  for (const auto& call : f.p.delete_calls) {
    EXPECT_LE(call.size(), 129u);
    named += call.size();
  }
  EXPECT_EQ(named, 600u);
  EXPECT_GE(f.p.delete_calls.size(), 5u);
}

TEST(DeleteExpiredEntries, RowsOfOneKeyAreDeletedOldestFirst) {
  RetentionFixture f;
  run(f.p.reclaim_index_history(f.indexes, std::make_shared<NoopRetentionValidator>(),
                                RepeatableTimestamp::new_validated(ts(30)), ts(0)));
  // Per key: the call in which each row was deleted. A key's tombstone must go in a later call
  // than the older row it hides, or a reader between the two would see the deleted document.
  std::map<std::pair<types::IndexId, std::vector<uint8_t>>,
           std::vector<std::pair<Timestamp, size_t>>>
      by_key;
  for (size_t call = 0; call < f.p.delete_calls.size(); ++call) {
    for (const auto& e : f.p.delete_calls[call]) {
      by_key[{e.index_id, e.key_prefix}].emplace_back(e.ts, call);
    }
  }
  size_t keys_with_two_rows = 0;
  for (auto& [key, rows] : by_key) {
    std::sort(rows.begin(), rows.end());
    for (size_t i = 1; i < rows.size(); ++i) EXPECT_LT(rows[i - 1].second, rows[i].second);
    if (rows.size() > 1) ++keys_with_two_rows;
  }
  EXPECT_EQ(keys_with_two_rows, 3u);  // C's old key on "a", D's key on both indexes
}

TEST(DeleteExpiredEntries, DriverDeletingMoreThanAskedFailsThePass) {
  RetentionFixture f;
  f.p.extra_reported_deletes = 1;
  log::CapturedLogs logs;
  std::string error =
      error_of(f.p.reclaim_index_history(f.indexes, std::make_shared<NoopRetentionValidator>(),
                                         RepeatableTimestamp::new_validated(ts(30)), ts(0)));
  // All nine rows go in one batch, deleted in two rounds that each over-report by one.
  EXPECT_EQ(error, "retention wanted to delete 9 entries but found 11 to delete");
  EXPECT_TRUE(logs.contains(log::Level::error, error));
}

TEST(DeleteExpiredEntries, FailuresEndThePass) {
  RetentionFixture f;
  f.p.fail_deletes = true;
  EXPECT_EQ(
      error_of(f.p.reclaim_index_history(f.indexes, std::make_shared<NoopRetentionValidator>(),
                                         RepeatableTimestamp::new_validated(ts(30)), ts(0))),
      "delete failed");
  f.p.fail_deletes = false;
  // The revision stream's failure (a read outside retention) ends the pass unchanged.
  EXPECT_EQ(error_of(f.p.reclaim_index_history(f.indexes, std::make_shared<BoundValidator>(ts(5)),
                                               RepeatableTimestamp::new_validated(ts(30)), ts(0))),
            "snapshot 0 is out of retention");
}

}  // namespace row_index_retention_test
}  // namespace
}  // namespace quorva::common::persistence
