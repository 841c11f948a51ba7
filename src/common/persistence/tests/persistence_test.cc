#include "common/persistence/persistence.h"

#include <gtest/gtest.h>

#include "common/persistence/tests/memory_persistence.h"

namespace quorva::common::persistence {
namespace {
namespace persistence_test {

using namespace testing;

TEST(TimestampRange, HalfOpenAndInclusiveForms) {
  auto empty = TimestampRange::half_open(ts(5), ts(0));
  EXPECT_TRUE(empty.is_empty());
  EXPECT_EQ(empty.min_timestamp_inclusive(), Timestamp::max());
  EXPECT_EQ(empty.max_timestamp_inclusive(), Timestamp::min());
  EXPECT_FALSE(empty.contains(ts(0)));
  EXPECT_FALSE(empty.contains(ts(5)));

  auto one = TimestampRange::half_open(ts(5), ts(6));
  EXPECT_FALSE(one.contains(ts(4)));
  EXPECT_TRUE(one.contains(ts(5)));
  EXPECT_FALSE(one.contains(ts(6)));

  auto all = TimestampRange::all();
  EXPECT_TRUE(all.contains(Timestamp::min()));
  EXPECT_TRUE(all.contains(Timestamp::max()));

  EXPECT_TRUE(TimestampRange::half_open(ts(7), ts(7)).is_empty());
  EXPECT_EQ(TimestampRange::half_open(ts(1), ts(10)).with_end_at_most(ts(4)),
            TimestampRange::inclusive(ts(1), ts(4)));
  EXPECT_EQ(TimestampRange::half_open(ts(1), ts(3)).with_end_at_most(ts(4)),
            TimestampRange::inclusive(ts(1), ts(2)));
}

TEST(PersistenceGlobalKey, StoredTextsAreFixed) {
  const std::vector<std::pair<PersistenceGlobalKey, std::string_view>> cases = {
      {PersistenceGlobalKey::IndexRetentionMinSnapshotTimestamp, "min_snapshot_ts"},
      {PersistenceGlobalKey::IndexRetentionConfirmedDeletedTimestamp, "confirmed_deleted_ts"},
      {PersistenceGlobalKey::DocumentRetentionMinSnapshotTimestamp, "document_min_snapshot_ts"},
      {PersistenceGlobalKey::DocumentRetentionConfirmedDeletedTimestamp,
       "document_confirmed_deleted_ts"},
      {PersistenceGlobalKey::MaxRepeatableTimestamp, "max_repeatable_ts"},
      {PersistenceGlobalKey::TableSummary, "table_summary_v2"},
      {PersistenceGlobalKey::TablesByIdIndex, "tables_by_id"},
      {PersistenceGlobalKey::TablesTabletId, "tables_table_id"},
      {PersistenceGlobalKey::IndexByIdIndex, "index_by_id"},
      {PersistenceGlobalKey::IndexTabletId, "index_table_id"},
  };
  ASSERT_EQ(cases.size(), kAllPersistenceGlobalKeys.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(kAllPersistenceGlobalKeys[i], cases[i].first);
    EXPECT_EQ(stored_text(cases[i].first), cases[i].second);
  }
  EXPECT_EQ(debug_name(PersistenceGlobalKey::TableSummary), "TableSummary");
  EXPECT_EQ(invalid_global_json(PersistenceGlobalKey::TableSummary).display(),
            "Invalid JSON at persistence key \"table_summary_v2\"");
}

TEST(Rows, ApproxSizeAndConversions) {
  auto id = doc_id(1, 2);
  auto d = doc(id, 5);
  DocumentLogEntry tombstone{ts(3), id.internal_document_id(), std::nullopt, std::nullopt};
  EXPECT_EQ(tombstone.approx_size(), 45u + 4u);
  tombstone.prev_ts = ts(2);
  EXPECT_EQ(tombstone.approx_size(), 45u + 8u);
  DocumentLogEntry live{ts(3), id.internal_document_id(), d, std::nullopt};
  EXPECT_EQ(live.approx_size(), d.size() + 41 + 4);

  index::IndexKey key({value::QuorvaValue::int64(5)}, id.developer_id);
  auto row = PersistenceIndexEntry::from_index_update(
      ts(9), {index_id(3), key, types::DatabaseIndexValue::non_clustered(id)});
  EXPECT_EQ(row.key, key.to_bytes());
  EXPECT_EQ(row.value, id.internal_document_id());
  EXPECT_EQ(row.index_id, index_id(3));
  auto gone = PersistenceIndexEntry::from_index_update(
      ts(9), {index_id(3), key, types::DatabaseIndexValue::deleted()});
  EXPECT_FALSE(gone.value.has_value());

  RevisionPair pair{id.internal_document_id(), DocRevision{ts(4), d},
                    DocRevision{ts(2), doc(id, 1)}};
  DocumentLogEntry back = into_log_entry(pair);
  EXPECT_EQ(back.ts, ts(4));
  EXPECT_EQ(back.prev_ts, ts(2));
  EXPECT_EQ(back.value, d);
}

// A store with three revisions of one document: insert at 10, update at 20, delete at 30.
struct ThreeRevisions {
  MemoryPersistence p;
  value::ResolvedDocumentId id = doc_id(1, 1);
  value::InternalDocumentId iid = id.internal_document_id();
  ThreeRevisions() {
    std::vector<DocumentLogEntry> docs = {
        {ts(10), iid, doc(id, 1), std::nullopt},
        {ts(20), iid, doc(id, 2), ts(10)},
        {ts(30), iid, std::nullopt, ts(20)},
    };
    run(p.write(docs, {}, ConflictStrategy::Error));
  }
};

TEST(RevisionPairs, PairsEachRevisionWithItsPredecessor) {
  ThreeRevisions s;
  auto reader = s.p.reader();
  auto pairs =
      run(collect_all(reader->load_revision_pairs(std::nullopt, TimestampRange::all(), Order::Asc,
                                                  10, std::make_shared<NoopRetentionValidator>())));
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_FALSE(pairs[0].prev_rev.has_value());
  EXPECT_EQ(pairs[0].rev.document, doc(s.id, 1));
  ASSERT_TRUE(pairs[1].prev_rev.has_value());
  EXPECT_EQ(pairs[1].prev_rev->ts, ts(10));
  EXPECT_EQ(pairs[1].prev_rev->document, doc(s.id, 1));
  EXPECT_EQ(pairs[2].rev.ts, ts(30));
  EXPECT_FALSE(pairs[2].rev.document.has_value());
  EXPECT_EQ(pairs[2].prev_rev->document, doc(s.id, 2));
  // Only the tablet asked for.
  auto other =
      run(collect_all(reader->load_revision_pairs(tablet(9), TimestampRange::all(), Order::Asc, 10,
                                                  std::make_shared<NoopRetentionValidator>())));
  EXPECT_TRUE(other.empty());
}

TEST(RevisionPairs, RemovedPredecessorHasNoDocument) {
  ThreeRevisions s;
  // Document retention removed the revision at 10.
  EXPECT_EQ(run(s.p.delete_({{ts(10), s.iid}})), 1u);
  auto pairs = run(collect_all(s.p.reader()->load_revision_pairs(
      std::nullopt, TimestampRange::inclusive(ts(20), ts(20)), Order::Asc, 10,
      std::make_shared<NoopRetentionValidator>())));
  ASSERT_EQ(pairs.size(), 1u);
  ASSERT_TRUE(pairs[0].prev_rev.has_value());
  EXPECT_EQ(pairs[0].prev_rev->ts, ts(10));
  EXPECT_FALSE(pairs[0].prev_rev->document.has_value());
}

TEST(RevisionPairs, PredecessorThatIsADeletionEndsTheStream) {
  MemoryPersistence p;
  auto id = doc_id(1, 1);
  auto iid = id.internal_document_id();
  std::vector<DocumentLogEntry> docs = {
      {ts(5), iid, doc(id, 0), std::nullopt},
      {ts(10), iid, std::nullopt, std::nullopt},
      {ts(20), iid, doc(id, 2), ts(10)},
  };
  run(p.write(docs, {}, ConflictStrategy::Error));
  auto stream = p.reader()->load_revision_pairs(std::nullopt, TimestampRange::all(), Order::Asc, 10,
                                                std::make_shared<NoopRetentionValidator>());
  auto rt = runtime::TestRuntime::make();
  // The pairs before the bad entry come out first.
  EXPECT_TRUE(rt->block_on(stream->next()).has_value());
  EXPECT_TRUE(rt->block_on(stream->next()).has_value());
  try {
    rt->block_on(stream->next());
    ADD_FAILURE() << "no error";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(), "prev_ts 10 of " + iid.display() + "@20 points to a deleted value?");
  }
  EXPECT_FALSE(rt->block_on(stream->next()).has_value());
}

TEST(PreviousRevisions, RetentionCheckUsesSmallestTimestampAndSkipsEmptySets) {
  ThreeRevisions s;
  auto reader = s.p.memory_reader();
  auto validator = std::make_shared<BoundValidator>(ts(15));

  // An empty set reads nothing and has no smallest timestamp: no check, no failure.
  EXPECT_TRUE(run(reader->previous_revisions({}, validator)).empty());
  EXPECT_TRUE(run(reader->previous_revisions_of_documents({}, validator)).empty());
  EXPECT_TRUE(validator->document_checks.empty());

  auto found = run(reader->previous_revisions({{s.iid, ts(25)}, {s.iid, ts(35)}}, validator));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found.at({s.iid, ts(25)}).ts, ts(20));
  EXPECT_EQ(found.at({s.iid, ts(35)}).ts, ts(30));
  EXPECT_EQ(validator->document_checks, std::vector<Timestamp>{ts(25)});
  // Nothing before 10: the pair is missing from the map.
  validator->document_checks.clear();
  EXPECT_EQ(error_of(reader->previous_revisions({{s.iid, ts(10)}, {s.iid, ts(35)}}, validator)),
            "snapshot 10 is out of retention");

  auto exact = run(reader->previous_revisions_of_documents(
      {{s.iid, ts(20), ts(10)}, {s.iid, ts(30), ts(21)}}, validator));
  ASSERT_EQ(exact.size(), 1u);
  EXPECT_EQ(exact.begin()->second.ts, ts(10));
  EXPECT_EQ(validator->document_checks.back(), ts(20));
}

TEST(IndexGet, NewestRowDecides) {
  MemoryPersistence p;
  auto id = doc_id(1, 1);
  auto iid = id.internal_document_id();
  auto d = doc(id, 1);
  auto fields = fields_a();
  index::IndexKeyBytes key = key_of(d, fields);
  std::vector<DocumentLogEntry> docs = {{ts(10), iid, d, std::nullopt},
                                        {ts(20), iid, std::nullopt, ts(10)}};
  std::vector<PersistenceIndexEntry> rows = {{ts(10), index_id(1), key, iid},
                                             {ts(20), index_id(1), key, std::nullopt}};
  run(p.write(docs, rows, ConflictStrategy::Error));
  auto reader = p.reader();
  auto noop = std::make_shared<NoopRetentionValidator>();
  index::IndexKey ik({value::QuorvaValue::int64(1)}, id.developer_id);
  auto at15 = run(reader->index_get(index_id(1), tablet(1), ts(15), ik, noop));
  ASSERT_TRUE(at15.has_value());
  EXPECT_EQ(at15->ts, ts(10));
  EXPECT_EQ(at15->value, d);
  EXPECT_FALSE(run(reader->index_get(index_id(1), tablet(1), ts(25), ik, noop)).has_value());

  // A second key under the prefix is a broken store.
  std::vector<uint8_t> longer = key.bytes();
  longer.push_back(0x05);
  std::vector<PersistenceIndexEntry> extra = {
      {ts(10), index_id(1), index::IndexKeyBytes(longer), iid}};
  run(p.write({}, extra, ConflictStrategy::Error));
  EXPECT_EQ(error_of(reader->index_get(index_id(1), tablet(1), ts(15), ik, noop)),
            "Got multiple values for key " + key.debug_string());
}

TEST(MaxTs, LargerOfLogAndStoredGlobal) {
  MemoryPersistence p;
  auto reader = p.reader();
  EXPECT_EQ(run(reader->max_ts()), std::nullopt);
  run(p.write_persistence_global(PersistenceGlobalKey::MaxRepeatableTimestamp, json::Value(40)));
  EXPECT_EQ(run(reader->max_ts()), ts(40));
  ThreeRevisions s;
  EXPECT_EQ(run(s.p.reader()->max_ts()), ts(30));
  run(s.p.write_persistence_global(PersistenceGlobalKey::MaxRepeatableTimestamp, json::Value(25)));
  EXPECT_EQ(run(s.p.reader()->max_ts()), ts(30));
  run(s.p.write_persistence_global(PersistenceGlobalKey::MaxRepeatableTimestamp, json::Value(99)));
  EXPECT_EQ(run(s.p.reader()->max_ts()), ts(99));
  run(s.p.write_persistence_global(PersistenceGlobalKey::MaxRepeatableTimestamp, json::Value("9")));
  EXPECT_EQ(error_of(s.p.reader()->max_ts()), "value is not timestamp");
  EXPECT_TRUE(run(s.p.reader()->table_size_stats()).empty());
}

TEST(PersistenceDefaults, WritesAndImports) {
  MemoryPersistence p;
  run(p.write({}, {}, ConflictStrategy::Error));
  EXPECT_FALSE(run(p.has_index_entries()));
  EXPECT_TRUE(p.store().documents.empty());

  run(p.import_documents_batch(stream_from_vector<std::vector<DocumentLogEntry>>({})));
  run(p.import_indexes_batch(stream_from_vector<std::vector<PersistenceIndexEntry>>({})));
  EXPECT_EQ(p.writes, 1);

  auto id = doc_id(1, 1);
  auto iid = id.internal_document_id();
  std::vector<std::vector<DocumentLogEntry>> batches = {
      {{ts(1), iid, doc(id, 1), std::nullopt}},
      {{ts(1), iid, doc(id, 2), std::nullopt}},  // duplicate primary key: fails
      {{ts(3), iid, doc(id, 3), ts(1)}},
  };
  EXPECT_EQ(error_of(p.import_documents_batch(stream_from_vector(batches))),
            "duplicate document " + iid.display());
  // The first batch is in, the one after the failure was never written.
  EXPECT_EQ(p.store().documents.size(), 1u);
  EXPECT_EQ(p.store().documents.begin()->second.value, doc(id, 1));

  std::vector<std::vector<PersistenceIndexEntry>> rows = {
      {{ts(1), index_id(1), index::IndexKeyBytes({1, 2}), iid}}};
  run(p.import_indexes_batch(stream_from_vector(rows)));
  EXPECT_TRUE(run(p.has_index_entries()));
  run(p.finish_loading());
  run(p.shutdown());
}

}  // namespace persistence_test
}  // namespace
}  // namespace quorva::common::persistence
