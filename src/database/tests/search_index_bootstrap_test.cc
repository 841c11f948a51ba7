#include "database/search_index_bootstrap.h"

#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/log/log.h"
#include "database/tests/retention_test_util.h"
#include "database/tests/sqlite_database_test.h"

namespace quorva::database::testing {
namespace {
namespace search_index_bootstrap_test {

namespace cbm = common::bootstrap_model;
namespace si = common::search_index;
using sync_types::Timestamp;
using value::QuorvaValue;

Timestamp ts(uint64_t n) { return Timestamp::from_u64(n); }

value::TabletId tablet_of(uint8_t fill) {
  value::TabletId t;
  t.bytes.fill(fill);
  return t;
}

indexing::SharedIndexDocument index_document(uint8_t id_fill, value::TabletId tablet,
                                             cbm::IndexConfig config) {
  std::array<uint8_t, 16> id{};
  id.fill(id_fill);
  cbm::TabletIndexMetadata metadata{common::types::TabletIndexName::create(tablet, "search"),
                                    std::move(config)};
  return std::make_shared<const indexing::ParsedIndexDocument>(
      value::ResolvedDocumentId{
          tablet_of(0xAA),
          value::DeveloperDocumentId(value::TableNumber::try_from(2), value::InternalId(id))},
      common::document::CreationTime::try_from(1.0), std::move(metadata));
}

cbm::IndexConfig text_config(si::TextIndexState state) {
  return cbm::IndexConfig{cbm::IndexConfig::Text{
      si::TextIndexSpec{value::FieldPath::from_str("body"), {}}, std::move(state)}};
}
cbm::IndexConfig vector_config(si::VectorIndexState state) {
  return cbm::IndexConfig{cbm::IndexConfig::Vector{
      si::VectorIndexSpec{si::VectorDimensions::try_from(3), value::FieldPath::from_str("v"), {}},
      std::move(state)}};
}
si::TextIndexState text_snapshotted(Timestamp at) {
  return si::TextIndexState{si::TextIndexState::SnapshottedAt{si::TextIndexSnapshot{
      si::TextIndexSnapshotData::multi_segment({}), at, si::TextSnapshotVersion::V2UseStringIds}}};
}

TEST(IndexesToBootstrap, EachIndexStartsAtItsSnapshotOrFastForward) {
  const RepeatableTimestamp upper = RepeatableTimestamp::new_validated(ts(1000));
  const value::TabletId a = tablet_of(1);
  const value::TabletId b = tablet_of(2);
  struct Case {
    std::string name;
    std::vector<std::pair<indexing::SharedIndexDocument, std::optional<Timestamp>>> indexes;
    Timestamp oldest;
    Timestamp first_text_or_vector;  // of the only index
  };
  const std::vector<Case> cases = {
      {"none", {}, ts(1000), ts(0)},
      {"text snapshot",
       {{index_document(1, a, text_config(text_snapshotted(ts(100)))), std::nullopt}},
       ts(100),
       ts(101)},
      {"earlier fast-forward ignored",
       {{index_document(1, a, text_config(text_snapshotted(ts(100)))), ts(50)}},
       ts(100),
       ts(101)},
      {"later fast-forward moves the start, not the memory index",
       {{index_document(1, a, text_config(text_snapshotted(ts(100)))), ts(400)}},
       ts(400),
       ts(101)},
      {"text backfilling",
       {{index_document(1, a, text_config(si::TextIndexState{si::TextIndexState::Backfilling{}})),
         std::nullopt}},
       ts(1000),
       ts(1001)},
      {"vector backfilling",
       {{index_document(1, b,
                        vector_config(si::VectorIndexState{si::VectorIndexState::Backfilling{}})),
         std::nullopt}},
       ts(1000),
       ts(1002)},
  };
  for (const Case& c : cases) {
    IndexesToBootstrap out = IndexesToBootstrap::create(upper, c.indexes);
    EXPECT_EQ(out.oldest_index_ts, c.oldest) << c.name;
    if (!out.table_to_text_indexes.empty()) {
      EXPECT_EQ(*out.table_to_text_indexes.begin()->second[0].memory_index.min_ts().committed_ts(),
                c.first_text_or_vector)
          << c.name;
    }
    if (!out.table_to_vector_indexes.empty()) {
      EXPECT_EQ(
          *out.table_to_vector_indexes.begin()->second[0].memory_index.min_ts().committed_ts(),
          c.first_text_or_vector)
          << c.name;
    }
  }
  // Snapshot data of an unknown form is refused.
  si::TextIndexState unknown{si::TextIndexState::SnapshottedAt{
      si::TextIndexSnapshot{si::TextIndexSnapshotData::unknown(value::QuorvaObject()), ts(5),
                            si::TextSnapshotVersion::V2UseStringIds}}};
  try {
    IndexesToBootstrap::create(upper, {{index_document(1, a, text_config(unknown)), std::nullopt}});
    ADD_FAILURE() << "expected an error";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display().rfind("Unrecognized state: ", 0), 0u) << e.display();
  }
}

// The replay fills a vector index's memory index from its first timestamp on, and the finished
// manager holds it.
TEST(IndexesToBootstrap, VectorReplayFillsTheMemoryIndex) {
  const value::TabletId table = tablet_of(0x10);
  const si::VectorIndexState enabled{si::VectorIndexState::SnapshottedAt{
      si::VectorIndexSnapshot{si::VectorIndexSnapshotData::multi_segment({}), ts(10)}}};
  const auto index = index_document(3, table, vector_config(enabled));
  IndexesToBootstrap out = IndexesToBootstrap::create(
      common::types::RepeatableTimestamp::new_validated(ts(100)), {{index, std::nullopt}});
  auto& data = out.table_to_vector_indexes.at(table).at(0);
  const auto doc = [&](uint8_t n, QuorvaValue v) {
    std::array<uint8_t, 16> id{};
    id.fill(n);
    value::FieldMap m;
    m.insert_or_assign(value::FieldName::from_str("v"), std::move(v));
    return common::document::ResolvedDocument::make(
        value::ResolvedDocumentId{table, value::DeveloperDocumentId(value::TableNumber::try_from(5),
                                                                    value::InternalId(id))},
        common::document::CreationTime::try_from(1.0), value::QuorvaObject::try_from(std::move(m)));
  };
  const auto vec3 = [](double x) {
    return QuorvaValue(value::QuorvaArray::try_from(
        {QuorvaValue::float64(x), QuorvaValue::float64(1), QuorvaValue::float64(0)}));
  };
  const auto pair = [&](uint64_t at, std::optional<common::document::ResolvedDocument> now,
                        std::optional<common::document::ResolvedDocument> prev) {
    const auto& any = now ? *now : *prev;
    RevisionPair p{value::InternalDocumentId(table, any.developer_id().internal_id()),
                   {ts(at), std::move(now)},
                   std::nullopt};
    if (prev) p.prev_rev = common::persistence_helpers::DocRevision{ts(at - 1), std::move(prev)};
    return p;
  };
  data.update(pair(10, doc(1, vec3(1)), std::nullopt));  // in the disk snapshot: skipped
  data.update(pair(11, doc(2, vec3(2)), std::nullopt));
  data.update(pair(12, doc(3, vec3(3)), std::nullopt));
  data.update(pair(13, doc(3, QuorvaValue::string("x")), doc(3, vec3(3))));
  EXPECT_EQ(data.memory_index.num_documents(), 1u);
  EXPECT_EQ(data.memory_index.num_tombstones(), 1u);
  EXPECT_EQ(data.memory_index.num_transactions(), 3u);
  IndexesToBootstrap::Finished finished = std::move(out).finish();
  EXPECT_FALSE(finished.vector.is_bootstrapping());
  const IndexId id(index->id().developer_id.internal_id());
  EXPECT_EQ(finished.vector.num_transactions(id), 3u);
  EXPECT_EQ(finished.vector.flushable_in_memory_index_sizes().size(), 1u);
}

class SearchBootstrapTest : public SqliteDatabaseTest {};

TEST_F(SearchBootstrapTest, WithoutSearchIndexesTheEmptyManagersAreInstalled) {
  run(create_table(*db_, "items"));
  log::CapturedLogs logs;
  EXPECT_TRUE(db_->latest_snapshot().text_indexes.is_bootstrapping());
  EXPECT_TRUE(db_->latest_snapshot().vector_indexes.is_bootstrapping());
  db_->start_search_and_vector_bootstrap();
  ASSERT_TRUE(run(eventually(
      *rt_, [&] { return logs.contains("SearchIndexBoostrapWorker finished!"); },
      std::chrono::seconds(60))));
  EXPECT_FALSE(db_->latest_snapshot().text_indexes.is_bootstrapping());
  EXPECT_FALSE(db_->latest_snapshot().vector_indexes.is_bootstrapping());
  EXPECT_TRUE(logs.contains("Loaded 0 revisions (0 bytes) in "));
}

}  // namespace search_index_bootstrap_test
}  // namespace
}  // namespace quorva::database::testing
