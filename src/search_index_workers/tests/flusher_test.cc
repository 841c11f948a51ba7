// The flushers and the metadata writer on SQLite with the real engines and a local directory
// store: a backfill in several pieces while every document changes between pieces ends with each
// live document indexed exactly once, a live flush adds the later writes, and a `staged` flip
// committed while the writer merges deletes survives the writer's commit.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/search_index/text_index.h"
#include "common/search_index/vector_index.h"
#include "database/bootstrap_model/index.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/patch.h"
#include "database/tests/retention_test_util.h"
#include "database/tests/sqlite_database_test.h"
#include "search/searcher/in_process.h"
#include "search_index_workers/flusher.h"
#include "storage/local.h"

namespace quorva::search_index_workers {
namespace {

namespace cbm = common::bootstrap_model;
namespace bm = database::bootstrap_model;
namespace si = common::search_index;
using value::QuorvaValue;

class FlusherTest : public database::testing::SqliteDatabaseTest {
 protected:
  void SetUp() override {
    SqliteDatabaseTest::SetUp();
    storage_ = storage::LocalDirStorage::for_use_case(rt_, dir_.path() + "/storage",
                                                      storage::StorageUseCase::SearchIndexes);
    db_->set_search_storage(storage_);
    db_->start_search_and_vector_bootstrap();
    ASSERT_TRUE(run(database::testing::eventually(
        *rt_,
        [&] {
          const database::Snapshot s = db_->latest_snapshot();
          return !s.text_indexes.is_bootstrapping() && !s.vector_indexes.is_bootstrapping();
        },
        std::chrono::seconds(60))));
    searcher_ = search::searcher::InProcessSearcher::make(rt_);
    run(database::testing::create_table(*db_, "docs"));
  }

  // The searcher's pools run on the test runtime: they go before it does.
  void TearDown() override {
    searcher_.reset();
    storage_.reset();
    SqliteDatabaseTest::TearDown();
  }

  BuildArgs args() const { return BuildArgs{rt_, storage_, searcher_, 50000}; }

  template <typename Kind>
  SearchFlusher<Kind> flusher(std::shared_ptr<SearchIndexMetadataWriter<Kind>> writer,
                              FlusherType type, uint64_t soft_limit, uint64_t piece_bytes) {
    return SearchFlusher<Kind>(FlusherParams{rt_, *db_, args(), soft_limit, piece_bytes},
                               std::move(writer), type);
  }

  static QuorvaValue embedding(int n) {
    std::vector<QuorvaValue> e = {QuorvaValue::float64(1), QuorvaValue::float64(n),
                                  QuorvaValue::float64(0), QuorvaValue::float64(0)};
    return QuorvaValue(value::QuorvaArray::try_from(std::move(e)));
  }
  static value::QuorvaObject doc(int n, const std::string& word) {
    value::FieldMap m;
    m.insert_or_assign(value::FieldName::from_str("body"),
                       QuorvaValue::string(word + " " + std::to_string(n)));
    m.insert_or_assign(value::FieldName::from_str("embedding"), embedding(n));
    return value::QuorvaObject::try_from(std::move(m));
  }
  value::ResolvedDocumentId insert(int n) {
    database::Transaction tx = begin();
    auto id = run(database::testing::insert_doc(tx, table_, doc(n, "word")));
    commit(std::move(tx));
    return id;
  }

  value::ResolvedDocumentId add_index(const std::string& name, cbm::IndexConfig config) {
    database::Transaction tx = begin();
    cbm::DeveloperIndexMetadata index{
        common::types::IndexName::create(value::TableName::from_str(table_), name),
        std::move(config)};
    auto id = run(bm::IndexModel(tx).add_application_index(value::TableNamespace::global(),
                                                           std::move(index)));
    commit(std::move(tx));
    return id;
  }
  value::ResolvedDocumentId add_text_index(bool staged) {
    return add_index("search", cbm::IndexConfig{cbm::IndexConfig::Text{
                                   si::TextIndexSpec{value::FieldPath::from_str("body"), {}},
                                   si::TextIndexState{si::TextIndexState::Backfilling{
                                       si::TextBackfillState{{}, std::nullopt, staged}}}}});
  }
  value::ResolvedDocumentId add_vector_index() {
    return add_index("by_embedding",
                     cbm::IndexConfig{cbm::IndexConfig::Vector{
                         si::VectorIndexSpec{si::VectorDimensions::try_from(4),
                                             value::FieldPath::from_str("embedding"), {}},
                         si::VectorIndexState{si::VectorIndexState::Backfilling{
                             si::VectorBackfillState{{}, std::nullopt, false}}}}});
  }

  cbm::IndexConfig config(const value::ResolvedDocumentId& id) {
    database::Transaction tx = begin();
    return run(bm::IndexModel(tx).require_index_by_id(id))->config;
  }
  void set_config(const value::ResolvedDocumentId& id, const cbm::IndexConfig& c) {
    database::Transaction tx = begin();
    std::map<value::FieldName, common::types::MaybeValue> fields;
    fields.emplace(value::FieldName::from_str("config"), common::types::MaybeValue(c.to_value()));
    (void)run(bm::SystemMetadataModel(tx, value::TableNamespace::global())
                  .patch(id, database::PatchValue::from_map(std::move(fields))));
    commit(std::move(tx));
  }

  template <typename Kind>
  typename Kind::Config state(const value::ResolvedDocumentId& id) {
    return Kind::extract_metadata(config(id));
  }
  template <typename Kind>
  uint64_t non_deleted(const value::ResolvedDocumentId& id) {
    uint64_t total = 0;
    for (const auto& s : state<Kind>(id).on_disk_state.segments()) {
      total += Kind::non_deleted(segment_statistics(s));
    }
    return total;
  }
  template <typename Kind>
  bool backfilled(const value::ResolvedDocumentId& id) {
    using S = SearchOnDiskState<typename Kind::Segment>;
    return std::holds_alternative<typename S::Backfilled>(state<Kind>(id).on_disk_state.v);
  }

  storage::StoragePtr storage_;
  std::shared_ptr<search::searcher::InProcessSearcher> searcher_;
  std::string table_ = "docs";
};

TEST_F(FlusherTest, BackfillInPiecesThenLiveFlush) {
  std::vector<value::ResolvedDocumentId> ids;
  for (int n = 0; n < 20; ++n) ids.push_back(insert(n));
  const auto text = add_text_index(false);
  const auto vec = add_vector_index();
  auto text_writer = std::make_shared<TextMetadataWriter>(*db_, args());
  auto vector_writer = std::make_shared<VectorMetadataWriter>(*db_, args());
  // About seven text documents (7 or 8 bytes each) and four vectors (16 bytes) per piece.
  auto text_backfill = flusher<TextSearchIndex>(text_writer, FlusherType::Backfill, 1 << 20, 50);
  auto vector_backfill = flusher<VectorSearchIndex>(vector_writer, FlusherType::Backfill, 1 << 20, 50);
  // The live flushers find nothing to do while the indexes backfill.
  auto text_live = flusher<TextSearchIndex>(text_writer, FlusherType::LiveFlush, 0, 50);
  EXPECT_TRUE(run(text_live.step()).built.empty());

  StepResult first_text = run(text_backfill.step());
  StepResult first_vector = run(vector_backfill.step());
  EXPECT_EQ(first_text.built.size(), 1u);
  EXPECT_EQ(first_vector.built.size(), 1u);
  ASSERT_FALSE(backfilled<TextSearchIndex>(text));
  ASSERT_FALSE(backfilled<VectorSearchIndex>(vec));
  // Every document changes after the first piece: all are replaced, one is deleted. Those the
  // first piece holds reach later pieces through the document log, the others through the scan.
  for (int n = 0; n < 20; ++n) {
    database::Transaction tx = begin();
    if (n == 3) {
      (void)run(tx.delete_inner(ids[n]));
    } else {
      (void)run(tx.replace_inner(ids[n], doc(n, "changed")));
    }
    commit(std::move(tx));
  }
  int steps = 1;
  while (!(backfilled<TextSearchIndex>(text) && backfilled<VectorSearchIndex>(vec)) && steps < 20) {
    (void)run(text_backfill.step());
    (void)run(vector_backfill.step());
    ++steps;
  }
  ASSERT_TRUE(backfilled<TextSearchIndex>(text));
  ASSERT_TRUE(backfilled<VectorSearchIndex>(vec));
  EXPECT_GT(state<TextSearchIndex>(text).on_disk_state.segments().size(), 1u);
  EXPECT_GT(state<VectorSearchIndex>(vec).on_disk_state.segments().size(), 2u);
  // Each of the 19 live documents is alive in exactly one segment.
  EXPECT_EQ(non_deleted<TextSearchIndex>(text), 19u);
  EXPECT_EQ(non_deleted<VectorSearchIndex>(vec), 19u);
  // Once backfilled, the backfill flusher has nothing left.
  EXPECT_TRUE(run(text_backfill.step()).built.empty());

  // Later writes sit in the memory index; over the soft limit (0 here) the live flusher writes
  // them into a new segment and deletes the replaced revision from its old one.
  insert(100);
  insert(101);
  {
    database::Transaction tx = begin();
    (void)run(tx.delete_inner(ids[5]));
    commit(std::move(tx));
  }
  const StepResult live = run(text_live.step());
  ASSERT_EQ(live.built.size(), 1u);
  EXPECT_EQ(live.built.begin()->second, 2u);
  EXPECT_EQ(non_deleted<TextSearchIndex>(text), 20u);
  auto vector_live = flusher<VectorSearchIndex>(vector_writer, FlusherType::LiveFlush, 0, 50);
  const StepResult vector_step = run(vector_live.step());
  ASSERT_EQ(vector_step.built.size(), 1u);
  EXPECT_EQ(non_deleted<VectorSearchIndex>(vec), 20u);
  // A Backfilled index keeps its state through a live flush.
  EXPECT_TRUE(backfilled<TextSearchIndex>(text));
}

// A segment the flush started from is gone (as after a compaction), so the writer merges the
// flush's deletes into the current segments before it writes; a push flipping `staged`
// meanwhile keeps its flip. Both flushers: a live flush of a backfilled index, and a backfill
// piece of an index still backfilling.
TEST_F(FlusherTest, StagedFlipDuringAMergeSurvivesTheCommit) {
  using S = SearchOnDiskState<si::FragmentedTextSegment>;
  for (const FlusherType type : {FlusherType::LiveFlush, FlusherType::Backfill}) {
    SCOPED_TRACE(std::string(debug_name(type)));
    table_ = std::string("docs_") + std::string(debug_name(type));
    run(database::testing::create_table(*db_, table_));
    for (int n = 0; n < 12; ++n) insert(n);
    const auto text = add_text_index(true);
    auto writer = std::make_shared<TextMetadataWriter>(*db_, args());
    auto backfill = flusher<TextSearchIndex>(writer, FlusherType::Backfill, 1 << 20, 20);
    if (type == FlusherType::LiveFlush) {
      for (int i = 0; i < 12 && !backfilled<TextSearchIndex>(text); ++i) (void)run(backfill.step());
      ASSERT_TRUE(backfilled<TextSearchIndex>(text));
    } else {
      (void)run(backfill.step());
      (void)run(backfill.step());
      ASSERT_FALSE(backfilled<TextSearchIndex>(text));
    }
    const std::vector<si::FragmentedTextSegment> segments =
        state<TextSearchIndex>(text).on_disk_state.segments();
    ASSERT_GE(segments.size(), 2u);

    // The flusher's job is read first: it still lists the first segment, which then leaves the
    // list behind the flusher's back.
    const cbm::IndexConfig before = config(text);
    TextIndexConfig without = state<TextSearchIndex>(text);
    without.on_disk_state = without.on_disk_state.with_updated_segments(
        std::vector<si::FragmentedTextSegment>(segments.begin() + 1, segments.end()));
    set_config(text, new_text_index_config(without));
    insert(50);

    bool flipped = false;
    writer->set_after_merge_hook([&]() -> runtime::Future<void> {
      database::Transaction tx = co_await db_->begin_system();
      const cbm::IndexConfig now = (co_await bm::IndexModel(tx).require_index_by_id(text))->config;
      std::map<value::FieldName, common::types::MaybeValue> fields;
      fields.emplace(value::FieldName::from_str("config"),
                     common::types::MaybeValue(bm::with_staged(now, false).to_value()));
      (void)co_await bm::SystemMetadataModel(tx, value::TableNamespace::global())
          .patch(text, database::PatchValue::from_map(std::move(fields)));
      const char* source = "test";
      (void)co_await db_->commit_with_write_source(std::move(tx), source);
      flipped = true;
    });

    database::Transaction tx = begin();
    const bm::ParsedTabletIndex record = run(bm::IndexModel(tx).require_index_by_id(text));
    const bm::ParsedTabletIndex by_id =
        bm::IndexModel(tx).by_id_index_metadata(record->name.table());
    IndexBuild<TextSearchIndex> job{
        extract_text_metadata(before), record->name,
        common::types::IndexId(text.developer_id.internal_id()),
        common::types::IndexId(by_id.id().developer_id.internal_id()), text,
        type == FlusherType::LiveFlush ? BuildReason::TooLarge : BuildReason::Backfilling};
    auto worker = flusher<TextSearchIndex>(writer, type, 0, 20);
    EXPECT_GE(run(worker.build_one_inner(std::move(job))), 1u);
    EXPECT_TRUE(flipped);

    const TextIndexConfig after = state<TextSearchIndex>(text);
    if (const auto* b = std::get_if<S::Backfilled>(&after.on_disk_state.v)) {
      EXPECT_FALSE(b->staged) << "the flip made during the merge was undone";
    } else {
      const auto* filling = std::get_if<S::Backfilling>(&after.on_disk_state.v);
      ASSERT_NE(filling, nullptr);
      EXPECT_FALSE(filling->state.staged) << "the flip made during the merge was undone";
    }
    const std::vector<si::FragmentedTextSegment> final_segments = after.on_disk_state.segments();
    ASSERT_EQ(final_segments.size(), segments.size());
    for (const auto& s : final_segments) EXPECT_NE(s.id, segments.front().id);
  }
}

}  // namespace
}  // namespace quorva::search_index_workers
