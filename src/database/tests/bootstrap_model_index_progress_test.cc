// Index backfill progress rows and search index worker rows: their stored forms and the models
// that create, find and advance them inside a transaction.
#include <gtest/gtest.h>

#include "database/bootstrap_model/index_backfills.h"
#include "database/bootstrap_model/index_workers.h"
#include "database/tests/bootstrap_model_test_util.h"
#include "database/bootstrap_model/defaults.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/system_query/system_query.h"

namespace quorva::database::testing {
namespace {
namespace bootstrap_model_index_progress_test {

namespace bmd = bootstrap_model;
using V = value::QuorvaValue;
using common::types::IndexId;

value::QuorvaObject obj(std::vector<std::pair<const char*, V>> fields) {
  value::FieldMap m;
  for (auto& [k, v] : fields) m.emplace(value::FieldName::from_str(k), std::move(v));
  return value::QuorvaObject::try_from(std::move(m));
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const errors::Error& e) {
    return e.display();
  }
  return "<no error>";
}

IndexId index_id(uint8_t n) {
  std::array<uint8_t, 16> b{};
  b[0] = 0x1D;
  b[15] = n;
  return IndexId(value::InternalId(b));
}

// ---- stored forms ----

TEST(IndexBackfillRecordTest, StoredForm) {
  value::DeveloperDocumentId id(value::TableNumber::try_from(514), index_id(1).internal_id());
  bmd::IndexBackfillMetadata bare{id, 7, std::nullopt, std::nullopt};
  value::QuorvaObject o = bare.to_object();
  ASSERT_NE(o.get("totalDocs"), nullptr);
  EXPECT_TRUE(o.get("totalDocs")->is_null());
  EXPECT_TRUE(o.get("cursor")->is_null());
  EXPECT_EQ(bmd::IndexBackfillMetadata::from_object(o), bare);

  bmd::IndexBackfillMetadata full{
      id, 3, 10,
      bmd::BackfillCursor{sync_types::Timestamp::from_u64(99), std::nullopt}};
  EXPECT_EQ(bmd::IndexBackfillMetadata::from_object(full.to_object()), full);

  // Missing optional keys read as none; extra keys are ignored.
  EXPECT_EQ(bmd::IndexBackfillMetadata::from_object(
                obj({{"indexId", V::string(id.encode())}, {"numDocsIndexed", V::int64(7)},
                     {"_id", V::string("x")}})),
            bare);
  auto cursor_only_ts = bmd::IndexBackfillMetadata::from_object(
      obj({{"indexId", V::string(id.encode())}, {"numDocsIndexed", V::int64(0)},
           {"cursor", V(obj({{"snapshotTs", V::int64(0)}}))}}));
  ASSERT_TRUE(cursor_only_ts.cursor.has_value());
  EXPECT_FALSE(cursor_only_ts.cursor->cursor.has_value());

  struct Case {
    const char* name;
    value::QuorvaObject object;
    const char* error;
  };
  std::vector<Case> cases;
  cases.push_back({"no count", obj({{"indexId", V::string(id.encode())}}),
                   "missing field `numDocsIndexed`"});
  cases.push_back({"negative ts",
                   obj({{"indexId", V::string(id.encode())},
                        {"numDocsIndexed", V::int64(0)},
                        {"cursor", V(obj({{"snapshotTs", V::int64(-1)}}))}}),
                   "out of range integral type conversion attempted"});
  for (auto& c : cases) {
    EXPECT_EQ(error_of([&] { (void)bmd::IndexBackfillMetadata::from_object(c.object); }), c.error)
        << c.name;
  }
  // A float count is refused, not rounded; a bad id does not read.
  EXPECT_NE(error_of([&] {
              (void)bmd::IndexBackfillMetadata::from_object(obj(
                  {{"indexId", V::string(id.encode())}, {"numDocsIndexed", V::float64(5.0)}}));
            }),
            "<no error>");
  EXPECT_NE(error_of([&] {
              (void)bmd::IndexBackfillMetadata::from_object(
                  obj({{"indexId", V::string("notanid")}, {"numDocsIndexed", V::int64(1)}}));
            }),
            "<no error>");
}

TEST(IndexWorkerRecordTest, StoredForm) {
  bmd::IndexWorkerMetadataRecord vec{index_id(2), bmd::IndexWorkerMetadata::vector_search()};
  value::QuorvaObject o = vec.to_object();
  const V* md = o.get("index_metadata");
  ASSERT_NE(md, nullptr);
  ASSERT_NE(md->as_object(), nullptr);
  const V* type = md->as_object()->get("metadata_type");
  ASSERT_TRUE(type != nullptr && type->as_string() != nullptr);
  EXPECT_EQ(type->as_string()->as_str(), "vector_search");
  const V* batch = md->as_object()->get("metadata");
  ASSERT_TRUE(batch != nullptr && batch->as_object() != nullptr);
  const V* ts = batch->as_object()->get("fast_forward_ts");
  ASSERT_NE(ts, nullptr);
  EXPECT_EQ(ts->as_int64(), std::optional<int64_t>(0));
  EXPECT_EQ(bmd::IndexWorkerMetadataRecord::from_object(o), vec);

  auto row = [&](V id, const char* type, V ts) {
    return obj({{"index_id", std::move(id)},
                {"index_metadata",
                 V(obj({{"metadata_type", V::string(type)},
                        {"metadata", V(obj({{"fast_forward_ts", std::move(ts)}}))}}))}});
  };
  V good_id = V::string(index_id(2).to_string());
  struct Case {
    const char* name;
    value::QuorvaObject object;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"capital type", row(good_id, "Text_search", V::int64(0)),
                   "Invalid `metadata_type` field value for IndexWorkerMetadata: Text_search"});
  cases.push_back({"negative ts before bad type", row(good_id, "text", V::int64(-1)),
                   "out of range integral type conversion attempted"});
  cases.push_back({"long id", row(V::string(std::string(23, 'a')), "text_search", V::int64(0)),
                   "Found V4 Internal ID"});
  for (auto& c : cases) {
    EXPECT_EQ(error_of([&] { (void)bmd::IndexWorkerMetadataRecord::from_object(c.object); }),
              c.error)
        << c.name;
  }
  EXPECT_NE(error_of([&] {
              (void)bmd::IndexWorkerMetadataRecord::from_object(
                  row(good_id, "text_search", V::float64(1.0)));
            }),
            "<no error>");
  EXPECT_EQ(error_of([&] {
              (void)bmd::IndexWorkerMetadataRecord::from_object(
                  obj({{"index_id", good_id},
                       {"index_metadata", V(obj({{"metadata_type", V::string("text_search")}}))}}));
            }),
            "missing field `metadata`");
}

// ---- models ----

class IndexProgressModelTest : public ::testing::Test {
 protected:
  FreshDatabase db_;
};

TEST_F(IndexProgressModelTest, BackfillRowLifecycle) {
  Transaction tx = db_.begin();
  bmd::IndexBackfillModel model(tx);
  value::TabletId tables =
      tx.table_mapping().namespace_view(value::TableNamespace::global()).id(tn("_tables")).tablet_id;
  value::DeveloperDocumentId public_id(
      tx.table_mapping().namespace_view(value::TableNamespace::global()).id(tn("_index")).table_number,
      index_id(3).internal_id());

  errors::Error e =
      db_.run_error(model.update_search_index_backfill_progress(index_id(3), tables, 5));
  EXPECT_EQ(e.display(), "Index backfill not found for index " + public_id.encode());

  db_.run(model.initialize_backfill(index_id(3), 100, sync_types::Timestamp::from_u64(50)));
  auto row = db_.run(model.existing_backfill_metadata(public_id));
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ((*row)->value(),
            (bmd::IndexBackfillMetadata{public_id, 0, 100,
                                        bmd::BackfillCursor{sync_types::Timestamp::from_u64(50),
                                                            std::nullopt}}));

  // Progress adds documents and moves the cursor; a report without a cursor clears its position.
  value::DeveloperDocumentId doc(value::TableNumber::try_from(10001), index_id(9).internal_id());
  db_.run(model.update_database_index_backfill_progress(index_id(3), tables, 4, doc));
  db_.run(model.update_database_index_backfill_progress(index_id(3), tables, 6, doc));
  row = db_.run(model.existing_backfill_metadata(public_id));
  EXPECT_EQ((*row)->value().num_docs_indexed, 10u);
  EXPECT_EQ((*row)->value().cursor->cursor, doc);
  db_.run(model.update_search_index_backfill_progress(index_id(3), tables, 0));
  row = db_.run(model.existing_backfill_metadata(public_id));
  EXPECT_EQ((*row)->value().cursor->snapshot_ts, sync_types::Timestamp::from_u64(50));
  EXPECT_FALSE((*row)->value().cursor->cursor.has_value());

  // Initialising again resets the one row; a search index row has no cursor. Its total would be
  // counted at the first report, but this database's table counts are still loading: the report
  // is skipped whole (no documents added, nothing written).
  db_.run(model.initialize_search_index_backfill(index_id(3), std::nullopt));
  ASSERT_FALSE(db_.run(tx.count(value::TableNamespace::global(), tn("_tables"))).has_value());
  db_.run(model.update_database_index_backfill_progress(index_id(3), tables, 2, doc));
  row = db_.run(model.existing_backfill_metadata(public_id));
  EXPECT_EQ((*row)->value(), (bmd::IndexBackfillMetadata{public_id, 0, std::nullopt, std::nullopt}));
  auto all = db_.run(query_system(tx, value::TableNamespace::global(),
                                  bmd::INDEX_BACKFILLS_BY_INDEX_ID())
                         .all());
  EXPECT_EQ(all.size(), 1u);
}

TEST_F(IndexProgressModelTest, WorkerRowsAndFastForward) {
  Transaction tx = db_.begin();
  bmd::IndexWorkerMetadataModel model(tx);
  const sync_types::Timestamp t10 = sync_types::Timestamp::from_u64(10);
  EXPECT_EQ(db_.run(model.get_fast_forward_ts(t10, index_id(4))), t10);
  EXPECT_FALSE(db_.run(model.get_metadata(index_id(4))).has_value());

  bmd::IndexWorkerMetadataDoc first =
      db_.run(model.get_or_create_metadata(index_id(4), bmd::IndexWorkerMetadata::text_search()));
  bmd::IndexWorkerMetadataDoc second =
      db_.run(model.get_or_create_metadata(index_id(4), bmd::IndexWorkerMetadata::vector_search()));
  EXPECT_EQ(first.id(), second.id());
  EXPECT_EQ(second->index_metadata.kind, bmd::IndexWorkerMetadata::Kind::TextSearch);

  // A later stored timestamp wins over an earlier given one.
  bmd::IndexWorkerMetadataRecord advanced{
      index_id(4), bmd::IndexWorkerMetadata::text_search({sync_types::Timestamp::from_u64(20)})};
  db_.run(bmd::SystemMetadataModel(tx, value::TableNamespace::global())
              .replace(first.id(), advanced.to_object()));
  EXPECT_EQ(db_.run(model.get_fast_forward_ts(t10, index_id(4))),
            sync_types::Timestamp::from_u64(20));
  EXPECT_EQ(db_.run(model.get_fast_forward_ts(sync_types::Timestamp::from_u64(30), index_id(4))),
            sync_types::Timestamp::from_u64(30));
}

}  // namespace bootstrap_model_index_progress_test
}  // namespace
}  // namespace quorva::database::testing
