#include "common/persistence/repeatable.h"

#include <gtest/gtest.h>

#include "common/persistence/tests/memory_persistence.h"

namespace quorva::common::persistence {
namespace {
namespace repeatable_test {

using namespace testing;

// Three documents of tablet 1 with index rows on "a" (values 1, 2, 3), written at 10, 20, 30.
struct Indexed {
  MemoryPersistence p;
  std::vector<document::ResolvedDocument> docs;
  std::vector<index::IndexKeyBytes> keys;
  Indexed() {
    std::vector<DocumentLogEntry> log;
    std::vector<PersistenceIndexEntry> rows;
    for (int i = 1; i <= 3; ++i) {
      auto id = doc_id(1, static_cast<uint8_t>(i));
      docs.push_back(doc(id, i));
      keys.push_back(key_of(docs.back(), fields_a()));
      log.push_back({ts(10 * i), id.internal_document_id(), docs.back(), std::nullopt});
      rows.push_back({ts(10 * i), index_id(1), keys.back(), id.internal_document_id()});
    }
    run(p.write(log, rows, ConflictStrategy::Error));
  }
  RepeatablePersistence view(uint64_t bound, RetentionValidatorPtr v = nullptr) {
    if (!v) v = std::make_shared<NoopRetentionValidator>();
    return RepeatablePersistence(p.reader(), RepeatableTimestamp::new_validated(ts(bound)), v);
  }
};

TEST(RepeatablePersistence, SnapshotsUpToTheBound) {
  Indexed s;
  auto validator = std::make_shared<BoundValidator>(ts(5));
  auto view = s.view(20, validator);
  EXPECT_EQ(view.read_snapshot(ts(20)).timestamp(), ts(20));
  EXPECT_EQ(validator->optimistic_calls, 1);
  try {
    view.read_snapshot(ts(21));
    ADD_FAILURE() << "no error";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(), "Condition failed: `at <= self.upper_bound` (21 vs 20)");
  }
  // Refused before the validator is asked.
  EXPECT_EQ(validator->optimistic_calls, 1);
  try {
    view.read_snapshot(ts(4));
    ADD_FAILURE() << "no error";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(), "snapshot 4 is out of retention");
  }
}

TEST(RepeatablePersistence, DocumentReadsStopAtTheBound) {
  Indexed s;
  auto view = s.view(20);
  auto all = run(collect_all(view.load_documents(TimestampRange::all(), Order::Asc)));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.back().ts, ts(20));
  auto desc = run(collect_all(view.load_documents_from_table(
      tablet(1), TimestampRange::half_open(ts(15), ts(100)), Order::Desc)));
  ASSERT_EQ(desc.size(), 1u);
  EXPECT_EQ(desc[0].ts, ts(20));
  // A range ending below the bound is passed on unchanged.
  auto below =
      run(collect_all(view.load_documents(TimestampRange::half_open(ts(0), ts(11)), Order::Asc)));
  ASSERT_EQ(below.size(), 1u);
  auto pairs =
      run(collect_all(view.load_revision_pairs(std::nullopt, TimestampRange::all(), Order::Asc)));
  EXPECT_EQ(pairs.size(), 2u);
}

TEST(RepeatablePersistence, PreviousRevisionsBeyondTheBoundReadNothing) {
  Indexed s;
  auto view = s.view(20);
  auto iid = doc_id(1, 1).internal_document_id();
  EXPECT_EQ(error_of(view.previous_revisions_of_documents({{iid, ts(40), ts(30)}})),
            "Condition failed: `*prev_ts <= self.upper_bound` (30 vs 20)");
  EXPECT_EQ(s.p.store().previous_revision_reads, 0);
  auto found = run(view.previous_revisions_of_documents({{iid, ts(15), ts(10)}}));
  EXPECT_EQ(found.size(), 1u);
  EXPECT_EQ(s.p.store().previous_revision_reads, 1);
}

TEST(PersistenceSnapshot, IndexPagesStopWhenFull) {
  Indexed s;
  auto snap = s.view(30).read_snapshot(ts(30));
  auto all = Interval::all();

  auto [page, cursor] = run(snap.index_page(index_id(1), tablet(1), all, Order::Asc, 2));
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0]->key, s.keys[0]);
  EXPECT_EQ(page[0]->ts, ts(10));
  EXPECT_EQ(page[0]->value, document::PackedDocument::pack(s.docs[0]));
  EXPECT_EQ(cursor, interval::CursorPosition::after(interval::BinaryKey(s.keys[1].bytes())));

  // The rest of the range: one entry, then End.
  auto rest = all.split(cursor, Order::Asc).second;
  auto [page2, cursor2] = run(snap.index_page(index_id(1), tablet(1), rest, Order::Asc, 2));
  ASSERT_EQ(page2.size(), 1u);
  EXPECT_EQ(page2[0]->key, s.keys[2]);
  EXPECT_TRUE(cursor2.is_end());

  // A page that exactly fills stops with After, not End.
  auto at20 = s.view(30).read_snapshot(ts(20));
  auto [full, full_cursor] = run(at20.index_page(index_id(1), tablet(1), all, Order::Desc, 2));
  ASSERT_EQ(full.size(), 2u);
  EXPECT_EQ(full[0]->key, s.keys[1]);
  EXPECT_FALSE(full_cursor.is_end());

  // The size is checked after each entry: 0 still gives one.
  auto [zero, zero_cursor] = run(snap.index_page(index_id(1), tablet(1), all, Order::Asc, 0));
  ASSERT_EQ(zero.size(), 1u);
  EXPECT_EQ(zero_cursor, interval::CursorPosition::after(interval::BinaryKey(s.keys[0].bytes())));
  auto [none, none_cursor] =
      run(snap.index_page(index_id(1), tablet(1), Interval::empty(), Order::Asc, 0));
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(none_cursor.is_end());
}

TEST(PersistenceSnapshot, IndexPageMetrics) {
  Indexed s;
  auto snap = s.view(30).read_snapshot(ts(30));
  uint64_t lookups = INDEX_PAGE_POINT_LOOKUP_TOTAL->value().get();
  auto [page, cursor] = run(
      snap.index_page(index_id(1), tablet(1),
                      Interval::singleton(interval::BinaryKey(s.keys[1].bytes())), Order::Asc, 10));
  ASSERT_EQ(page.size(), 1u);
  EXPECT_TRUE(cursor.is_end());
  EXPECT_EQ(INDEX_PAGE_POINT_LOOKUP_TOTAL->value().get(), lookups + 1);
  run(snap.index_page(index_id(1), tablet(1), Interval::all(), Order::Asc, 10));
  EXPECT_EQ(INDEX_PAGE_POINT_LOOKUP_TOTAL->value().get(), lookups + 1);

  // A failing scan records "error"; a finished page "success".
  auto counts = [] {
    std::pair<uint64_t, uint64_t> out{0, 0};  // (success, error)
    for (const auto& family : INDEX_PAGE_SECONDS->collect()) {
      for (const auto& sample : family.samples) {
        if (sample.suffix != "_count") continue;
        bool local = false;
        std::string status;
        for (const auto& [k, v] : sample.labels) {
          if (k == "source" && v == "local") local = true;
          if (k == "status") status = v;
        }
        if (!local) continue;
        uint64_t count = std::get<uint64_t>(sample.value);
        if (status == "success") out.first += count;
        if (status == "error") out.second += count;
      }
    }
    return out;
  };
  auto before = counts();
  PersistenceSnapshot stale(s.p.reader(), RepeatableTimestamp::new_validated(ts(10)),
                            std::make_shared<BoundValidator>(ts(25)));
  EXPECT_EQ(error_of(stale.index_page(index_id(1), tablet(1), Interval::all(), Order::Asc, 10)),
            "snapshot 10 is out of retention");
  run(snap.index_page(index_id(1), tablet(1), Interval::all(), Order::Asc, 10));
  auto after = counts();
  EXPECT_EQ(after.first - before.first, 1u);
  EXPECT_EQ(after.second - before.second, 1u);
}

TEST(NewStaticRepeatableRecent, StoredMaxRepeatableTimestamp) {
  MemoryPersistence p;
  EXPECT_EQ(run(new_static_repeatable_recent(p.reader())), RepeatableTimestamp::min());
  run(p.write_persistence_global(PersistenceGlobalKey::MaxRepeatableTimestamp, json::Value(77)));
  EXPECT_EQ(run(new_static_repeatable_recent(p.reader())).ts(), ts(77));
  run(p.write_persistence_global(PersistenceGlobalKey::MaxRepeatableTimestamp, json::Value("77")));
  EXPECT_EQ(error_of(new_static_repeatable_recent(p.reader())), "value is not timestamp");
  p.store().globals["max_repeatable_ts"] = "{not json";
  EXPECT_EQ(error_of(new_static_repeatable_recent(p.reader())),
            "Invalid JSON at persistence key \"max_repeatable_ts\"");
}

}  // namespace repeatable_test
}  // namespace
}  // namespace quorva::common::persistence
