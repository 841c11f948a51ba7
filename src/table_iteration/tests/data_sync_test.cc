#include "table_iteration/data_sync.h"

#include "errors/error_chain.h"
#include "table_iteration/tests/fixture.h"

namespace quorva::table_iteration::testing {
namespace {
namespace data_sync_test {

using KV = std::pair<int64_t, int64_t>;
using InProgress = DataSyncPosition::InProgress;
using Synced = DataSyncPosition::Synced;

class DataSyncTest : public StoreTest {
 protected:
  DataSyncIterator sync_iterator(
      size_t page_size_limit, size_t max_rows_read = 1000, size_t page_bytes_limit = 1 << 20,
      sync_types::Duration freshness = sync_types::Duration::from_secs(30)) {
    return DataSyncIterator::make(rt_, reader_, std::make_shared<cp::NoopRetentionValidator>(),
                                  RepeatableTimestamp::min(), page_size_limit, page_bytes_limit,
                                  max_rows_read, freshness);
  }
  DataSyncPage page(const DataSyncIterator& it, std::optional<DataSyncPosition> position,
                    const TargetTables& targets) {
    return run(it.next_page(std::move(position), targets));
  }
  static TargetTables targets(std::initializer_list<TabletId> tables) {
    TargetTables out;
    for (const TabletId& t : tables) out.emplace(t, by_id_index(t));
    return out;
  }
  std::vector<ResolvedDocumentId> insert(const TabletId& t, int n) {
    std::vector<Write> writes;
    std::vector<ResolvedDocumentId> ids;
    for (int i = 0; i < n; ++i) {
      ids.push_back(new_id(t));
      writes.push_back({ids.back(), KV(i, i)});
    }
    commit(writes);
    return ids;
  }
  // The ids of a table in `by_id` order.
  std::vector<InternalDocumentId> sorted_ids(const TabletId& t) {
    std::vector<InternalDocumentId> out;
    for (const Expected& e : model(t, ts(now_), IndexedFields::by_id())) {
      out.push_back(e.doc.id().internal_document_id());
    }
    return out;
  }
  static std::vector<InternalDocumentId> ids_of(const std::vector<cp::DocumentLogEntry>& entries) {
    std::vector<InternalDocumentId> out;
    for (const auto& e : entries) out.push_back(e.id);
    return out;
  }
};

TEST_F(DataSyncTest, PositionOperations) {
  const TabletId a = tablet(1), b = tablet(2), c = tablet(3);
  const ResolvedDocumentId low = new_id(b);
  DataSyncPosition p;
  p.synced_tablets = {a};
  p.current_table = InProgress{b, low.developer_id};
  std::array<uint8_t, 16> zero{}, max{};
  max.fill(0xff);
  EXPECT_TRUE(is_captured(InternalDocumentId(a, value::InternalId(max)), p));
  EXPECT_TRUE(is_captured(InternalDocumentId(b, value::InternalId(zero)), p));
  EXPECT_TRUE(is_captured(low.internal_document_id(), p));
  EXPECT_FALSE(is_captured(InternalDocumentId(b, value::InternalId(max)), p));
  EXPECT_FALSE(is_captured(InternalDocumentId(c, value::InternalId(zero)), p));
  p.current_table = InProgress{b, std::nullopt};
  EXPECT_FALSE(is_captured(InternalDocumentId(b, value::InternalId(zero)), p));

  EXPECT_EQ(advance_to_next_table({a}, targets({c, a, b})),
            DataSyncPosition::CurrentTable(InProgress{b, std::nullopt}));
  EXPECT_EQ(advance_to_next_table({a, b}, targets({a, b})),
            DataSyncPosition::CurrentTable(Synced{}));

  // The current table leaves the selection: the next unsynced one starts, a dropped synced one
  // is forgotten.
  DataSyncPosition r;
  r.synced_tablets = {a, c};
  r.current_table = InProgress{b, low.developer_id};
  r.documents_synced_in_table = 5;
  reconcile_target_tables(r, targets({a}));
  EXPECT_EQ(r.synced_tablets, (std::set<TabletId>{a}));
  EXPECT_EQ(r.current_table, DataSyncPosition::CurrentTable(Synced{}));
  EXPECT_EQ(r.documents_synced_in_table, 0u);
  // A table added to a synced sync becomes current.
  reconcile_target_tables(r, targets({a, c}));
  EXPECT_EQ(r.current_table, DataSyncPosition::CurrentTable(InProgress{c, std::nullopt}));
  // A current table still selected stays.
  r.current_table = InProgress{c, low.developer_id};
  r.documents_synced_in_table = 3;
  reconcile_target_tables(r, targets({a, b, c}));
  EXPECT_EQ(r.current_table, DataSyncPosition::CurrentTable(InProgress{c, low.developer_id}));
  EXPECT_EQ(r.documents_synced_in_table, 3u);
}

TEST_F(DataSyncTest, FirstPages) {
  insert(tablet(1), 1);
  // Nothing selected: synced at once, an empty log page.
  DataSyncPage none = page(sync_iterator(10), std::nullopt, {});
  EXPECT_TRUE(none.entries.empty());
  EXPECT_EQ(none.position.current_table, DataSyncPosition::CurrentTable(Synced{}));
  EXPECT_EQ(none.position.synced_ts, ts(1));
  EXPECT_EQ(none.status, DataSyncStatus{DataSyncStatus::UpToDate{}});
  // One empty table: an empty by-id page, and the table is synced.
  DataSyncPage empty = page(sync_iterator(10), std::nullopt, targets({tablet(5)}));
  EXPECT_TRUE(empty.entries.empty());
  EXPECT_EQ(empty.position.synced_tablets, (std::set<TabletId>{tablet(5)}));
  EXPECT_EQ(empty.position.current_table, DataSyncPosition::CurrentTable(Synced{}));
  EXPECT_EQ(empty.position.synced_ts, ts(1));
  EXPECT_EQ(empty.status, DataSyncStatus{DataSyncStatus::UpToDate{}});

  EXPECT_THROW(
      {
        try {
          sync_iterator(10, 9);
        } catch (const errors::Error& e) {
          EXPECT_EQ(e.display(), "page_size_limit (10) must be <= max_rows_read (9)");
          throw;
        }
      },
      errors::Error);
}

TEST_F(DataSyncTest, CopiesTablesByIdThenFollowsTheLog) {
  const TabletId a = tablet(1), b = tablet(2);
  insert(a, 3);
  insert(b, 2);
  const auto a_ids = sorted_ids(a), b_ids = sorted_ids(b);
  const auto it = sync_iterator(3);
  const TargetTables tt = targets({a, b});

  DataSyncPage p1 = page(it, std::nullopt, tt);
  EXPECT_EQ(ids_of(p1.entries), a_ids);  // exactly one page of a...
  EXPECT_EQ(p1.status, (DataSyncStatus{DataSyncStatus::Snapshotting{a, 0, 3, 3}}));
  DataSyncPage p2 = page(it, p1.position, tt);
  EXPECT_TRUE(p2.entries.empty());  // ...and an empty one
  EXPECT_EQ(p2.position.current_table, DataSyncPosition::CurrentTable(InProgress{b, std::nullopt}));
  EXPECT_EQ(p2.position.documents_synced_in_table, 0u);
  DataSyncPage p3 = page(it, p2.position, tt);
  EXPECT_EQ(ids_of(p3.entries), b_ids);
  EXPECT_EQ(p3.position.current_table, DataSyncPosition::CurrentTable(Synced{}));
  EXPECT_EQ(p3.position.documents_synced, 5u);
  EXPECT_EQ(p3.status, DataSyncStatus{DataSyncStatus::UpToDate{}});
  EXPECT_EQ(p3.position.synced_ts, ts(2));

  // Synced: changes come from the log, and the status is stale until a page catches up.
  const ResolvedDocumentId added = new_id(b);
  commit({{added, KV(9, 9)}});
  DataSyncPage p4 = page(it, p3.position, tt);
  EXPECT_EQ(ids_of(p4.entries), std::vector<InternalDocumentId>{added.internal_document_id()});
  EXPECT_EQ(p4.position.synced_ts, ts(3));
  EXPECT_EQ(p4.status, DataSyncStatus{DataSyncStatus::UpToDate{}});

  // Adding a table to a synced sync copies it next, at the consistent timestamp (before the
  // insert); the log then brings the insert.
  const auto c_ids = insert(tablet(3), 1);
  const TargetTables more = targets({a, b, tablet(3)});
  DataSyncPage p5 = page(it, p4.position, more);
  EXPECT_TRUE(p5.entries.empty());
  EXPECT_EQ(p5.position.synced_ts, ts(3));
  EXPECT_EQ(p5.position.synced_tablets, (std::set<TabletId>{a, b, tablet(3)}));
  DataSyncPage p6 = page(it, p5.position, more);
  EXPECT_EQ(ids_of(p6.entries), std::vector<InternalDocumentId>{c_ids[0].internal_document_id()});
  EXPECT_EQ(p6.position.synced_ts, ts(4));
}

// While a table is copied and the consistent timestamp is too old, a log page sends only the
// changes the connector has the place of.
TEST_F(DataSyncTest, StaleCopyReadsALogPageOfCapturedChangesOnly) {
  const TabletId a = tablet(1), b = tablet(2), c = tablet(3);
  insert(a, 2);
  insert(b, 4);
  insert(c, 1);
  const auto b_ids = sorted_ids(b);
  const auto it = sync_iterator(2, 1000, 1 << 20, sync_types::Duration::from_nanos(3));
  const TargetTables tt = targets({a, b, c});
  DataSyncPage p1 = page(it, std::nullopt, tt);  // all of a (2 = page limit)
  DataSyncPage p2 = page(it, p1.position, tt);   // a is done
  DataSyncPage p3 = page(it, p2.position, tt);   // b's first two
  ASSERT_EQ(
      p3.position.current_table,
      DataSyncPosition::CurrentTable(InProgress{
          b, value::DeveloperDocumentId(value::TableNumber::try_from(2), b_ids[1].internal_id())}));
  // Changes to a (copied), to b at and before the cursor, to b after it, to c (not copied yet).
  const auto a_ids = sorted_ids(a);
  auto rid = [](const InternalDocumentId& id, uint32_t table) {
    return ResolvedDocumentId{
        id.table(),
        value::DeveloperDocumentId(value::TableNumber::try_from(table), id.internal_id())};
  };
  const Timestamp t1 = commit({{rid(a_ids[0], 1), KV(0, 1)}, {rid(b_ids[3], 2), KV(0, 1)}});
  const Timestamp t2 = commit({{rid(b_ids[1], 2), KV(0, 1)}});
  commit({{rid(sorted_ids(c)[0], 3), KV(0, 1)}});
  commit({{rid(b_ids[2], 2), std::nullopt}});
  DataSyncPage p4 = page(it, p3.position, tt);
  // 4 ns behind with a freshness of 3 ns: a log page. It holds two entries, the page limit, so it
  // ends at the boundary after them.
  ASSERT_EQ(p4.entries.size(), 2u);
  EXPECT_EQ(p4.entries[0].id, a_ids[0]);
  EXPECT_EQ(p4.entries[0].ts, t1);
  EXPECT_EQ(p4.entries[1].id, b_ids[1]);
  EXPECT_EQ(p4.entries[1].ts, t2);
  EXPECT_EQ(p4.position.synced_ts, t2);
  EXPECT_EQ(p4.position.current_table, p3.position.current_table);
  EXPECT_EQ(std::get<DataSyncStatus::Snapshotting>(p4.status.state).documents_synced, 6u);
  // Fresh again: the copy of b goes on from its cursor at the new consistent timestamp t2, where
  // b_ids[2] still exists.
  DataSyncPage p5 = page(it, p4.position, tt);
  EXPECT_EQ(ids_of(p5.entries), (std::vector<InternalDocumentId>{b_ids[2], b_ids[3]}));
  DataSyncPage p6 = page(it, p5.position, tt);  // b is done
  EXPECT_TRUE(p6.entries.empty());
  DataSyncPage p7 = page(it, p6.position, tt);  // c, as of t2
  ASSERT_EQ(p7.entries.size(), 1u);
  EXPECT_EQ(p7.entries[0].ts, ts(3));
  EXPECT_EQ(p7.position.current_table, DataSyncPosition::CurrentTable(Synced{}));
  EXPECT_EQ(p7.status, DataSyncStatus{DataSyncStatus::Stale{}});
  // The log brings the rest: c's change and b's deletion, nothing twice.
  DataSyncPage p8 = page(it, p7.position, tt);
  ASSERT_EQ(p8.entries.size(), 2u);
  EXPECT_EQ(p8.entries[0].id, sorted_ids(c)[0]);
  EXPECT_EQ(p8.entries[1].id, b_ids[2]);
  EXPECT_FALSE(p8.entries[1].value.has_value());
  EXPECT_EQ(p8.position.synced_ts, ts(now_));
  EXPECT_EQ(p8.status, DataSyncStatus{DataSyncStatus::UpToDate{}});
}

TEST_F(DataSyncTest, LogPagesEndAtTimestampBoundaries) {
  const TabletId a = tablet(1);
  const auto it0 = sync_iterator(2, 3);
  const TargetTables tt = targets({a});
  DataSyncPage start = page(it0, std::nullopt, tt);  // empty table: synced at ts 0
  ASSERT_EQ(start.position.current_table, DataSyncPosition::CurrentTable(Synced{}));
  const auto many = insert(a, 5);  // ts 1: five changes at one timestamp
  insert(a, 1);                    // ts 2
  insert(a, 1);                    // ts 3
  insert(a, 1);                    // ts 4
  // All five of ts 1 come together although the page limit is 2.
  DataSyncPage p1 = page(it0, start.position, tt);
  EXPECT_EQ(p1.entries.size(), 5u);
  EXPECT_EQ(p1.position.synced_ts, ts(1));
  EXPECT_EQ(p1.status, DataSyncStatus{DataSyncStatus::Stale{}});
  // Single-row timestamps: the page holds two groups and stops at the third.
  DataSyncPage p2 = page(it0, p1.position, tt);
  EXPECT_EQ(p2.entries.size(), 2u);
  EXPECT_EQ(p2.position.synced_ts, ts(3));
  DataSyncPage p3 = page(it0, p2.position, tt);
  EXPECT_EQ(p3.entries.size(), 1u);
  EXPECT_EQ(p3.position.synced_ts, ts(4));
  EXPECT_EQ(p3.status, DataSyncStatus{DataSyncStatus::UpToDate{}});
  EXPECT_EQ(p3.position.documents_synced, 8u);

  // The row budget: with at most 3 rows read, a page stops at the first boundary after them
  // and the group in progress is read again next time.
  const auto it = sync_iterator(3, 3);
  DataSyncPosition from = p3.position;
  from.synced_ts = ts(1);
  DataSyncPage q1 = page(it, from, tt);
  EXPECT_EQ(q1.entries.size(), 2u);  // ts 2 and 3
  EXPECT_EQ(q1.position.synced_ts, ts(3));
  DataSyncPage q2 = page(it, q1.position, tt);
  EXPECT_EQ(q2.entries.size(), 1u);
  EXPECT_EQ(q2.position.synced_ts, ts(4));
  (void)many;
}

TEST_F(DataSyncTest, CursorAheadOfTheDeploymentIsRejected) {
  insert(tablet(1), 1);
  DataSyncPosition p;
  p.current_table = Synced{};
  p.synced_ts = ts(5);
  try {
    page(sync_iterator(10), p, targets({tablet(1)}));
    ADD_FAILURE() << "should fail";
  } catch (const errors::Error& e) {
    EXPECT_TRUE(errors::is_bad_request(e));
    EXPECT_EQ(errors::short_msg(e), "InvalidDataSyncCursor");
    EXPECT_EQ(errors::msg(e), "data sync cursor is ahead of the deployment's latest timestamp");
  }
}

}  // namespace data_sync_test
}  // namespace
}  // namespace quorva::table_iteration::testing
