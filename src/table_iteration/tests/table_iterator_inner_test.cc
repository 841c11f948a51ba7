#include "table_iteration/table_iterator_inner.h"

#include "base/log/log.h"
#include "common/errors/database_errors.h"
#include "common/knobs/knobs.h"
#include "errors/error_metadata.h"
#include "table_iteration/tests/faulty_reader.h"
#include "table_iteration/tests/fixture.h"

namespace quorva::table_iteration::testing {
namespace {
namespace table_iterator_inner_test {

using common::interval::BinaryKey;

class InnerTest : public StoreTest {
 protected:
  TableIteratorInner inner(size_t page_size, Timestamp snapshot,
                           cp::PersistenceReaderPtr reader = nullptr) {
    return iterator(std::max<size_t>(page_size, 1), snapshot, std::move(reader)).inner();
  }
  TableIteratorInner inner_with_page(size_t page_size, Timestamp snapshot) {
    TableIteratorInner i = inner(1, snapshot);
    i.page_size = page_size;
    return i;
  }
  std::vector<ResolvedDocumentId> insert(const TabletId& t, int n) {
    std::vector<Write> writes;
    std::vector<ResolvedDocumentId> ids;
    for (int i = 0; i < n; ++i) {
      ids.push_back(new_id(t));
      writes.push_back({ids.back(), std::pair<int64_t, int64_t>(i, i)});
    }
    commit(writes);
    return ids;
  }
  std::vector<IndexKeyBytes> sorted_keys(const TabletId& t, Timestamp at) {
    std::vector<IndexKeyBytes> keys;
    for (const Expected& e : model(t, at, IndexedFields::by_id())) keys.push_back(e.key);
    return keys;
  }
};

TEST_F(InnerTest, FetchPageMovesTheCursorToTheLastKeyOrTheEnd) {
  const TabletId t = tablet(1);
  insert(t, 4);
  const Timestamp snapshot = ts(now_);
  const auto keys = sorted_keys(t, snapshot);
  auto after = [&](size_t i) { return CursorPosition::after(BinaryKey(keys[i].bytes())); };

  struct Case {
    size_t page_size;
    std::vector<size_t> page_lengths;
    std::vector<CursorPosition> cursors;
  };
  const std::vector<Case> cases = {
      {2, {2, 2, 0}, {after(1), after(3), CursorPosition::end()}},
      {4, {4, 0}, {after(3), CursorPosition::end()}},
      {5, {4}, {CursorPosition::end()}},
      {3, {3, 1}, {after(2), CursorPosition::end()}},
  };
  for (const Case& c : cases) {
    const TableIteratorInner in = inner(c.page_size, snapshot);
    TableScanCursor cursor;
    for (size_t p = 0; p < c.page_lengths.size(); ++p) {
      IndexPageRead page = run(in.fetch_page(by_id_index(t), t, cursor));
      ASSERT_EQ(page.entries.size(), c.page_lengths[p]) << c.page_size << " page " << p;
      EXPECT_EQ(cursor.index_key(), c.cursors[p]) << c.page_size << " page " << p;
    }
  }
  // An empty table: one empty page, straight to the end.
  TableScanCursor cursor;
  EXPECT_TRUE(run(inner(2, snapshot).fetch_page(by_id_index(tablet(9)), tablet(9), cursor))
                  .entries.empty());
  EXPECT_EQ(cursor.index_key(), CursorPosition::end());
  // Page size 0: an empty page and the cursor stays.
  TableScanCursor unmoved;
  EXPECT_TRUE(
      run(inner_with_page(0, snapshot).fetch_page(by_id_index(t), t, unmoved)).entries.empty());
  EXPECT_FALSE(unmoved.index_key().has_value());
}

TEST_F(InnerTest, FetchPageReadsAtTheNewestRepeatableTimestamp) {
  const TabletId t = tablet(1);
  const auto ids = insert(t, 2);
  const Timestamp snapshot = ts(now_);
  commit({{ids[0], std::pair<int64_t, int64_t>(7, 7)}});
  commit({{ids[1], std::nullopt}}, /*repeatable=*/false);  // not repeatable yet: not seen
  TableScanCursor cursor;
  IndexPageRead page = run(inner(10, snapshot).fetch_page(by_id_index(t), t, cursor));
  EXPECT_EQ(page.ts.ts(), ts(2));
  ASSERT_EQ(page.entries.size(), 2u);
  // A snapshot later than the stored timestamp wins.
  TableScanCursor c2;
  EXPECT_EQ(run(inner(10, ts(3)).fetch_page(by_id_index(t), t, c2)).ts.ts(), ts(3));
}

TEST_F(InnerTest, FetchPageRetriesTimeoutsAndRetentionErrorsOnce) {
  const TabletId t = tablet(1);
  insert(t, 3);
  const Timestamp snapshot = ts(now_);
  auto timeout = [] { return errors::database_timeout_error("Postgres"); };
  auto retention = [] {
    return errors::Error("snapshot too old").context(errors::ErrorMetadata::out_of_retention());
  };
  auto plain = [] { return errors::Error("disk on fire"); };
  struct Case {
    const char* name;
    std::vector<errors::Error> failures;
    bool succeeds;
    int warnings;
    int scans;
  };
  const std::vector<Case> cases = {
      {"no failure", {}, true, 0, 1},
      {"one timeout", {timeout()}, true, 1, 2},
      {"one retention error", {retention()}, true, 1, 2},
      {"two timeouts", {timeout(), timeout()}, false, 1, 2},
      {"other error", {plain()}, false, 0, 1},
  };
  for (const Case& c : cases) {
    auto faulty = std::make_shared<FaultyReader>(reader_);
    for (const auto& f : c.failures) faulty->scan_failures.push_back(f);
    log::CapturedLogs logs;
    TableScanCursor cursor;
    const TableIteratorInner in = inner(10, snapshot, faulty);
    std::string failure;
    try {
      IndexPageRead page = run(in.fetch_page(by_id_index(t), t, cursor));
      EXPECT_EQ(page.entries.size(), 3u) << c.name;
    } catch (const errors::Error& e) {
      failure = e.display();
    }
    EXPECT_EQ(failure.empty(), c.succeeds) << c.name << ": " << failure;
    if (!c.succeeds) {
      // The last error is returned and the cursor has not moved.
      EXPECT_EQ(failure, c.failures.back().display()) << c.name;
      EXPECT_FALSE(cursor.index_key().has_value()) << c.name;
    }
    int warnings = 0;
    for (const auto& r : logs.records()) {
      if (r.level == log::Level::warn &&
          r.message.starts_with("TableIterator hit retriable error ") &&
          r.message.ends_with(", retrying...")) {
        ++warnings;
      }
    }
    EXPECT_EQ(warnings, c.warnings) << c.name;
    // Each attempt reads the timestamp afresh.
    EXPECT_EQ(faulty->global_reads, faulty->scans) << c.name;
    EXPECT_EQ(faulty->scans, c.scans) << c.name;
  }
}

TEST_F(InnerTest, WalkDocumentLogYieldsFirstChangesOfDocumentsThatExisted) {
  const TabletId t = tablet(1), registered = tablet(2), other = tablet(3);
  const ResolvedDocumentId updated = new_id(t), deleted = new_id(t), created = new_id(t),
                           in_registered = new_id(registered), in_other = new_id(other);
  commit({{updated, std::pair<int64_t, int64_t>(1, 1)},
          {deleted, std::pair<int64_t, int64_t>(2, 2)},
          {in_registered, std::pair<int64_t, int64_t>(3, 3)},
          {in_other, std::pair<int64_t, int64_t>(4, 4)}});  // ts 1: the snapshot
  commit({{updated, std::pair<int64_t, int64_t>(1, 10)},
          {created, std::pair<int64_t, int64_t>(5, 5)}});  // ts 2
  commit({{updated, std::pair<int64_t, int64_t>(1, 11)},
          {created, std::pair<int64_t, int64_t>(5, 6)},
          {deleted, std::nullopt},
          {in_registered, std::nullopt},
          {in_other, std::nullopt}});  // ts 3
  const TableIteratorInner in = inner(10, ts(1));
  std::set<InternalId> seen;
  BufferedDocuments buffered = {{t, {}}, {registered, {}}};
  auto walk =
      in.walk_document_log(t, ts(1), RepeatableTimestamp::new_validated(ts(3)), seen, buffered);
  auto got = drain(walk);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (IdPrevTs{updated.internal_document_id(), PrevTs{ts(1)}}));
  EXPECT_EQ(got[1], (IdPrevTs{deleted.internal_document_id(), PrevTs{ts(1)}}));
  EXPECT_EQ(seen, (std::set<InternalId>{updated.developer_id.internal_id(),
                                        deleted.developer_id.internal_id(),
                                        created.developer_id.internal_id()}));
  // The first previous timestamp of every registered table's changes; unregistered tables none.
  EXPECT_EQ(buffered.size(), 2u);
  EXPECT_EQ(buffered[t].at(updated.developer_id.internal_id()), PrevTs{ts(1)});
  EXPECT_EQ(buffered[t].at(created.developer_id.internal_id()), std::nullopt);
  EXPECT_EQ(buffered[registered].at(in_registered.developer_id.internal_id()), PrevTs{ts(1)});

  // A window that starts later sees only what follows; seen documents yield nothing again.
  auto again =
      in.walk_document_log(t, ts(2), RepeatableTimestamp::new_validated(ts(3)), seen, buffered);
  EXPECT_TRUE(drain(again).empty());
  // An empty window reads nothing.
  std::set<InternalId> fresh;
  auto empty =
      in.walk_document_log(t, ts(3), RepeatableTimestamp::new_validated(ts(3)), fresh, buffered);
  EXPECT_TRUE(drain(empty).empty());
  // A start without a successor fails the stream.
  auto at_max = in.walk_document_log(
      t, Timestamp::max(), RepeatableTimestamp::new_validated(Timestamp::max()), fresh, buffered);
  EXPECT_NE(drain_failure(at_max), "");
}

TEST_F(InnerTest, LoadRevisionsAtSnapshotKeepsOrderSkipsDeletionsAndChecksBounds) {
  const TabletId t = tablet(1);
  const auto ids = insert(t, 5);     // ts 1
  commit({{ids[2], std::nullopt}});  // ts 2: deleted
  commit({{ids[0], std::pair<int64_t, int64_t>(0, 99)}, {ids[2], std::nullopt}}, true);  // ts 3
  auto faulty = std::make_shared<FaultyReader>(reader_);
  const TableIteratorInner in = inner(2, ts(2), faulty);
  // Revision lookups at the snapshot ts 2: ids 4, 3, 2 (deleted at 2), 1, 0 at ts 1.
  std::vector<IdPrevTs> ask = {{ids[4].internal_document_id(), PrevTs{ts(1)}},
                               {ids[3].internal_document_id(), PrevTs{ts(1)}},
                               {ids[2].internal_document_id(), PrevTs{ts(2)}},
                               {ids[1].internal_document_id(), PrevTs{ts(1)}},
                               {ids[0].internal_document_id(), PrevTs{ts(1)}}};
  auto revisions = in.load_revisions_at_snapshot_ts(cp::stream_from_vector(ask));
  auto got = drain(revisions);
  ASSERT_EQ(got.size(), 4u);
  const std::vector<size_t> order = {4, 3, 1, 0};
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(got[i].value, make_doc(ids[order[i]], static_cast<int64_t>(order[i]),
                                     static_cast<int64_t>(order[i])));
    EXPECT_EQ(got[i].ts, ts(1));
    EXPECT_EQ(got[i].prev_ts, std::nullopt);
  }
  EXPECT_EQ(faulty->revision_lookups, (std::vector<size_t>{2, 2, 1}));

  // A previous timestamp after the snapshot.
  auto late = in.load_revisions_at_snapshot_ts(cp::stream_from_vector(
      std::vector<IdPrevTs>{{ids[0].internal_document_id(), PrevTs{ts(3)}}}));
  EXPECT_EQ(drain_failure(late), "Querying a prev_ts 3 that does not lie within the snapshot 2");
  // A revision that does not exist.
  auto missing = in.load_revisions_at_snapshot_ts(cp::stream_from_vector(
      std::vector<IdPrevTs>{{ids[1].internal_document_id(), PrevTs{ts(2)}}}));
  EXPECT_EQ(drain_failure(missing), "Missing revision at snapshot: (" +
                                        ids[1].internal_document_id().debug_string() +
                                        ", PrevTs { prev_ts: Timestamp(2) })");
}

TEST_F(InnerTest, ReloadKeepsKeyOrderAndLoadsRunsOfIdsTogether) {
  const TabletId t = tablet(1);
  const auto ids = insert(t, 4);  // ts 1
  const auto expected = model(t, ts(1), IndexedFields::by_id());
  IterationDocuments::Docs docs;
  for (size_t i = 0; i < expected.size(); ++i) {
    // Id, Id, Full, Id in key order.
    IterationDocument doc = i == 2 ? IterationDocument::full(expected[i].doc, std::nullopt)
                                   : IterationDocument::id_only(expected[i].doc);
    docs.emplace(expected[i].key, std::pair{ts(1), std::move(doc)});
  }
  IterationDocuments held(std::move(docs));
  EXPECT_EQ(held.count_full(), 1u);
  auto faulty = std::make_shared<FaultyReader>(reader_);
  auto reloaded = inner(2, ts(1), faulty).reload_revisions_at_snapshot_ts(std::move(held));
  std::vector<cp::IndexScanItem> got = drain(reloaded);
  expect_matches(got, expected, "reload");
  EXPECT_EQ(faulty->revision_lookups, (std::vector<size_t>{2, 1}));
}

TEST_F(InnerTest, IterationDocumentsHoldAtMostDocumentsInMemoryWhole) {
  const TabletId t = tablet(1);
  const size_t limit = common::knobs::DOCUMENTS_IN_MEMORY.get();
  IterationDocuments held;
  std::vector<IndexKeyBytes> keys;
  for (size_t i = 0; i <= limit; ++i) {
    ResolvedDocument d = make_doc(new_id(t), static_cast<int64_t>(i), 0);
    keys.push_back(key_of(d, IndexedFields::by_id()));
    held.insert(keys.back(), ts(1), std::move(d), std::nullopt);
  }
  EXPECT_EQ(held.count_full(), limit);
  EXPECT_FALSE(held.docs().at(keys.back()).second.is_full());
  // Removing a whole document makes room for one more.
  auto removed = held.remove(keys.front());
  ASSERT_TRUE(removed && removed->second.is_full());
  EXPECT_EQ(held.count_full(), limit - 1);
  ResolvedDocument extra = make_doc(new_id(t), -1, 0);
  const IndexKeyBytes extra_key = key_of(extra, IndexedFields::by_id());
  held.insert(extra_key, ts(1), std::move(extra), ts(0));
  EXPECT_TRUE(held.docs().at(extra_key).second.is_full());
  EXPECT_EQ(held.count_full(), limit);
  EXPECT_FALSE(held.remove(keys.front()).has_value());
}

}  // namespace table_iterator_inner_test
}  // namespace
}  // namespace quorva::table_iteration::testing
