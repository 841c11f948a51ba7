#include "database/pending_writes.h"

#include <gtest/gtest.h>

#include "database/tests/test_util.h"

namespace quorva::database {
namespace {
namespace pending_writes_test {

using common::document::PackedDocument;
using common::interval::Interval;
using namespace testing;  // NOLINT

Timestamp ts(uint64_t n) { return Timestamp::from_u64(n); }

// A snapshot that is the list of what was applied to it.
struct FakeSnapshot {
  std::vector<std::pair<Timestamp, value::ResolvedDocumentId>> applied;
  void update(const DocumentUpdate& u, Timestamp at) { applied.emplace_back(at, u.id); }
  friend bool operator==(const FakeSnapshot&, const FakeSnapshot&) = default;
};

PackedDocument packed(uint8_t fill) {
  return PackedDocument::pack(doc(doc_id(0xA0, 7, fill), O({})));
}

PackedUpdates updates(std::vector<PackedDocumentUpdate> list) {
  return std::make_shared<const std::vector<PackedDocumentUpdate>>(std::move(list));
}

TEST(PendingWrites, OrderSnapshotsAndConflicts) {
  PendingWrites<FakeSnapshot> pending;
  TransactionReadSet reads;
  reads.record_indexed_derived(TabletIndexName::by_id(tablet(0xA0)), {}, Interval::all());
  auto all = std::move(reads).into_read_set();
  EXPECT_FALSE(pending.min_ts());
  EXPECT_FALSE(pending.latest_snapshot());
  EXPECT_FALSE(pending.is_stale(all));

  auto a = packed(1), b = packed(2), c = packed(3);
  auto h100 = pending.push_back(ts(100), updates({{a.id(), std::nullopt, a}}),
                                WriteSource::system("one"), FakeSnapshot{{{ts(100), a.id()}}});
  pending.push_back(ts(105), updates({{b.id(), c, b}}), WriteSource::system("two"),
                    FakeSnapshot{{{ts(105), b.id()}}});
  EXPECT_EQ(pending.min_ts(), ts(100));
  EXPECT_EQ(pending.latest_snapshot(), (FakeSnapshot{{{ts(105), b.id()}}}));

  auto conflict = pending.is_stale(all);
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict->write_ts, ts(100));
  EXPECT_EQ(conflict->source.display_name(), "one");

  pending.recompute_pending_snapshots(FakeSnapshot{});
  EXPECT_EQ(pending.latest_snapshot(), (FakeSnapshot{{{ts(100), a.id()}, {ts(105), b.id()}}}));

  auto first = pending.pop_first(h100);
  EXPECT_EQ(first.snapshot, (FakeSnapshot{{{ts(100), a.id()}}}));
  // The remaining update overlaps through its new document first.
  auto second = pending.is_stale(all);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->read.id, b.id());
}

TEST(PendingWritesDeathTest, OutOfOrder) {
  PendingWrites<FakeSnapshot> pending;
  pending.push_back(ts(10), updates({}), WriteSource::system("x"), {});
  EXPECT_DEATH(pending.push_back(ts(10), updates({}), WriteSource::system("x"), {}), "10 >= 10");
  EXPECT_DEATH(pending.pop_first(PendingWriteHandle{ts(11)}),
               "pending write handle ts 11 does not match first pending write 10");
  PendingWrites<FakeSnapshot> empty;
  EXPECT_DEATH(empty.pop_first(PendingWriteHandle{ts(3)}), "commit at 3 not pending");
}

}  // namespace pending_writes_test
}  // namespace
}  // namespace quorva::database
