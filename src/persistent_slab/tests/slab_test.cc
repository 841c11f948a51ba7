#include "persistent_slab/slab.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quorva::persistent_slab {
namespace {
namespace slab_test {

using Pairs = std::vector<std::pair<uint32_t, std::string>>;

Pairs contents(const Slab<std::string>& slab) {
  Pairs out;
  slab.iter([&](uint32_t i, const std::string& s) { out.emplace_back(i, s); });
  return out;
}

TEST(Slab, FreedSlotsAreReusedLastFreedFirst) {
  Slab<std::string> slab;
  EXPECT_EQ(slab.alloc("a"), 0u);
  EXPECT_EQ(slab.alloc("b"), 1u);
  EXPECT_EQ(slab.alloc("c"), 2u);
  EXPECT_EQ(slab.free(1), "b");
  EXPECT_EQ(slab.len(), 2u);
  EXPECT_EQ(contents(slab), (Pairs{{0, "a"}, {2, "c"}}));
  EXPECT_EQ(slab.alloc("b2"), 1u);
  EXPECT_EQ(slab.free(0), "a");
  EXPECT_EQ(slab.free(2), "c");
  EXPECT_EQ(slab.alloc("x"), 2u);
  EXPECT_EQ(slab.alloc("y"), 0u);
  EXPECT_EQ(slab.alloc("z"), 3u);  // no vacant slot left: appended
  EXPECT_EQ(slab.capacity_used(), 4u);
  EXPECT_EQ(contents(slab), (Pairs{{0, "y"}, {1, "b2"}, {2, "x"}, {3, "z"}}));
}

TEST(Slab, LookupsOfVacantOrMissingSlotsGiveNothing) {
  Slab<std::string> slab;
  slab.alloc("a");
  slab.alloc("b");
  slab.free(0);
  EXPECT_EQ(slab.get(0), nullptr);
  EXPECT_EQ(slab.get_mut(0), nullptr);
  EXPECT_EQ(slab.get(2), nullptr);
  EXPECT_EQ(slab.get_mut(2), nullptr);
  ASSERT_NE(slab.get(1), nullptr);
  EXPECT_EQ(*slab.get(1), "b");
  *slab.get_mut(1) = "B";
  EXPECT_EQ(*slab.get(1), "B");
}

TEST(Slab, CopiesKeepTheirContentsWhileTheOriginalChanges) {
  // Enough slots for a trie of several levels (32 per leaf).
  constexpr uint32_t kN = 2000;
  Slab<std::string> slab;
  for (uint32_t i = 0; i < kN; i++) slab.alloc(std::to_string(i));
  Slab<std::string> snapshot = slab;
  Pairs before = contents(snapshot);

  *slab.get_mut(5) = "changed";
  *slab.get_mut(1500) = "changed";
  slab.free(700);
  slab.alloc("reused");  // into 700
  slab.alloc("appended");
  EXPECT_EQ(contents(snapshot), before);
  EXPECT_EQ(snapshot.len(), kN);
  EXPECT_EQ(*slab.get(700), "reused");
  EXPECT_EQ(*slab.get(kN), "appended");

  // Writes to the snapshot do not reach the original either.
  *snapshot.get_mut(6) = "snap";
  EXPECT_EQ(*slab.get(6), "6");
  EXPECT_EQ(*slab.get(5), "changed");
}

TEST(Slab, ElementsAreDestroyedOnceWhateverSharesThem) {
  auto token = std::make_shared<int>(0);
  {
    Slab<std::shared_ptr<int>> slab;
    for (int i = 0; i < 100; i++) slab.alloc(token);
    Slab<std::shared_ptr<int>> copy = slab;
    EXPECT_EQ(token.use_count(), 1 + 100);  // a copy shares the elements, it copies none
    slab.free(3);
    *slab.get_mut(50) = nullptr;
    EXPECT_EQ(copy.len(), 100u);
    EXPECT_NE(copy.get(3), nullptr);
    EXPECT_EQ(**copy.get(50), 0);
  }
  EXPECT_EQ(token.use_count(), 1);
}

TEST(SlabDeathTest, FreeingAVacantSlotStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Slab<int> slab;
  slab.alloc(1);
  slab.free(0);
  EXPECT_DEATH(slab.free(0), "Freed vacant entry");
}

}  // namespace slab_test
}  // namespace
}  // namespace quorva::persistent_slab
