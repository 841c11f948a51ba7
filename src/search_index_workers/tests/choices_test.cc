// What the flushers and compactors choose, as tables: build reasons at the size and age edges,
// which flusher takes which reason, and which segments a compaction merges.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "runtime/testing.h"
#include "search_index_workers/search_compactor.h"
#include "search_index_workers/search_flusher.h"
#include "search_index_workers/types.h"

namespace quorva::search_index_workers {
namespace {
namespace choices_test {

using namespace std::chrono_literals;
using sync_types::Timestamp;

constexpr uint64_t kSecond = 1'000'000'000;
constexpr uint64_t kMiB = 1 << 20;

TEST(FlusherChoice, BuildReasons) {
  struct Case {
    std::string name;
    OnDiskForm form;
    uint64_t age_secs;
    uint64_t size;
    std::optional<BuildReason> want;
  };
  const uint64_t limit = 1000;
  const std::vector<Case> cases = {
      {"backfilling", OnDiskForm::Backfilling, 0, 0, BuildReason::Backfilling},
      {"unknown snapshot data", OnDiskForm::UnknownSnapshot, 7200, 5000,
       BuildReason::VersionMismatch},
      {"size equal to the limit", OnDiskForm::MultiSegmentSnapshot, 10, limit, std::nullopt},
      {"one byte more", OnDiskForm::MultiSegmentSnapshot, 10, limit + 1, BuildReason::TooLarge},
      {"empty memory index, however old", OnDiskForm::MultiSegmentSnapshot, 1'000'000, 0,
       std::nullopt},
      {"age equal to the maximum", OnDiskForm::MultiSegmentSnapshot, 3600, 1, BuildReason::TooOld},
      {"a second younger", OnDiskForm::MultiSegmentSnapshot, 3599, 1, std::nullopt},
      {"too old and too large", OnDiskForm::MultiSegmentSnapshot, 7200, limit + 1,
       BuildReason::TooLarge},
  };
  for (const Case& c : cases) {
    BuildChoice choice;
    choice.form = c.form;
    choice.step_ts = Timestamp::from_u64(2'000'000 * kSecond);
    choice.checkpoint = Timestamp::from_u64(2'000'000 * kSecond - c.age_secs * kSecond);
    choice.memory_size = c.size;
    choice.soft_limit = limit;
    choice.max_checkpoint_age = 3600s;
    EXPECT_EQ(choose_build_reason(choice), c.want) << c.name;
  }

  BuildChoice later;
  later.form = OnDiskForm::MultiSegmentSnapshot;
  later.step_ts = Timestamp::from_u64(100);
  later.checkpoint = Timestamp::from_u64(101);
  try {
    (void)choose_build_reason(later);
    ADD_FAILURE() << "a checkpoint after the step must fail";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(), "Condition failed: `ts <= *step_ts` (101 vs 100)");
  }
}

TEST(FlusherChoice, WhichFlusherTakesWhichReason) {
  struct Case {
    BuildReason reason;
    bool live;
    bool backfill;
    uint32_t pages_per_second;
  };
  const std::vector<Case> cases = {
      {BuildReason::Backfilling, false, true, 1000},
      {BuildReason::TooOld, true, false, 10},
      {BuildReason::TooLarge, true, false, 1000},
      {BuildReason::VersionMismatch, false, true, 10},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(flusher_takes(FlusherType::LiveFlush, c.reason), c.live) << debug_name(c.reason);
    EXPECT_EQ(flusher_takes(FlusherType::Backfill, c.reason), c.backfill) << debug_name(c.reason);
    EXPECT_EQ(read_max_pages_per_second(c.reason), c.pages_per_second) << debug_name(c.reason);
  }
}

TEST(FlusherChoice, RowRateOfABuild) {
  struct Case {
    uint64_t page_size;
    uint64_t pages;
    std::optional<uint32_t> want;
  };
  const std::vector<Case> cases = {
      {100, 1000, 100'000}, {100, 0, std::nullopt}, {0, 10, std::nullopt},
      {65536, 65535, 4294901760u}, {65536, 65536, std::nullopt}, {UINT64_MAX, 2, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<uint32_t> got;
    try {
      got = rows_per_second(c.page_size, c.pages);
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.display(), "Invalid row rate limit");
    }
    EXPECT_EQ(got, c.want) << c.page_size << " x " << c.pages;
  }
}

std::vector<SegmentFacts> segments(const std::vector<std::pair<uint64_t, double>>& spec) {
  std::vector<SegmentFacts> out;
  for (size_t i = 0; i < spec.size(); ++i) {
    out.push_back({"s" + std::to_string(i), spec[i].first, 1000,
                   static_cast<uint64_t>(spec[i].second * 1000)});
  }
  return out;
}

TEST(CompactorChoice, SegmentsAndReasons) {
  struct Case {
    std::string name;
    // (size, deleted fraction) per segment.
    std::vector<std::pair<uint64_t, double>> segments;
    std::optional<CompactionReason> reason;
    std::vector<size_t> positions;
  };
  const std::vector<Case> cases = {
      {"five small segments",
       {{10 * kMiB, 0}, {10 * kMiB, 0}, {10 * kMiB, 0}, {10 * kMiB, 0}, {10 * kMiB, 0}},
       CompactionReason::SmallSegments,
       {0, 1, 2, 3, 4}},
      {"smallest first", {{30, 0}, {10, 0}, {20, 0}}, CompactionReason::SmallSegments, {1, 2, 0}},
      {"two small segments", {{10 * kMiB, 0}, {10 * kMiB, 0}}, std::nullopt, {}},
      {"three large segments",
       {{200 * kMiB, 0}, {200 * kMiB, 0}, {200 * kMiB, 0}},
       CompactionReason::LargeSegments,
       {0, 1, 2}},
      {"two small and two large", {{1, 0}, {2, 0}, {200 * kMiB, 0}, {200 * kMiB, 0}}, std::nullopt,
       {}},
      {"a large segment 30% deleted", {{500 * kMiB, 0.3}}, CompactionReason::Deletes, {0}},
      {"a large segment 20% deleted", {{500 * kMiB, 0.2}}, std::nullopt, {}},
      {"a small segment 90% deleted", {{50 * kMiB, 0.9}}, std::nullopt, {}},
      {"the first large segment over the fraction",
       {{10, 0.9}, {500 * kMiB, 0.1}, {600 * kMiB, 0.5}},
       CompactionReason::Deletes,
       {2}},
      // Sizes past the largest merge (200 MiB here) before the third segment: the large ones are
      // tried next, then their deletes.
      {"small segments past the merge limit",
       {{90 * kMiB, 0}, {95 * kMiB, 0}, {100 * kMiB, 0}, {150 * kMiB, 0.5}},
       CompactionReason::Deletes,
       {3}},
  };
  for (const Case& c : cases) {
    CompactionConfig config;
    if (c.name == "small segments past the merge limit") config.max_segment_size_bytes = 200 * kMiB;
    const std::optional<SegmentsToCompact> got = find_segments_to_compact(segments(c.segments), config);
    ASSERT_EQ(got.has_value(), c.reason.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->reason, *c.reason) << c.name;
    EXPECT_EQ(got->positions, c.positions) << c.name;
  }
  // A segment without documents has no deleted fraction.
  std::vector<SegmentFacts> empty = {{"e", 500 * kMiB, 0, 0}};
  EXPECT_FALSE(find_segments_to_compact(empty, CompactionConfig{}).has_value());
}

TEST(CompactorChoice, SizesPastSixtyFourBitsFail) {
  const std::vector<std::pair<size_t, uint64_t>> sized = {{0, UINT64_MAX}, {1, 1}};
  CompactionConfig config;
  config.max_segment_size_bytes = UINT64_MAX;
  EXPECT_THROW(
      {
        try {
          (void)get_compactable_segments(sized, config);
        } catch (const errors::Error& e) {
          EXPECT_EQ(e.display(), "Overflowed size!");
          throw;
        }
      },
      errors::Error);
  struct Case {
    std::vector<SegmentFacts> segments;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, "Condition failed: `segments_to_compact.len() > 0` (0 vs 0)"},
      {{{"a", UINT64_MAX, 1, 0}, {"b", 1, 1, 0}}, "Summing document sizes overflowed"},
  };
  for (const Case& c : cases) {
    try {
      (void)checked_compaction_size(c.segments);
      ADD_FAILURE() << c.error;
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.display(), c.error);
    }
  }
  EXPECT_EQ(checked_compaction_size({{"a", 5, 1, 0}, {"b", 7, 1, 0}}), 12u);
}

TEST(CompactorChoice, TwelveSmallSegmentsGiveARandomTen) {
  std::vector<std::pair<uint64_t, double>> spec(12, {10 * kMiB, 0});
  const auto got = find_segments_to_compact(segments(spec), CompactionConfig{});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->positions.size(), 12u);
  auto rt = runtime::TestRuntime::make(5);
  std::set<std::vector<size_t>> picks;
  for (int i = 0; i < 5; ++i) {
    std::vector<size_t> pick = pick_for_job(got->positions, got->reason, 10, *rt->rng());
    EXPECT_EQ(pick.size(), 10u);
    EXPECT_EQ(std::set<size_t>(pick.begin(), pick.end()).size(), 10u);
    picks.insert(pick);
  }
  EXPECT_GT(picks.size(), 1u);
}

}  // namespace choices_test
}  // namespace
}  // namespace quorva::search_index_workers
