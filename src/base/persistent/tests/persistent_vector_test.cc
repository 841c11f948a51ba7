#include "base/persistent/persistent_vector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace quorva::persistent {
namespace {
namespace persistent_vector_test {

std::string text_value(std::uint64_t n) {
  return "element-" + std::to_string(n) + "-padded-beyond-the-small-string-buffer";
}

template <class T>
void expect_same(const PersistentVector<T>& vec, const std::vector<T>& model) {
  ASSERT_EQ(vec.size(), model.size());
  ASSERT_EQ(vec.empty(), model.empty());
  ASSERT_TRUE(std::equal(vec.begin(), vec.end(), model.begin(), model.end()));
  ASSERT_TRUE(std::equal(vec.rbegin(), vec.rend(), model.rbegin(), model.rend()));
  for (std::size_t i = 0; i < model.size(); i += 7) ASSERT_EQ(vec[i], model[i]) << i;
  EXPECT_EQ(vec.get(model.size()), nullptr);
  if (!model.empty()) {
    EXPECT_EQ(vec.front(), model.front());
    EXPECT_EQ(vec.back(), model.back());
  }
}

// Random operations against std::vector, with snapshots that must keep their contents and with
// returns to old snapshots. Growing and shrinking phases cross the tail and trie-level borders.
TEST(PersistentVector, MatchesStdVector) {
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    std::mt19937_64 rng(seed);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    PersistentVector<std::string> vec;
    std::vector<std::string> model;
    std::vector<std::pair<PersistentVector<std::string>, std::vector<std::string>>> snapshots;
    for (int step = 0; step < 12000; ++step) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
      bool growing = (step / 3000) % 2 == 0;
      std::size_t op = pick(100);
      if (op < (growing ? 60u : 25u)) {
        // Bursts make the sizes reach the second trie level within the run.
        std::size_t burst = 1 + pick(growing ? 20 : 3);
        for (std::size_t b = 0; b < burst; ++b) {
          std::string v = text_value(rng());
          vec.push_back(v);
          model.push_back(v);
        }
      } else if (op < 85) {
        std::size_t burst = 1 + pick(growing ? 3 : 20);
        for (std::size_t b = 0; b < burst && !model.empty(); ++b) {
          vec.pop_back();
          model.pop_back();
        }
      } else if (op < 93) {
        if (!model.empty()) {
          std::size_t i = pick(model.size());
          std::string v = text_value(rng());
          vec.set(i, v);
          model[i] = v;
        }
      } else if (op < 97) {
        std::size_t i = pick(model.size() + 2);
        const std::string* got = vec.get(i);
        ASSERT_EQ(got != nullptr, i < model.size());
        if (got != nullptr) {
          ASSERT_EQ(*got, model[i]);
        }
      } else if (op < 99) {
        snapshots.emplace_back(vec, model);
        if (snapshots.size() > 5) snapshots.erase(snapshots.begin());
      } else if (!snapshots.empty()) {
        auto& [old_vec, old_model] = snapshots[pick(snapshots.size())];
        vec = old_vec;
        model = old_model;
      }
      if (step % 500 == 0) {
        expect_same(vec, model);
        for (const auto& [old_vec, old_model] : snapshots) expect_same(old_vec, old_model);
      }
    }
    expect_same(vec, model);
    for (const auto& [old_vec, old_model] : snapshots) expect_same(old_vec, old_model);
    if (HasFatalFailure()) return;
  }
}

// Snapshots taken at the sizes where the tail spills into the trie or the trie gains a level
// stay intact while the vector grows past them and shrinks back to empty.
TEST(PersistentVector, SnapshotsAcrossLevelBorders) {
  const std::vector<std::size_t> borders = {0,    1,    31,   32,   33,    63,    64,    65,
                                            1055, 1056, 1057, 1088, 32799, 32800, 32801, 32832};
  PersistentVector<std::uint64_t> vec;
  std::vector<PersistentVector<std::uint64_t>> snaps;
  for (std::uint64_t i = 0; i <= borders.back(); ++i) {
    if (std::find(borders.begin(), borders.end(), i) != borders.end()) snaps.push_back(vec);
    vec.push_back(i * 3);
  }
  auto check_prefix = [](const PersistentVector<std::uint64_t>& v, std::size_t n) {
    ASSERT_EQ(v.size(), n);
    std::uint64_t i = 0;
    for (std::uint64_t x : v) ASSERT_EQ(x, 3 * i++);
  };
  // Changing an old version leaves the newest one alone.
  PersistentVector<std::uint64_t> edited = snaps[8];
  edited.set(1000, 1);
  edited.push_back(2);
  EXPECT_EQ(vec[1000], 3000u);
  EXPECT_EQ(vec[1055], 3165u);
  while (!vec.empty()) {
    std::size_t n = vec.size();
    if (std::find(borders.begin(), borders.end(), n) != borders.end() || n % 4099 == 0) {
      check_prefix(vec, n);
    }
    vec.pop_back();
  }
  for (std::size_t s = 0; s < snaps.size(); ++s) check_prefix(snaps[s], borders[s]);
  EXPECT_EQ(edited[1000], 1u);
  EXPECT_EQ(edited[1055], 2u);
}

TEST(PersistentVector, UnsharedUpdatesAreInPlaceAndEqualityIsByContents) {
  PersistentVector<int> a{1, 2, 3};
  PersistentVector<int> b;
  for (int x : {1, 2, 3}) b.push_back(x);
  EXPECT_TRUE(a == b);
  b.set(2, 4);
  EXPECT_FALSE(a == b);
  const int* before = &a[1];
  a.set(1, 9);  // unshared: same storage
  EXPECT_EQ(&a[1], before);
  PersistentVector<int> c = a;
  c.set(1, 10);  // shared: c gets its own leaf
  EXPECT_NE(&c[1], before);
  EXPECT_EQ(a[1], 9);
  EXPECT_EQ(a.get(3), nullptr);
  EXPECT_EQ(std::vector<int>(a.rbegin(), a.rend()), (std::vector<int>{3, 9, 1}));
  EXPECT_EQ(a.end() - a.begin(), 3);
  EXPECT_EQ(a.begin()[2], 3);
}

TEST(PersistentVectorDeathTest, IndexPastTheEndStops) {
  PersistentVector<int> v{1};
  EXPECT_DEATH((void)v[1], "index out of range");
  EXPECT_DEATH(
      {
        v.pop_back();
        v.pop_back();
      },
      "empty");
}

}  // namespace persistent_vector_test
}  // namespace
}  // namespace quorva::persistent
