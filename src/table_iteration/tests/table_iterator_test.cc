#include "table_iteration/table_iterator.h"

#include "table_iteration/tests/faulty_reader.h"
#include "table_iteration/tests/fixture.h"

namespace quorva::table_iteration::testing {
namespace {
namespace table_iterator_test {

using KV = std::pair<int64_t, int64_t>;

class TableIteratorTest : public StoreTest {
 protected:
  std::vector<ResolvedDocumentId> insert(const TabletId& t, const std::vector<int64_t>& ks) {
    std::vector<Write> writes;
    std::vector<ResolvedDocumentId> ids;
    for (int64_t k : ks) {
      ids.push_back(new_id(t));
      writes.push_back({ids.back(), KV(k, k)});
    }
    commit(writes);
    return ids;
  }
  static std::vector<cp::IndexScanItem> keyed(std::vector<cp::LatestDocument> docs) {
    std::vector<cp::IndexScanItem> out;
    for (auto& d : docs) out.emplace_back(key_of(d.value, IndexedFields::by_id()), std::move(d));
    return out;
  }
};

TEST_F(TableIteratorTest, EmptyTableAndExactlyOnePageOfDocuments) {
  const TabletId t = tablet(1);
  auto empty = iterator(2, ts(0)).stream_documents_in_table(t, by_id_index(t), std::nullopt);
  EXPECT_TRUE(drain(empty).empty());

  insert(t, {1, 2});
  auto faulty = std::make_shared<FaultyReader>(reader_);
  auto two = iterator(2, ts(1), faulty).stream_documents_in_table(t, by_id_index(t), std::nullopt);
  expect_matches(keyed(drain(two)), model(t, ts(1), IndexedFields::by_id()), "two documents");
  EXPECT_EQ(faulty->scans, 2);  // a full page, then an empty one

  // into_stream over an empty table yields just the iterator.
  auto into = MultiTableIterator::into_stream_documents_in_table(
      iterator(2, ts(1)).multi({tablet(7)}), tablet(7), by_id_index(tablet(7)), std::nullopt);
  auto items = drain(into);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<MultiTableIterator>(items[0]));
}

TEST_F(TableIteratorTest, ChangesAfterTheSnapshotShowTheSnapshotRevision) {
  const TabletId t = tablet(1);
  const auto ids = insert(t, {1, 2, 3, 4});  // ts 1
  commit({{ids[1], KV(2, 20)}});             // ts 2: the snapshot
  const Timestamp snapshot = ts(2);
  commit({{ids[0], KV(1, 100)}, {ids[3], std::nullopt}});  // updated, deleted
  const ResolvedDocumentId created = new_id(t);
  commit({{created, KV(5, 5)}, {ids[1], KV(2, 200)}});
  auto scan = iterator(1, snapshot).stream_documents_in_table(t, by_id_index(t), std::nullopt);
  std::vector<cp::LatestDocument> got;
  while (auto d = pull(scan)) {
    got.push_back(std::move(*d));
    commit({{ids[2], KV(3, 300 + static_cast<int64_t>(got.size()))}});  // changes as it goes
  }
  const auto want = model(t, snapshot, IndexedFields::by_id());
  ASSERT_EQ(want.size(), 4u);  // the deleted one is there, the created one is not
  expect_matches(keyed(std::move(got)), want, "snapshot");
}

// Documents whose key moves forward past the cursor or back behind it come out once, at their
// snapshot key.
TEST_F(TableIteratorTest, KeysMovingAcrossTheCursor) {
  const TabletId t = tablet(1);
  const auto ids = insert(t, {10, 20, 30, 40, 50, 60});
  const Timestamp snapshot = ts(1);
  MultiTableIterator multi = iterator(2, snapshot).multi({t});
  auto scan =
      multi.stream_documents_in_table_by_index(t, by_k_index(t), k_fields(), TableScanCursor());
  std::vector<cp::IndexScanItem> got;
  got.push_back(*pull(scan));
  got.push_back(*pull(scan));
  // The cursor is after k=20. 10 -> 55 jumps ahead of it, 50 -> 5 falls behind it, 40 -> 35
  // stays ahead, 60 is deleted and a new document lands behind the cursor.
  commit({{ids[0], KV(55, 0)},
          {ids[4], KV(5, 0)},
          {ids[3], KV(35, 0)},
          {ids[5], std::nullopt},
          {new_id(t), KV(15, 0)}});
  while (auto item = pull(scan)) got.push_back(std::move(*item));
  expect_matches(got, model(t, snapshot, k_fields()), "moved keys");
}

TEST_F(TableIteratorTest, StartAfterAnId) {
  const TabletId t = tablet(1);
  insert(t, {1, 2, 3, 4, 5});
  const auto all = model(t, ts(1), IndexedFields::by_id());
  auto scan = iterator(2, ts(1)).stream_documents_in_table(t, by_id_index(t), all[1].doc.id());
  expect_matches(keyed(drain(scan)), std::vector<Expected>(all.begin() + 2, all.end()),
                 "after the second id");
}

TEST_F(TableIteratorTest, MultiTableRegistrationRules) {
  const TabletId a = tablet(1), b = tablet(2);
  const auto ids = insert(a, {1, 2});
  insert(b, {3});
  MultiTableIterator multi = iterator(1, ts(2)).multi({a});
  {
    auto first = multi.stream_documents_in_table(a, by_id_index(a), std::nullopt);
    // One iterator serves one scan at a time.
    EXPECT_THROW(multi.stream_documents_in_table(a, by_id_index(a), std::nullopt), errors::Error);
    commit({{ids[0], KV(1, 9)}});
    EXPECT_EQ(drain(first).size(), 2u);
  }
  EXPECT_EQ(multi.end_ts().ts(), ts(3));
  auto unregistered = multi.stream_documents_in_table(b, by_id_index(b), std::nullopt);
  EXPECT_EQ(drain_failure(unregistered),
            "this MultiTableIterator has already advanced from 2 to 3, but it has no buffered "
            "documents for table " +
                b.display());
  multi.unregister_table(a);
  try {
    multi.unregister_table(a);
    ADD_FAILURE() << "second unregister should fail";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(), "unregister_table on an unknown table");
  }
  EXPECT_THROW(iterator(0, ts(1)), errors::Error);
}

// A second scan of a table starting past a document recorded as changed cannot place it.
TEST_F(TableIteratorTest, RescanFromACursorPastARecordedChangeFails) {
  const TabletId t = tablet(1);
  const auto ids = insert(t, {1, 2, 3});
  MultiTableIterator multi = iterator(10, ts(1)).multi({t});
  commit({{ids[0], KV(1, 7)}, {ids[1], KV(2, 7)}, {ids[2], KV(3, 7)}});
  {
    auto scan = multi.stream_documents_in_table(t, by_id_index(t), std::nullopt);
    EXPECT_EQ(drain(scan).size(), 3u);
  }
  const auto all = model(t, ts(1), IndexedFields::by_id());
  {
    auto again = multi.stream_documents_in_table(t, by_id_index(t), all[1].doc.id());
    EXPECT_EQ(drain_failure(again),
              "Condition failed: `!cursor_has_walked(page_start.as_ref(), first_skipped_key)`");
  }
  // From the start it works: the recorded changes are placed at their snapshot keys.
  auto from_start = multi.stream_documents_in_table(t, by_id_index(t), std::nullopt);
  expect_matches(keyed(drain(from_start)), all, "rescan");
}

}  // namespace table_iterator_test
}  // namespace
}  // namespace quorva::table_iteration::testing
