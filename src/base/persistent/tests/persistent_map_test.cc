#include "base/persistent/persistent_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorva::persistent {
namespace {
namespace persistent_map_test {

// A comparator of our own makes nodes search by bisection (std::less on numbers scans).
struct IntLess {
  bool operator()(int a, int b) const { return a < b; }
};

// Small nodes give deep trees with few keys, so splits, merges and rotations happen at every
// level; long string values make leaks and double frees visible to the sanitizers.
using SmallMap = PersistentMap<int, std::string, IntLess, 7>;
using WideMap = PersistentMap<std::uint64_t, std::uint64_t>;

std::string text_value(std::uint64_t n) {
  return "value-" + std::to_string(n) + "-padded-beyond-the-small-string-buffer";
}

template <class Map, class Model>
void expect_same(const Map& map, const Model& model) {
  ASSERT_TRUE(map.check_invariants());
  ASSERT_EQ(map.size(), model.size());
  ASSERT_EQ(map.empty(), model.empty());
  ASSERT_TRUE(std::equal(
      map.begin(), map.end(), model.begin(), model.end(),
      [](const auto& a, const auto& b) { return a.first == b.first && a.second == b.second; }));
  ASSERT_TRUE(std::equal(
      map.rbegin(), map.rend(), model.rbegin(), model.rend(),
      [](const auto& a, const auto& b) { return a.first == b.first && a.second == b.second; }));
  if (model.empty()) {
    EXPECT_EQ(map.min(), nullptr);
    EXPECT_EQ(map.max(), nullptr);
  } else {
    EXPECT_EQ(map.min()->first, model.begin()->first);
    EXPECT_EQ(map.max()->first, model.rbegin()->first);
  }
}

// Random operations against std::map, with snapshots that must keep their contents while later
// copies change, and with returns to old snapshots so that both sides of a shared tree are
// updated.
template <class Map, class MakeValue>
void run_model(std::uint64_t seed, int ops, int key_space, MakeValue make_value) {
  using K = typename Map::key_type;
  using V = typename Map::mapped_type;
  using Model = std::map<K, V>;
  std::mt19937_64 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  auto key = [&] { return static_cast<K>(pick(key_space)); };

  Map map;
  Model model;
  std::vector<std::pair<Map, Model>> snapshots;
  for (int step = 0; step < ops; ++step) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
    // Alternate growing and shrinking phases so the tree gains and loses levels.
    bool growing = (step / 1500) % 2 == 0;
    int op = pick(100);
    int insert_share = growing ? 45 : 15;
    int erase_share = growing ? 15 : 45;
    if (op < insert_share) {
      K k = key();
      V v = make_value(rng());
      bool fresh = pick(2) == 0;
      if (fresh) {
        ASSERT_EQ(map.insert(k, v), model.emplace(k, v).second);
      } else {
        ASSERT_EQ(map.insert_or_assign(k, v), model.insert_or_assign(k, v).second);
      }
      continue;
    }
    op -= insert_share;
    if (op < erase_share) {
      K k = key();
      ASSERT_EQ(map.erase(k), model.erase(k) == 1);
      continue;
    }
    op -= erase_share;
    if (op < 10) {
      K k = key();
      auto it = model.find(k);
      const V* found = map.find(k);
      ASSERT_EQ(found != nullptr, it != model.end());
      ASSERT_EQ(map.contains(k), it != model.end());
      if (found != nullptr) {
        ASSERT_EQ(*found, it->second);
      }
    } else if (op < 16) {
      K k = key();
      auto lo = map.lower_bound(k);
      auto mlo = model.lower_bound(k);
      ASSERT_EQ(lo == map.end(), mlo == model.end());
      if (mlo != model.end()) {
        ASSERT_EQ(lo->first, mlo->first);
      }
      auto hi = map.upper_bound(k);
      auto mhi = model.upper_bound(k);
      ASSERT_EQ(hi == map.end(), mhi == model.end());
      if (mhi != model.end()) {
        ASSERT_EQ(hi->first, mhi->first);
      }
      // Step both ways from the bound.
      if (mlo != model.begin()) {
        ASSERT_EQ(std::prev(lo)->first, std::prev(mlo)->first);
      } else {
        ASSERT_TRUE(std::prev(lo) == map.end());
      }
    } else if (op < 24) {
      K a = key();
      K b = key();
      std::vector<K> got;
      std::vector<K> want;
      bool reverse = pick(2) == 0;
      if (reverse) {
        for (const auto& e : map.reverse_range(a, b)) got.push_back(e.first);
        if (a < b) {
          for (auto it = model.lower_bound(b); it != model.lower_bound(a);) {
            want.push_back((--it)->first);
          }
        }
      } else {
        for (const auto& e : map.range(a, b)) got.push_back(e.first);
        if (a < b) {
          for (auto it = model.lower_bound(a); it != model.lower_bound(b); ++it) {
            want.push_back(it->first);
          }
        }
      }
      ASSERT_EQ(got, want) << (reverse ? "reverse " : "forward ") << a << ".." << b;
    } else if (op < 28) {
      snapshots.emplace_back(map, model);
      if (snapshots.size() > 6) snapshots.erase(snapshots.begin() + pick(6));
    } else if (op < 30 && !snapshots.empty()) {
      auto& [old_map, old_model] = snapshots[pick(static_cast<int>(snapshots.size()))];
      map = old_map;
      model = old_model;
    } else if (op < 34) {
      K k = key();
      V* v = map.find_mut(k);
      auto it = model.find(k);
      ASSERT_EQ(v != nullptr, it != model.end());
      if (v != nullptr) {
        *v = make_value(rng());
        it->second = *v;
      }
    }
    if (step % 250 == 0) {
      expect_same(map, model);
      for (const auto& [old_map, old_model] : snapshots) expect_same(old_map, old_model);
    }
  }
  expect_same(map, model);
  for (const auto& [old_map, old_model] : snapshots) expect_same(old_map, old_model);
}

TEST(PersistentMap, MatchesStdMapWithSmallNodes) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    run_model<SmallMap>(seed, 4000, 700, text_value);
    if (HasFatalFailure()) return;
  }
}

TEST(PersistentMap, MatchesStdMapWithDefaultNodes) {
  for (std::uint64_t seed = 100; seed <= 115; ++seed) {
    run_model<WideMap>(seed, 9000, 5000, [](std::uint64_t v) { return v; });
    if (HasFatalFailure()) return;
  }
}

// Sorted loads take the edge-splitting path; removals in every order must then keep the tree
// balanced and in order down to empty.
TEST(PersistentMap, SortedLoadsAndRemovals) {
  enum Order { kAscending, kDescending, kOutsideIn };
  auto sequence = [](Order order, int n) {
    std::vector<int> keys;
    for (int i = 0; i < n; ++i) {
      switch (order) {
        case kAscending:
          keys.push_back(i);
          break;
        case kDescending:
          keys.push_back(n - 1 - i);
          break;
        case kOutsideIn:
          keys.push_back(i % 2 == 0 ? i / 2 : n - 1 - i / 2);
          break;
      }
    }
    return keys;
  };
  const int n = 3000;
  for (Order load : {kAscending, kDescending, kOutsideIn}) {
    for (Order removal : {kAscending, kDescending, kOutsideIn}) {
      SCOPED_TRACE(std::to_string(load) + "/" + std::to_string(removal));
      SmallMap map;
      std::map<int, std::string> model;
      for (int k : sequence(load, n)) {
        map.insert(k, text_value(static_cast<std::uint64_t>(k)));
        model.emplace(k, text_value(static_cast<std::uint64_t>(k)));
      }
      expect_same(map, model);
      SmallMap loaded = map;
      int step = 0;
      for (int k : sequence(removal, n)) {
        ASSERT_TRUE(map.erase(k));
        model.erase(k);
        if (++step % 97 == 0) expect_same(map, model);
      }
      EXPECT_TRUE(map.empty());
      EXPECT_TRUE(map.check_invariants());
      EXPECT_EQ(loaded.size(), static_cast<std::size_t>(n));
      EXPECT_TRUE(loaded.check_invariants());
    }
  }
}

// Counts copies of values, to see what an update copies.
struct Counted {
  static inline int copies = 0;
  int v = 0;
  explicit Counted(int x) : v(x) {}
  Counted(const Counted& o) : v(o.v) { ++copies; }
  Counted(Counted&& o) noexcept = default;
  Counted& operator=(const Counted& o) {
    v = o.v;
    ++copies;
    return *this;
  }
  Counted& operator=(Counted&& o) noexcept = default;
};

TEST(PersistentMap, UpdatesCopyOnlySharedPathsAndCopiesAreIndependent) {
  using Map = PersistentMap<int, Counted>;
  Map map;
  for (int i = 0; i < 20000; ++i) map.insert(i * 2, Counted(i));
  // An unshared map changes in place.
  Counted::copies = 0;
  for (int i = 0; i < 1000; ++i) map.insert(i * 2 + 1, Counted(-i));
  for (int i = 0; i < 500; ++i) map.erase(i * 4 + 1);
  EXPECT_EQ(Counted::copies, 0);

  Map copy = map;
  EXPECT_EQ(Counted::copies, 0);
  // One update of the copy copies one root-to-leaf path (plus siblings touched by a rebalance),
  // not the map.
  const int path_bound = 8 * Map::kNodeSlots;
  copy.insert_or_assign(10, Counted(777));
  EXPECT_LE(Counted::copies, path_bound);
  Counted::copies = 0;
  ASSERT_TRUE(copy.erase(20));
  EXPECT_LE(Counted::copies, path_bound);
  Counted::copies = 0;
  ASSERT_NE(copy.find_mut(30000), nullptr);
  copy.find_mut(30000)->v = 5;
  EXPECT_LE(Counted::copies, path_bound);

  EXPECT_EQ(map.find(10)->v, 5);
  EXPECT_EQ(copy.find(10)->v, 777);
  EXPECT_TRUE(map.contains(20));
  EXPECT_FALSE(copy.contains(20));
  EXPECT_EQ(map.find(30000)->v, 15000);
  EXPECT_EQ(copy.find(30000)->v, 5);
  EXPECT_EQ(map.size(), copy.size() + 1);
  EXPECT_TRUE(map.check_invariants());
  EXPECT_TRUE(copy.check_invariants());
}

TEST(PersistentMap, EmptyMapEdges) {
  SmallMap map;
  EXPECT_TRUE(map.begin() == map.end());
  EXPECT_TRUE(map.rbegin() == map.rend());
  EXPECT_TRUE(--map.end() == map.end());
  EXPECT_EQ(map.find(1), nullptr);
  EXPECT_EQ(map.find_mut(1), nullptr);
  EXPECT_FALSE(map.erase(1));
  EXPECT_TRUE(map.lower_bound(1) == map.end());
  EXPECT_TRUE(map.range(0, 10).empty());
  EXPECT_TRUE(map.reverse_range(0, 10).empty());
  EXPECT_TRUE(map.check_invariants());

  map.insert(5, "five");
  EXPECT_FALSE(map.insert(5, "other"));
  EXPECT_EQ(*map.find(5), "five");
  EXPECT_FALSE(map.insert_or_assign(5, "FIVE"));
  EXPECT_EQ(*map.find(5), "FIVE");
  // Bounds the wrong way round give nothing rather than running off the end.
  EXPECT_TRUE(map.range(10, 0).empty());
  EXPECT_TRUE(map.reverse_range(10, 0).empty());
  EXPECT_TRUE(map.range(5, 5).empty());
  EXPECT_EQ(map.range(5, 6).begin()->first, 5);
  // Off the end wraps to the other end, in both directions.
  EXPECT_EQ((++map.end())->first, 5);
  EXPECT_TRUE(--map.begin() == map.end());
  EXPECT_TRUE(map.erase(5));
  EXPECT_TRUE(map.empty());
  EXPECT_TRUE(map.check_invariants());
}

TEST(PersistentMap, BoundsAndSubrangesWithInclusiveAndExclusiveEnds) {
  PersistentMap<int, int> map;
  for (int k = 0; k < 100; k += 10) map.insert(k, k);
  auto keys = [](auto range) {
    std::vector<int> out;
    for (const auto& [k, v] : range) out.push_back(k);
    return out;
  };
  using Map = PersistentMap<int, int>;
  // (20, 50]
  EXPECT_EQ(keys(Map::subrange(map.upper_bound(20), map.upper_bound(50))),
            (std::vector<int>{30, 40, 50}));
  EXPECT_EQ(keys(Map::reversed(map.upper_bound(20), map.upper_bound(50))),
            (std::vector<int>{50, 40, 30}));
  // [25, end)
  EXPECT_EQ(keys(Map::subrange(map.lower_bound(25), map.end())),
            (std::vector<int>{30, 40, 50, 60, 70, 80, 90}));
  // [begin, 15) descending
  EXPECT_EQ(keys(Map::reversed(map.begin(), map.lower_bound(15))), (std::vector<int>{10, 0}));
  EXPECT_TRUE(Map::reversed(map.lower_bound(33), map.lower_bound(35)).empty());
  EXPECT_EQ(keys(map.reverse_range(-5, 200)).size(), 10u);
  auto r = map.rbegin();
  EXPECT_EQ(r->first, 90);
  EXPECT_EQ(r.position()->first, 90);
}

TEST(PersistentMap, HeterogeneousLookupAndCustomOrder) {
  PersistentMap<std::string, int, std::less<>> names;
  names.insert("users", 1);
  names.insert("messages", 2);
  std::string_view probe = "users";
  EXPECT_EQ(*names.find(probe), 1);
  EXPECT_TRUE(names.contains("messages"));
  EXPECT_EQ(names.lower_bound(std::string_view("n"))->first, "users");
  EXPECT_EQ(names.upper_bound("messages")->first, "users");
  *names.find_mut(probe) = 3;
  EXPECT_EQ(*names.find("users"), 3);
  EXPECT_TRUE(names.erase(probe));
  EXPECT_EQ(names.size(), 1u);

  PersistentMap<int, int, std::greater<int>> descending{{1, 1}, {3, 3}, {2, 2}};
  std::vector<int> order;
  for (const auto& [k, v] : descending) order.push_back(k);
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(descending.min()->first, 3);
}

TEST(PersistentMap, EqualityComparesContentsNotHistory) {
  PersistentMap<int, int> a;
  PersistentMap<int, int> b;
  for (int i = 0; i < 500; ++i) a.insert(i, i);
  for (int i = 499; i >= 0; --i) b.insert(i, i);
  b.insert(1000, 0);
  EXPECT_FALSE(a == b);
  b.erase(1000);
  EXPECT_TRUE(a == b);
  PersistentMap<int, int> c = a;
  EXPECT_TRUE(a == c);
  c.insert_or_assign(7, 8);
  EXPECT_FALSE(a == c);
}

}  // namespace persistent_map_test
}  // namespace
}  // namespace quorva::persistent
