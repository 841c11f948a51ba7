// Retention deletes, table deletion and bulk import.
#include "sqlite/tests/retention_fixture.h"

namespace quorva::sqlite::testing {
namespace {
namespace retention_test {

using cp::Order;
using cp::TimestampRange;

TEST_F(SqliteTest, HasIndexEntries) {
  EXPECT_FALSE(run(store().has_index_entries()));
  write({entry(ts(1), doc_id(1, 1), 1)}, {});
  EXPECT_FALSE(run(store().has_index_entries()));
  write({}, {index_row(ts(1), index_id(1), {1}, doc_id(1, 1))});
  EXPECT_TRUE(run(store().has_index_entries()));
}

TEST_F(SqliteTest, DeleteRemovesARevisionAndEveryOlderOne) {
  auto a = doc_id(1, 1), b = doc_id(1, 2);
  write({entry(ts(5), a, 1), entry(ts(10), a, 2, ts(5)), entry(ts(15), a, 3, ts(10)),
         entry(ts(5), b, 1)},
        {});
  EXPECT_EQ(run(store().delete_({})), 0u);
  EXPECT_EQ(run(store().delete_({{ts(10), a.internal_document_id()}})), 2u);
  EXPECT_EQ(
      run(store().delete_({{ts(10), a.internal_document_id()}, {ts(4), b.internal_document_id()}})),
      0u);
  auto left = all(store().load_documents(TimestampRange::all(), Order::Asc, 100, noop()));
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].id, b.internal_document_id());
  EXPECT_EQ(left[1].ts, ts(15));
}

TEST_F(SqliteTest, DeleteTabletDocumentsTakesEveryRevisionOfThePickedDocuments) {
  auto a = doc_id(1, 1), other = doc_id(2, 1);
  write({entry(ts(5), a, 1), entry(ts(6), a, 2, ts(5)), entry(ts(7), a, std::nullopt, ts(6)),
         entry(ts(5), other, 1)},
        {index_row(ts(5), index_id(1), {1}, a)});
  EXPECT_EQ(run(store().delete_tablet_documents(tablet(1), 1)), 3u);
  EXPECT_EQ(run(store().delete_tablet_documents(tablet(1), 1)), 0u);
  RawDb raw(path_);
  EXPECT_EQ(raw.one("SELECT count(*) FROM documents"), "1");
  EXPECT_EQ(raw.one("SELECT count(*) FROM indexes"), "1");
  std::string err =
      failure(store().delete_tablet_documents(tablet(2), std::numeric_limits<size_t>::max()));
  EXPECT_NE(err.find("does not fit a signed 64-bit integer"), std::string::npos) << err;
  EXPECT_EQ(raw.one("SELECT count(*) FROM documents"), "1");
}

TEST_F(SqliteTest, DeleteIndexRowsByWholeKey) {
  auto a = doc_id(1, 1);
  std::vector<uint8_t> long_key(3000, 7);
  long_key.back() = 9;
  write({},
        {index_row(ts(5), index_id(1), long_key, a), index_row(ts(6), index_id(1), long_key, {}),
         index_row(ts(7), index_id(1), long_key, a), index_row(ts(8), index_id(1), long_key, a),
         index_row(ts(7), index_id(1), {1}, a), index_row(ts(7), index_id(2), long_key, a)});
  auto expired = common::index::IndexEntry::from_key(
      index_id(1), common::index::IndexKeyBytes(long_key), ts(7), false);
  ASSERT_TRUE(expired.key_suffix.has_value());  // stored whole, named split
  EXPECT_EQ(run(store().delete_index_rows({expired})), 3u);
  EXPECT_EQ(
      RawDb(path_).rows("SELECT ts, hex(index_id) = hex(x'01') FROM indexes ORDER BY index_id, ts"),
      (std::vector<std::vector<std::string>>{{"7", "0"}, {"8", "0"}, {"7", "0"}}));
}

TEST_F(RetentionTest, ReclaimIndexHistoryDeletesWhatNoSnapshotSees) {
  auto a = doc_id(1, 1), b = doc_id(1, 2), c = doc_id(1, 3);
  for (const auto& id : {a, b, c}) commit(ts(10), id, std::nullopt, std::nullopt, 1);
  commit(ts(20), a, 1, ts(10), 1);             // rewritten, same key
  commit(ts(20), b, 1, ts(10), 5);             // moved to another key
  commit(ts(20), c, 1, ts(10), std::nullopt);  // deleted
  auto scan = [&](uint64_t at) {
    auto items = all(store().index_scan(index_id(1), tablet(1), ts(at), cp::Interval::all(),
                                        Order::Asc, 10, noop()));
    std::vector<std::pair<std::vector<uint8_t>, uint64_t>> out;
    for (auto& [k, latest] : items) out.emplace_back(k.bytes(), latest.ts.nanos());
    return out;
  };
  auto before = scan(30);
  EXPECT_EQ(index_rows(), 7u);
  EXPECT_EQ(reclaim(0, 0).expired, 0u);  // a zero minimum snapshot does nothing
  auto result = reclaim(30, 0);
  // a: its row at 10. b: its row at 10 and the tombstone of key 1 at 20. c: the same two.
  EXPECT_EQ(result.expired, 5u);
  EXPECT_EQ(result.deleted, 5u);
  EXPECT_EQ(result.cursor.ts(), ts(29));
  EXPECT_EQ(index_rows(), 2u);
  EXPECT_EQ(scan(30), before);
}

TEST_F(SqliteTest, ImportsWriteEachListInItsOwnTransaction) {
  auto a = doc_id(1, 1), b = doc_id(1, 2), c = doc_id(1, 3);
  std::vector<std::vector<cp::DocumentLogEntry>> lists = {{entry(ts(1), a, 1), entry(ts(1), b, 1)},
                                                          {entry(ts(2), c, 1), entry(ts(1), a, 2)},
                                                          {entry(ts(3), c, 1)}};
  std::string err = failure(store().import_documents_batch(cp::stream_from_vector(lists)));
  EXPECT_NE(err.find("UNIQUE constraint failed"), std::string::npos) << err;
  auto log = all(store().load_documents(TimestampRange::all(), Order::Asc, 100, noop()));
  EXPECT_EQ(log.size(), 2u);  // the first list only

  std::vector<std::vector<cp::PersistenceIndexEntry>> index_lists = {
      {index_row(ts(1), index_id(1), {1}, a)}, {}, {index_row(ts(1), index_id(1), {2}, b)}};
  run(store().import_indexes_batch(cp::stream_from_vector(index_lists)));
  EXPECT_EQ(RawDb(path_).one("SELECT count(*) FROM indexes"), "2");
  run(store().import_documents_batch(
      cp::stream_from_vector(std::vector<std::vector<cp::DocumentLogEntry>>{})));
  run(store().finish_loading());
  run(store().shutdown());
  EXPECT_EQ(RawDb(path_).one("SELECT count(*) FROM documents"), "2");
}

}  // namespace retention_test
}  // namespace
}  // namespace quorva::sqlite::testing
