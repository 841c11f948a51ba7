#include "base/thread_rng/thread_rng.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace quorva::thread_rng {
namespace {
namespace thread_rng_test {

TEST(ThreadRng, SeedHookRepeatsTheDraws) {
  set_seed_for_testing(42);
  const auto a = thread_rng()();
  const auto p = random_permutation_prefix(1000, 10);
  set_seed_for_testing(42);
  EXPECT_EQ(thread_rng()(), a);
  EXPECT_EQ(random_permutation_prefix(1000, 10), p);
  // Other threads restart from the seed as well.
  uint64_t other = 0;
  std::thread([&] { other = thread_rng()(); }).join();
  EXPECT_EQ(other, a);
  set_seed_for_testing(std::nullopt);
  std::thread([&] { other = thread_rng()(); }).join();
  EXPECT_NE(other, a);
}

TEST(ThreadRng, PermutationPrefix) {
  auto all = random_permutation_prefix(500, 500);
  std::sort(all.begin(), all.end());
  for (uint32_t i = 0; i < 500; ++i) EXPECT_EQ(all[i], i);
  EXPECT_TRUE(random_permutation_prefix(0, 0).empty());
  EXPECT_THROW(random_permutation_prefix(3, 4), std::invalid_argument);
  // Every index is about as likely to come first.
  std::vector<int> first(10);
  for (int i = 0; i < 20000; ++i) first[random_permutation_prefix(10, 3)[0]]++;
  for (const int n : first) EXPECT_NEAR(n, 2000, 300);
  const auto sample = random_permutation_prefix(4000000000u, 5);
  for (const auto v : sample) EXPECT_LT(v, 4000000000u);
}

}  // namespace thread_rng_test
}  // namespace
}  // namespace quorva::thread_rng
