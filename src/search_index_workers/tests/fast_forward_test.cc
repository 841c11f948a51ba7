// The fast-forward worker: when a pass runs (commit and age thresholds, a clock before the mark),
// and on SQLite which indexes a pass moves: an idle snapshotted index gets the pass's timestamp,
// one with writes in its memory index, a backfilling one and older text snapshot versions do not.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <optional>
#include <string>
#include <vector>

#include "common/knobs/knobs.h"
#include "database/bootstrap_model/index_workers.h"
#include "search_index_workers/fast_forward.h"
#include "search_index_workers/tests/manual_clock_fixture.h"

namespace quorva::search_index_workers {
namespace {
namespace fast_forward_test {

using namespace std::chrono_literals;
using namespace testing;

TEST(FastForwardThresholds, WhenAPassRuns) {
  const runtime::SystemTime t0 = runtime::SystemTime(std::chrono::hours(500'000));
  struct Case {
    std::string name;
    bool marked;
    uint64_t commits_since;
    std::chrono::seconds age;
    bool want;
  };
  const std::vector<Case> cases = {
      {"no mark yet", false, 0, 0s, true},
      {"few commits, recent", true, 499, 3599s, false},
      {"enough commits", true, 500, 0s, true},
      {"an hour", true, 0, 3600s, true},
      {"clock before the mark", true, 10, -30s, false},
  };
  for (const Case& c : cases) {
    std::optional<FastForwardMark> mark;
    if (c.marked) mark = FastForwardMark{1000, t0};
    EXPECT_EQ(should_fast_forward(FastForwardKind::Text, mark, 1000 + c.commits_since, t0 + c.age,
                                  500, 3600s),
              c.want)
        << c.name;
  }
}

class FastForwardTest : public ManualClockWorkersTest {
 protected:
  std::optional<Timestamp> fast_forward_ts(const value::ResolvedDocumentId& index) {
    database::Transaction tx = begin();
    auto row = run(bm::IndexWorkerMetadataModel(tx).get_metadata(
        common::types::IndexId(index.developer_id.internal_id())));
    if (!row) return std::nullopt;
    return (*row)->value().index_metadata.metadata.fast_forward_ts;
  }
};

TEST_F(FastForwardTest, MovesOnlyIdleIndexesWithCurrentSnapshots) {
  run(database::testing::create_table(*db_, "quiet"));
  run(database::testing::create_table(*db_, "busy"));
  insert_body("quiet", "hello");
  const auto quiet = add_index("quiet", "search", text_backfilling());
  const auto busy = add_index("busy", "search", text_backfilling());
  const auto old_v0 = add_index("quiet", "v0", text_backfilling());
  const auto old_v1 = add_index("quiet", "v1", text_backfilling());
  const auto filling = add_index("quiet", "filling", text_backfilling());
  run(database::testing::create_table(*db_, "vectors"));
  const auto vectors = add_index(
      "vectors", "by_embedding",
      cbm::IndexConfig{cbm::IndexConfig::Vector{
          vector_spec(), si::VectorIndexState{si::VectorIndexState::Backfilling{
                             si::VectorBackfillState{{}, std::nullopt, false}}}}});
  const Timestamp snapshot_ts = db_->now_ts_for_reads().ts();
  snapshot_text(quiet, snapshot_ts, si::TextSnapshotVersion::V2UseStringIds);
  snapshot_vector(vectors, snapshot_ts);
  snapshot_text(busy, snapshot_ts, si::TextSnapshotVersion::V2UseStringIds);
  snapshot_text(old_v0, snapshot_ts, si::TextSnapshotVersion::V0);
  snapshot_text(old_v1, snapshot_ts, si::TextSnapshotVersion::V1MissingAsUndefined);
  // A write after the snapshot sits in the busy index's memory index.
  insert_body("busy", "a write after the snapshot");

  std::optional<FastForwardMark> mark;
  run(fast_forward(FastForwardKind::Text, rt_, *db_, mark));
  ASSERT_TRUE(mark.has_value());
  const std::optional<Timestamp> moved = fast_forward_ts(quiet);
  ASSERT_TRUE(moved.has_value());
  EXPECT_GT(*moved, snapshot_ts);
  for (const auto& id : {busy, old_v0, old_v1, filling, vectors})
    EXPECT_FALSE(fast_forward_ts(id).has_value());

  // Right after, too few commits and too little time: nothing moves.
  insert_body("quiet", "more");
  const runtime::SystemTime first_pass = mark->checked_at;
  run(fast_forward(FastForwardKind::Text, rt_, *db_, mark));
  EXPECT_EQ(mark->checked_at, first_pass);
  EXPECT_EQ(fast_forward_ts(quiet), moved);
  // The vector kind has its own mark: it moves the idle vector index and no text index.
  std::optional<FastForwardMark> vector_mark;
  run(fast_forward(FastForwardKind::Vector, rt_, *db_, vector_mark));
  EXPECT_TRUE(vector_mark.has_value());
  EXPECT_EQ(fast_forward_ts(quiet), moved);
  const std::optional<Timestamp> vector_moved = fast_forward_ts(vectors);
  ASSERT_TRUE(vector_moved.has_value());
  EXPECT_GT(*vector_moved, *moved);
  // An hour later the text pass runs again; the quiet index's memory index now holds the write
  // above, so it stays where it was.
  rt_->advance(std::chrono::hours(1));
  run(fast_forward(FastForwardKind::Text, rt_, *db_, mark));
  EXPECT_GE(mark->checked_at - first_pass, std::chrono::hours(1));
  EXPECT_EQ(fast_forward_ts(quiet), moved);
}

// The pass's thresholds as the knobs set them, in its own ctest entry with lowered knobs (3
// commits, 60 s): short of both nothing moves; the third commit, or the 60th second after the
// last pass, lets the next pass move the idle index.
TEST_F(FastForwardTest, ThresholdsFollowTheKnobs) {
  const uint64_t min_commits = common::knobs::DATABASE_WORKERS_MIN_COMMITS.get();
  const std::chrono::seconds max_age = common::knobs::SEARCH_WORKERS_MAX_CHECKPOINT_AGE.get();
  if (min_commits > 10 || max_age > std::chrono::minutes(10)) {
    GTEST_SKIP() << "runs with lowered DATABASE_WORKERS_MIN_COMMITS and "
                    "SEARCH_WORKERS_MAX_CHECKPOINT_AGE";
  }
  run(database::testing::create_table(*db_, "quiet"));
  run(database::testing::create_table(*db_, "other"));
  const auto quiet = add_index("quiet", "search", text_backfilling());
  snapshot_text(quiet, db_->now_ts_for_reads().ts(), si::TextSnapshotVersion::V2UseStringIds);
  std::optional<FastForwardMark> mark;
  run(fast_forward(FastForwardKind::Text, rt_, *db_, mark));
  std::optional<Timestamp> at = fast_forward_ts(quiet);
  ASSERT_TRUE(at.has_value());

  // Commits elsewhere (the quiet index's memory index stays empty); the pass's own commit is the
  // first one counted.
  for (uint64_t i = 0; i + 2 < min_commits; ++i) insert_body("other", "x");
  run(fast_forward(FastForwardKind::Text, rt_, *db_, mark));
  EXPECT_EQ(fast_forward_ts(quiet), at) << "moved before enough commits";
  insert_body("other", "x");
  run(fast_forward(FastForwardKind::Text, rt_, *db_, mark));
  ASSERT_GT(fast_forward_ts(quiet), at) << "did not move after enough commits";
  at = fast_forward_ts(quiet);

  rt_->advance(max_age - std::chrono::seconds(1));
  run(fast_forward(FastForwardKind::Text, rt_, *db_, mark));
  EXPECT_EQ(fast_forward_ts(quiet), at) << "moved before the age";
  rt_->advance(std::chrono::seconds(1));
  run(fast_forward(FastForwardKind::Text, rt_, *db_, mark));
  EXPECT_GT(fast_forward_ts(quiet), at) << "did not move at the age";
}

}  // namespace fast_forward_test
}  // namespace
}  // namespace quorva::search_index_workers
