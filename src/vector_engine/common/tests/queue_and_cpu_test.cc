#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>

#include "vector_engine/common/cpu.h"
#include "vector_engine/common/fixed_length_priority_queue.h"
#include "vector_engine/common/scored_point_offset.h"

namespace quorva::brenix_common {
namespace {
namespace queue_and_cpu_test {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

ScoredPointOffset sp(PointOffsetType idx, float score) { return {idx, score}; }

std::vector<float> scores(std::vector<ScoredPointOffset> v) {
  std::vector<float> out;
  for (auto& p : v) out.push_back(p.score);
  return out;
}

TEST(ScoredPointOffset, TotalOrderPutsNaNAboveEveryNumber) {
  EXPECT_TRUE(sp(0, 1.0f) < sp(0, kNaN));
  EXPECT_TRUE(sp(0, std::numeric_limits<float>::infinity()) < sp(0, kNaN));
  EXPECT_TRUE(sp(1, kNaN) == sp(2, -kNaN));
  EXPECT_TRUE(sp(1, -0.0f) == sp(2, 0.0f));
  EXPECT_TRUE(sp(1, 2.0f) == sp(7, 2.0f));  // the offset never breaks ties
}

TEST(FixedLengthPriorityQueue, PushReturnsWhatIsTurnedAway) {
  // Length 1 fed 1, 3, 2 keeps 3; the pushes return nothing, 1 and 2.
  FixedLengthPriorityQueue<ScoredPointOffset> q(1);
  EXPECT_FALSE(q.push(sp(0, 1)));
  auto evicted = q.push(sp(1, 3));
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->idx, 0u);
  auto refused = q.push(sp(2, 2));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->idx, 2u);
  EXPECT_EQ(scores(std::move(q).into_sorted_vec()), (std::vector<float>{3}));

  // Length 2 fed 1, 3, 2 keeps 3 and 2; the third push gives back 1.
  FixedLengthPriorityQueue<ScoredPointOffset> q2(2);
  q2.push(sp(0, 1));
  q2.push(sp(1, 3));
  auto back = q2.push(sp(2, 2));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->score, 1.0f);
  EXPECT_EQ(scores(std::move(q2).into_sorted_vec()), (std::vector<float>{3, 2}));
}

TEST(FixedLengthPriorityQueue, TiesKeepTheEarlierAndNaNWins) {
  // A full queue holding 2 and 3 turns a new 2 away and keeps the earlier one.
  FixedLengthPriorityQueue<ScoredPointOffset> q(2);
  q.push(sp(10, 2));
  q.push(sp(11, 3));
  auto back = q.push(sp(12, 2));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->idx, 12u);
  auto kept = std::move(q).into_sorted_vec();
  EXPECT_EQ(kept[1].idx, 10u);

  // A NaN evicts the worst number; a full queue of NaN turns every number away.
  FixedLengthPriorityQueue<ScoredPointOffset> n(2);
  n.push(sp(0, 0.5f));
  n.push(sp(1, 0.7f));
  auto evicted = n.push(sp(2, kNaN));
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->idx, 0u);
  n.push(sp(3, kNaN));
  auto refused = n.push(sp(4, 1e30f));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->idx, 4u);
  auto all_nan = std::move(n).into_sorted_vec();
  EXPECT_TRUE(std::isnan(all_nan[0].score) && std::isnan(all_nan[1].score));
}

TEST(FixedLengthPriorityQueue, SortsAndMatchesAReferenceOnRandomStreams) {
  FixedLengthPriorityQueue<ScoredPointOffset> q(3);
  for (float s : {2.0f, 5.0f, 3.0f}) q.push(sp(0, s));
  EXPECT_EQ(scores(std::move(q).into_sorted_vec()), (std::vector<float>{5, 3, 2}));

  uint64_t state = 12345;
  auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<float>((state >> 40) % 50);  // many ties
  };
  for (size_t k : {1u, 2u, 7u, 64u}) {
    FixedLengthPriorityQueue<ScoredPointOffset> r(k);
    std::vector<ScoredPointOffset> all;
    for (PointOffsetType i = 0; i < 500; ++i) {
      auto p = sp(i, next());
      all.push_back(p);
      r.push(p);
    }
    // The k greatest scores (which of several equal scores at the cut stays is open).
    std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return b < a; });
    all.resize(k);
    EXPECT_EQ(scores(std::move(r).into_sorted_vec()), scores(all)) << k;
  }
  EXPECT_THROW(FixedLengthPriorityQueue<ScoredPointOffset>(0), std::invalid_argument);
}

TEST(Cpu, NumCpusSettingAndPoolKeepLimit) {
  const size_t os = std::thread::hardware_concurrency();
  struct Case {
    const char* value;
    size_t expected;
  };
  for (const Case& c :
       {Case{"0", os}, Case{"-4", os}, Case{"abc", os}, Case{"", os}, Case{" 6", os},
        Case{"99999999999999999999999", os}, Case{"+6", 6}, Case{"12", 12}}) {
    ::setenv("BRENIX_NUM_CPUS", c.value, 1);
    EXPECT_EQ(get_num_cpus(), c.expected) << '"' << c.value << '"';
  }
  ::unsetenv("BRENIX_NUM_CPUS");
  EXPECT_EQ(get_num_cpus(), os);
  EXPECT_EQ(pool_keep_limit_for(8), 16u);
  EXPECT_EQ(pool_keep_limit_for(32), 32u);
  EXPECT_EQ(pool_keep_limit_for(200), 128u);
}

TEST(Cpu, PermitGivesItsSlotsBackOnce) {
  auto budget = std::make_shared<CpuBudget>(4);
  budget->acquire(3);
  {
    auto permit = std::make_shared<CpuPermit>(budget, 3, 3);
    auto share = permit;
    permit.reset();
    EXPECT_EQ(budget->available(), 1u);  // a share is still held
  }
  EXPECT_EQ(budget->available(), 4u);
  EXPECT_FALSE(budget->try_acquire(5));
  CpuPermit dummy = CpuPermit::dummy(4);
  EXPECT_EQ(dummy.num_cpus(), 4u);
}

}  // namespace queue_and_cpu_test
}  // namespace
}  // namespace quorva::brenix_common

#include "vector_engine/common/entry_point.h"

namespace quorva::brenix_common {
namespace {
namespace queue_and_cpu_test {

TEST(EntryPointQueue, LevelsOnlyAndTheStoredForm) {
  FixedLengthPriorityQueue<EntryPoint> full(1);
  full.push({1, 3});
  auto back = full.push({2, 3});  // equal level: the new one is given back
  ASSERT_TRUE(back);
  EXPECT_EQ(back->point_id, 2u);

  FixedLengthPriorityQueue<EntryPoint> q(10);
  q.push({7, 2});
  std::vector<uint8_t> bytes;
  BinWriter w(bytes);
  write_entry_point_queue(w, q);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0,
                                         10, 0, 0, 0, 0, 0, 0, 0}));
  BinReader r(bytes);
  auto read = read_entry_point_queue(r);
  EXPECT_EQ(read.length(), 10u);
  ASSERT_EQ(read.heap().size(), 1u);
  EXPECT_EQ(read.heap()[0].point_id, 7u);
  bytes[0] = 0xff;  // a count far beyond the bytes left
  BinReader bad(bytes);
  EXPECT_THROW(read_entry_point_queue(bad), BinaryError);
}

}  // namespace queue_and_cpu_test
}  // namespace
}  // namespace quorva::brenix_common
