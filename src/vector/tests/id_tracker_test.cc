// The id trackers of vector segments: the memory tracker of a segment being built, and the
// static tracker loaded from the files the memory tracker writes.
#include "vector/id_tracker.h"

#include <gtest/gtest.h>

#include "vector/tests/segment_test_util.h"
#include "vector_engine/segment/common/operation_error.h"

namespace quorva::vector {
namespace {
namespace id_tracker_test {

using Offsets = std::vector<PointOffsetType>;

ExtendedPointId uuid(uint8_t first) {
  segment::Uuid u;
  u.bytes[0] = first;
  u.bytes[15] = 0x5a;
  return ExtendedPointId(u);
}

// Points 0, 1, 2 with descending ids (so id order is the reverse of offset order), 1 dropped.
VectorMemoryIdTracker three_with_middle_dropped() {
  VectorMemoryIdTracker t;
  for (PointOffsetType o = 0; o < 3; ++o) t.set_link(uuid(static_cast<uint8_t>(30 - o)), o);
  t.drop(uuid(29));
  return t;
}

std::unique_ptr<VectorStaticIdTracker> written_and_loaded(VectorMemoryIdTracker& t,
                                                          const testing::TempDir& dir) {
  t.ids().write_id_tracker_to_path(dir.path / "uuids.table");
  t.deleted_bitset().write_to_path(dir.path / "deleted.bitset");
  return VectorStaticIdTracker::load(dir.path / "uuids.table", dir.path / "deleted.bitset");
}

TEST(VectorIdTracker, BothTrackersAnswerTheSameSegment) {
  VectorMemoryIdTracker fresh;
  EXPECT_EQ(fresh.total_point_count(), 0u);
  EXPECT_EQ(fresh.available_point_count(), 0u);
  EXPECT_EQ(fresh.deleted_point_count(), 0u);

  testing::TempDir dir;
  VectorMemoryIdTracker memory = three_with_middle_dropped();
  auto loaded = written_and_loaded(memory, dir);
  const segment::IdTracker& stat = *loaded;
  for (const segment::IdTracker* t : {static_cast<const segment::IdTracker*>(&memory), &stat}) {
    EXPECT_EQ(t->total_point_count(), 3u);
    EXPECT_EQ(t->available_point_count(), 2u);
    EXPECT_EQ(t->deleted_point_count(), 1u);
    EXPECT_EQ(t->iter_ids(), (Offsets{0, 2}));
    EXPECT_EQ(t->iter_internal(), (Offsets{0, 1, 2}));
    EXPECT_EQ(t->internal_id(uuid(29)), 1u);  // deleted, still known
    EXPECT_EQ(t->internal_id(uuid(7)), std::nullopt);
    EXPECT_EQ(t->internal_version(0), 1u);
    EXPECT_TRUE(t->is_deleted_point(1));
    EXPECT_TRUE(t->is_deleted_point(3));  // past the end
    EXPECT_FALSE(t->is_deleted_point(2));
    EXPECT_EQ(t->external_id(3), std::nullopt);
    // A slice shorter than the offsets keeps those beyond it.
    const uint64_t word = 0b1;
    EXPECT_EQ(t->iter_ids_excluding(BitSlice(&word, 1)), (Offsets{2}));
    // Deterministic, live points only, excluded ones dropped.
    const Offsets sample = t->sample_ids(nullptr);
    EXPECT_EQ(sample, t->sample_ids(nullptr));
    EXPECT_FALSE(sample.empty());
    for (PointOffsetType o : sample) EXPECT_NE(o, 1u);
    const uint64_t all = 0b111;
    const BitSlice excluded(&all, 3);
    EXPECT_TRUE(t->sample_ids(&excluded).empty());
  }
  // Where they differ: the memory tracker hides deleted points, the static one answers by
  // position.
  EXPECT_EQ(memory.external_id(1), std::nullopt);
  EXPECT_EQ(memory.internal_version(1), std::nullopt);
  EXPECT_EQ(stat.external_id(1), uuid(29));
  EXPECT_EQ(stat.internal_version(1), 1u);
  EXPECT_EQ(memory.iter_external(), (std::vector<ExtendedPointId>{uuid(30), uuid(28)}));
  // By id bytes from the start id inclusive, deleted included.
  const auto from = memory.iter_from(uuid(29));
  ASSERT_EQ(from.size(), 2u);
  EXPECT_EQ(from[0], (std::pair{uuid(29), PointOffsetType{1}}));
  EXPECT_EQ(from[1], (std::pair{uuid(30), PointOffsetType{0}}));
  EXPECT_EQ(memory.iter_from(std::nullopt).size(), 3u);
}

TEST(VectorIdTracker, DeletesAndVersions) {
  testing::TempDir dir;
  VectorMemoryIdTracker memory = three_with_middle_dropped();
  try {
    memory.drop(uuid(29));
    ADD_FAILURE() << "dropped twice";
  } catch (const segment::OperationError& e) {
    EXPECT_TRUE(e.is(segment::OperationError::Kind::kInconsistentStorage));
    EXPECT_NE(std::string(e.what()).find("Trying to delete 1 twice"), std::string::npos);
  }
  EXPECT_EQ(memory.deleted_point_count(), 1u);

  auto stat = written_and_loaded(memory, dir);
  stat->drop(uuid(29));  // already deleted: nothing
  EXPECT_EQ(stat->deleted_point_count(), 1u);
  stat->drop(uuid(30));
  EXPECT_EQ(stat->iter_ids(), (Offsets{2}));

  memory.set_internal_version(0, 1);
  try {
    memory.set_internal_version(0, 2);
    ADD_FAILURE() << "version 2 accepted";
  } catch (const segment::OperationError& e) {
    EXPECT_TRUE(e.is(segment::OperationError::Kind::kServiceError));
    EXPECT_NE(std::string(e.what()).find("Invalid version: 2"), std::string::npos);
  }

  // A revived point is live again in its old place; reviving a live or unknown id does nothing.
  memory.revive(uuid(29));
  memory.revive(uuid(30));
  memory.revive(uuid(7));
  EXPECT_EQ(memory.iter_ids(), (Offsets{0, 1, 2}));
  EXPECT_EQ(memory.deleted_point_count(), 0u);
}

TEST(VectorIdTrackerDeathTest, ReadOnlyTrackerRefusesChanges) {
  // Forked without re-running the body, so that the children share the parent's files.
  GTEST_FLAG_SET(death_test_style, "fast");
  testing::TempDir dir;
  VectorMemoryIdTracker memory = three_with_middle_dropped();
  auto stat = written_and_loaded(memory, dir);
  EXPECT_DEATH(stat->set_link(uuid(1), 3), "set_link\\(\\) unsupported");
  EXPECT_DEATH(stat->set_internal_version(0, 1), "set_internal_version\\(\\) unsupported");
  EXPECT_DEATH(stat->iter_external(), "iter_external\\(\\) unsupported");
  EXPECT_DEATH(stat->iter_from(std::nullopt), "iter_from\\(\\) unsupported");
  EXPECT_DEATH(stat->mapping_flusher(), "mapping_flusher\\(\\) unsupported");
  EXPECT_DEATH(memory.internal_id(ExtendedPointId(uint64_t{5})), "Invalid external ID: 5");
  EXPECT_DEATH(memory.drop(uuid(7)), "Unrecognized external id: ");
}

}  // namespace id_tracker_test
}  // namespace
}  // namespace quorva::vector
