// The flushers and the metadata writer on SQLite with the real engines and a local directory
// store: a backfill in several pieces while every document changes between pieces ends with each
// live document indexed exactly once, a live flush adds the later writes, and a `staged` flip
// committed while the writer merges deletes survives the writer's commit. With the page knobs
// lowered (their own ctest entry, the `LoweredKnobs` cases): the backfill scan reads several pages
// at one snapshot and resumes after its cursor, and a delete merge runs on the writer's pool no
// faster than its rate.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <pthread.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/knobs/knobs.h"
#include "search_index_workers/tests/search_workers_fixture.h"

namespace quorva::search_index_workers {
namespace {
namespace flusher_test {

using namespace testing;
class FlusherTest : public SearchWorkersTest {
 protected:
  // Takes the first of `segments` out of the text index's list behind a flusher's back (as a
  // compaction would); gives the config as it was, from which the flusher's job is built.
  cbm::IndexConfig drop_first_segment(const value::ResolvedDocumentId& text,
                                      const std::vector<si::FragmentedTextSegment>& segments) {
    const cbm::IndexConfig before = config(text);
    TextIndexConfig without = state<TextSearchIndex>(text);
    without.on_disk_state = without.on_disk_state.with_updated_segments(
        std::vector<si::FragmentedTextSegment>(segments.begin() + 1, segments.end()));
    set_config(text, new_text_index_config(without));
    return before;
  }
  // A flusher's job for the text index `text` read as `before`.
  IndexBuild<TextSearchIndex> text_job(const value::ResolvedDocumentId& text,
                                       const cbm::IndexConfig& before, BuildReason reason) {
    database::Transaction tx = begin();
    const bm::ParsedTabletIndex record = run(bm::IndexModel(tx).require_index_by_id(text));
    const bm::ParsedTabletIndex by_id =
        bm::IndexModel(tx).by_id_index_metadata(record->name.table());
    return IndexBuild<TextSearchIndex>{
        extract_text_metadata(before), record->name,
        common::types::IndexId(text.developer_id.internal_id()),
        common::types::IndexId(by_id.id().developer_id.internal_id()), text, reason};
  }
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
// meanwhile keeps its flip, and one enabling the index keeps it enabled. Both flushers flip: a
// live flush of a backfilled index, and a backfill piece of an index still backfilling; the live
// flusher's index is enabled.
TEST_F(FlusherTest, StagedFlipDuringAMergeSurvivesTheCommit) {
  using S = SearchOnDiskState<si::FragmentedTextSegment>;
  // The push's flip of `staged`, or (live flusher) the enable that follows it.
  const struct {
    FlusherType type;
    bool enable;
  } cases[] = {{FlusherType::LiveFlush, false}, {FlusherType::Backfill, false},
               {FlusherType::LiveFlush, true}};
  for (const auto& c : cases) {
    const FlusherType type = c.type;
    SCOPED_TRACE(std::string(debug_name(type)) + (c.enable ? " enable" : " staged flip"));
    table_ = std::string("docs_") + std::string(debug_name(type)) + (c.enable ? "_enable" : "");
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
    const cbm::IndexConfig before = drop_first_segment(text, segments);
    insert(50);

    bool flipped = false;
    writer->set_after_merge_hook([&]() -> runtime::Future<void> {
      if (c.enable) {
        co_await enable(text);
      } else {
        co_await unstage(text);
      }
      flipped = true;
    });

    IndexBuild<TextSearchIndex> job = text_job(
        text, before,
        type == FlusherType::LiveFlush ? BuildReason::TooLarge : BuildReason::Backfilling);
    auto worker = flusher<TextSearchIndex>(writer, type, 0, 20);
    EXPECT_GE(run(worker.build_one_inner(std::move(job))), 1u);
    EXPECT_TRUE(flipped);

    const TextIndexConfig after = state<TextSearchIndex>(text);
    if (c.enable) {
      EXPECT_TRUE(std::holds_alternative<S::SnapshottedAt>(after.on_disk_state.v))
          << "the enable made during the merge was undone";
    } else if (const auto* b = std::get_if<S::Backfilled>(&after.on_disk_state.v)) {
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

// Run with `VECTOR_INDEX_WORKER_PAGE_SIZE=3`: ten documents are four pages (3, 3, 3, 1). Every
// document is deleted and one inserted after the first page is read; the pages all read the
// piece's snapshot, so the piece still holds the ten, and the live flush that follows applies the
// writes. With a budget of about seven documents, the first piece stops mid-page and the second
// resumes after its cursor (a budget reached at the last document of a full page leaves the
// cursor at that page's last key as well).
TEST_F(FlusherTest, LoweredKnobsBackfillScanReadsPagesAtOneSnapshot) {
  ASSERT_EQ(common::knobs::VECTOR_INDEX_WORKER_PAGE_SIZE.get(), 3u);
  std::vector<value::ResolvedDocumentId> ids;
  for (int n = 0; n < 10; ++n) ids.push_back(insert(n));
  const auto text = add_text_index(false);
  auto writer = std::make_shared<TextMetadataWriter>(*db_, args());
  auto backfill = flusher<TextSearchIndex>(writer, FlusherType::Backfill, 1 << 20, 1 << 20);
  size_t pages = 0;
  backfill.set_page_hook([&](size_t page) -> runtime::Future<void> {
    pages = page;
    if (page == 1) {
      database::Transaction tx = co_await db_->begin_system();
      for (const auto& id : ids) (void)co_await tx.delete_inner(id);
      const value::QuorvaObject later = doc(100, "later");
      (void)co_await database::testing::insert_doc(tx, table_, later);
      const char* source = "test";
      (void)co_await db_->commit_with_write_source(std::move(tx), source);
    }
  });
  const StepResult piece = run(backfill.step());
  ASSERT_EQ(piece.built.size(), 1u);
  EXPECT_EQ(piece.built.begin()->second, 10u);
  EXPECT_EQ(pages, 4u);
  // The short last page ended the table: no empty piece follows.
  ASSERT_TRUE(backfilled<TextSearchIndex>(text));
  EXPECT_EQ(non_deleted<TextSearchIndex>(text), 10u);
  auto live = flusher<TextSearchIndex>(writer, FlusherType::LiveFlush, 0, 1 << 20);
  ASSERT_EQ(run(live.step()).built.size(), 1u);
  EXPECT_EQ(non_deleted<TextSearchIndex>(text), 1u);

  // Documents of 6 bytes ("word n"): a budget of 40 ends the first piece at the seventh, mid-page.
  table_ = "pieces";
  run(database::testing::create_table(*db_, table_));
  for (int n = 0; n < 10; ++n) insert(n);
  const auto pieces = add_index("by_body", cbm::IndexConfig{cbm::IndexConfig::Text{
      si::TextIndexSpec{value::FieldPath::from_str("body"), {}},
      si::TextIndexState{si::TextIndexState::Backfilling{
          si::TextBackfillState{{}, std::nullopt, false}}}}});
  auto small = flusher<TextSearchIndex>(writer, FlusherType::Backfill, 1 << 20, 40);
  std::vector<size_t> pages_per_piece;
  small.set_page_hook([&](size_t page) -> runtime::Future<void> {
    if (page == 1) pages_per_piece.push_back(0);
    pages_per_piece.back() = page;
    co_return;
  });
  std::vector<uint64_t> built;
  for (int i = 0; i < 5 && !backfilled<TextSearchIndex>(pieces); ++i) {
    const StepResult r = run(small.step());
    for (const auto& [name, count] : r.built) {
      if (name.find("by_body") != std::string::npos) built.push_back(count);
    }
  }
  ASSERT_TRUE(backfilled<TextSearchIndex>(pieces));
  EXPECT_EQ(built, (std::vector<uint64_t>{7, 3}));
  // The second piece starts after the seventh document: one full page, then an empty one.
  EXPECT_EQ(pages_per_piece, (std::vector<size_t>{3, 2}));
  EXPECT_EQ(non_deleted<TextSearchIndex>(pieces), 10u);
}

// Run with `DEFAULT_DOCUMENTS_PAGE_SIZE=2` and `SEARCH_WORKER_PASSIVE_PAGES_PER_SECOND=1`: a
// `TooOld` flush whose first segment vanished merges its deletes at 2 rows per second (burst 2),
// so the merge of its 8 rows takes at least 3 s, on the writer's pool thread.
TEST_F(FlusherTest, LoweredKnobsDeleteMergeRunsOnThePoolAtItsRate) {
  ASSERT_EQ(common::knobs::DEFAULT_DOCUMENTS_PAGE_SIZE.get(), 2u);
  for (int n = 0; n < 12; ++n) insert(n);
  const auto text = add_text_index(false);
  auto writer = std::make_shared<TextMetadataWriter>(*db_, args());
  auto backfill = flusher<TextSearchIndex>(writer, FlusherType::Backfill, 1 << 20, 20);
  for (int i = 0; i < 12 && !backfilled<TextSearchIndex>(text); ++i) (void)run(backfill.step());
  ASSERT_TRUE(backfilled<TextSearchIndex>(text));
  const std::vector<si::FragmentedTextSegment> segments =
      state<TextSearchIndex>(text).on_disk_state.segments();
  ASSERT_GE(segments.size(), 2u);
  const cbm::IndexConfig before = drop_first_segment(text, segments);
  for (int n = 50; n < 58; ++n) insert(n);

  std::string merge_thread;
  std::optional<std::chrono::steady_clock::time_point> merge_start;
  std::optional<std::chrono::steady_clock::time_point> merge_end;
  writer->set_merge_start_hook([&] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    merge_thread = name;
    merge_start = std::chrono::steady_clock::now();
  });
  writer->set_after_merge_hook([&]() -> runtime::Future<void> {
    merge_end = std::chrono::steady_clock::now();
    co_return;
  });
  IndexBuild<TextSearchIndex> job = text_job(text, before, BuildReason::TooOld);
  auto live = flusher<TextSearchIndex>(writer, FlusherType::LiveFlush, 0, 20);
  EXPECT_EQ(run(live.build_one_inner(std::move(job))), 8u);
  ASSERT_TRUE(merge_start && merge_end);
  EXPECT_EQ(merge_thread.rfind("bounded_thread", 0), 0u) << merge_thread;
  EXPECT_GE(*merge_end - *merge_start, std::chrono::milliseconds(2900));
  EXPECT_EQ(non_deleted<TextSearchIndex>(text), 20u - segments.front().num_indexed_documents);
}

}  // namespace flusher_test
}  // namespace
}  // namespace quorva::search_index_workers
