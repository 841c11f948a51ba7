#include "common/interval/interval_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

#include "value/heap_size.h"

namespace quorva::common::interval {
namespace {
namespace interval_set_test {

using Bytes = std::vector<uint8_t>;

Interval iv(Bytes s, std::optional<Bytes> e) {
  return Interval(StartIncluded(BinaryKey(std::move(s))),
                  e ? End::excluded(BinaryKey(std::move(*e))) : End::unbounded());
}

std::vector<Interval> intervals_of(const IntervalSet& set) {
  std::vector<Interval> out;
  auto it = set.iter();
  while (auto r = it.next()) out.push_back(r->to_owned());
  return out;
}

// The canonical form of a union of intervals, computed the slow, obvious way: drop empty ones,
// sort by start, and sweep, merging whenever the next one starts at or before the current end.
std::vector<Interval> naive_union(std::vector<Interval> added) {
  std::erase_if(added, [](const Interval& i) { return i.is_empty(); });
  std::sort(added.begin(), added.end(),
            [](const Interval& a, const Interval& b) { return a.start < b.start; });
  std::vector<Interval> out;
  for (auto& i : added) {
    if (!out.empty() && !(out.back().end < End::excluded(i.start.key))) {
      if (out.back().end < i.end) out.back().end = i.end;
    } else {
      out.push_back(i);
    }
  }
  return out;
}

// Every key of length <= 3 over a small alphabet that includes both extremes.
std::vector<Bytes> universe() {
  const uint8_t alphabet[] = {0x00, 0x01, 0x80, 0xFF};
  std::vector<Bytes> out = {{}};
  for (size_t len = 1; len <= 3; ++len) {
    size_t from = out.size();
    for (size_t i = 0; i < from; ++i) {
      if (out[i].size() != len - 1) continue;
      for (uint8_t b : alphabet) {
        Bytes next = out[i];
        next.push_back(b);
        out.push_back(std::move(next));
      }
    }
  }
  std::sort(out.begin(), out.end(),
            [](const Bytes& a, const Bytes& b) { return compare_keys(a, b) < 0; });
  return out;
}

Bytes random_key(std::mt19937& rng) {
  const uint8_t alphabet[] = {0x00, 0x01, 0x80, 0xFF};
  Bytes out(rng() % 4);
  for (auto& b : out) b = alphabet[rng() % 4];
  return out;
}

Interval random_interval(std::mt19937& rng) {
  switch (rng() % 8) {
    case 0:
      return Interval::prefix(BinaryKey(random_key(rng)));
    case 1:
      return Interval::singleton(BinaryKey(random_key(rng)));
    case 2: {
      // Rarely from the empty key, so that most runs stay short of `All` for a while.
      Bytes start = random_key(rng);
      if (start.empty() && rng() % 3 != 0) start.push_back(0x00);
      return iv(std::move(start), std::nullopt);
    }
    default: {
      Bytes a = random_key(rng);
      Bytes b = random_key(rng);
      // Mostly ordered, sometimes empty or reversed.
      if (rng() % 6 != 0 && compare_keys(b, a) < 0) std::swap(a, b);
      return iv(std::move(a), std::move(b));
    }
  }
}

void expect_matches_model(const IntervalSet& set, const std::vector<Interval>& added,
                          const std::vector<Bytes>& keys) {
  std::vector<Interval> expected = naive_union(added);
  bool covers_all = expected.size() == 1 && expected[0] == Interval::all();
  ASSERT_EQ(set.is_all(), covers_all) << set;
  if (!covers_all) {
    ASSERT_EQ(intervals_of(set), expected) << set;
  }

  auto model_contains = [&](const Bytes& key) {
    return std::any_of(added.begin(), added.end(),
                       [&](const Interval& i) { return i.contains(key); });
  };
  auto cursor = set.membership_cursor();
  for (const auto& key : keys) {
    bool want = model_contains(key);
    ASSERT_EQ(set.contains(key), want) << set << " key " << BinaryKey(key);
    ASSERT_EQ(cursor.contains(key), want) << set << " cursor key " << BinaryKey(key);
  }

  // The key bytes counter follows the stored keys (their buffers here are exactly their size).
  if (!set.is_all()) {
    uint64_t bytes = 0;
    for (const auto& i : expected)
      bytes += i.start.key.size() + (i.end.is_unbounded() ? 0 : i.end.excluded_key()->size());
    uint64_t nodes =
        value::btree_node_estimate(expected.size(), value::btree_leaf_size<StartIncluded, End>(),
                                   value::btree_internal_size<StartIncluded, End>());
    ASSERT_EQ(set.heap_size(), bytes + nodes) << set;
  } else {
    ASSERT_EQ(set.heap_size(), 0u);
  }
}

// Checks that the components cut `given` into alternating, non-empty, consecutive pieces that
// cover it exactly, each on the right side of the set.
void expect_components(const IntervalSet& set, const Interval& given,
                       const std::vector<Bytes>& keys) {
  auto pieces_it = set.split_interval_components(given.as_ref());
  std::vector<std::pair<bool, Interval>> pieces;
  while (auto p = pieces_it.next()) pieces.emplace_back(p->first, p->second.to_owned());
  if (given.is_empty()) {
    ASSERT_TRUE(pieces.empty());
    return;
  }
  ASSERT_FALSE(pieces.empty());
  ASSERT_EQ(pieces.front().second.start, given.start);
  ASSERT_EQ(pieces.back().second.end, given.end);
  for (size_t i = 0; i < pieces.size(); ++i) {
    ASSERT_FALSE(pieces[i].second.is_empty()) << given << " in " << set;
    if (i > 0) {
      ASSERT_NE(pieces[i].first, pieces[i - 1].first) << given << " in " << set;
      ASSERT_EQ(End::excluded(pieces[i].second.start.key), pieces[i - 1].second.end);
    }
  }
  for (const auto& key : keys) {
    if (!given.contains(key)) continue;
    auto p = std::find_if(pieces.begin(), pieces.end(),
                          [&](const auto& p) { return p.second.contains(key); });
    ASSERT_NE(p, pieces.end());
    ASSERT_EQ(p->first, set.contains(key)) << BinaryKey(key) << " of " << given << " in " << set;
  }
}

TEST(IntervalSetTest, AddMergesTouchingAndOverlapping) {
  const Bytes a{0x0A}, b{0x0B}, c{0x0C}, d{0x0D}, e{0x0E}, f{0x0F};
  struct Case {
    const char* name;
    std::vector<Interval> add;
    std::vector<Interval> want;
  };
  const Case cases[] = {
      {"touching right", {iv(a, b), iv(b, c)}, {iv(a, c)}},
      {"touching left", {iv(b, c), iv(a, b)}, {iv(a, c)}},
      {"extends", {iv(a, b), iv(a, c)}, {iv(a, c)}},
      {"inside", {iv(a, c), iv(a, b)}, {iv(a, c)}},
      {"covers three",
       {iv(b, c), iv(d, e), iv(Bytes{0x0E, 0x01}, f), iv(a, Bytes{0x0E, 0x02})},
       {iv(a, f)}},
      {"disjoint", {iv(d, e), iv(a, b)}, {iv(a, b), iv(d, e)}},
      {"empty ignored", {iv(a, b), iv(c, b), iv(c, c)}, {iv(a, b)}},
      {"unbounded swallows", {iv(a, b), iv(c, d), iv(b, std::nullopt)}, {iv(a, std::nullopt)}},
      {"bridges a gap", {iv(a, b), iv(c, d), iv(b, c)}, {iv(a, d)}},
  };
  for (const auto& c : cases) {
    IntervalSet set;
    for (const auto& i : c.add) set.add(i);
    EXPECT_EQ(intervals_of(set), c.want) << c.name << ": " << set;
  }
}

TEST(IntervalSetTest, BecomesAll) {
  IntervalSet set;
  set.add(iv({0x05}, Bytes{0x06}));
  set.add(Interval::all());
  EXPECT_TRUE(set.is_all());
  set.add(iv({0x01}, Bytes{0x02}));
  EXPECT_TRUE(set.is_all());
  EXPECT_EQ(intervals_of(set), std::vector<Interval>{Interval::all()});

  // Through merging alone.
  IntervalSet merged;
  merged.add(iv({0x05}, std::nullopt));
  merged.add(iv({}, Bytes{0x02}));
  EXPECT_FALSE(merged.is_all());
  merged.add(iv({0x02}, Bytes{0x05}));
  EXPECT_TRUE(merged.is_all());
  EXPECT_EQ(merged.heap_size(), 0u);
  EXPECT_EQ(merged.interval_preceding(Bytes{0x09}), (IntervalRef{KeyBytes(), std::nullopt}));
}

TEST(IntervalSetTest, ContainsAndPreceding) {
  IntervalSet set;
  set.add(iv({0x02}, Bytes{0x04}));
  set.add(iv({0x08}, std::nullopt));
  EXPECT_TRUE(set.contains(Bytes{0x02}));
  EXPECT_FALSE(set.contains(Bytes{0x04}));
  EXPECT_FALSE(set.contains(Bytes{0x01, 0xFF}));
  EXPECT_TRUE(set.contains(Bytes{0xFF, 0xFF}));
  EXPECT_EQ(set.interval_preceding(Bytes{0x01}), std::nullopt);
  // The preceding interval may end before the key.
  EXPECT_EQ(set.interval_preceding(Bytes{0x05})->to_owned(), iv({0x02}, Bytes{0x04}));
  EXPECT_EQ(set.interval_preceding(Bytes{0x08})->to_owned(), iv({0x08}, std::nullopt));
}

TEST(IntervalSetTest, ComponentsOfGapsAndStoredIntervals) {
  IntervalSet set;
  set.add(iv({0x02}, Bytes{0x04}));
  set.add(iv({0x08}, Bytes{0x0A}));
  auto pieces = [&](const Interval& given) {
    std::vector<std::pair<bool, Interval>> out;
    auto it = set.split_interval_components(given.as_ref());
    while (auto p = it.next()) out.emplace_back(p->first, p->second.to_owned());
    return out;
  };
  using P = std::vector<std::pair<bool, Interval>>;
  EXPECT_EQ(pieces(iv({0x05}, Bytes{0x07})), (P{{false, iv({0x05}, Bytes{0x07})}}));
  EXPECT_EQ(pieces(iv({0x02}, Bytes{0x04})), (P{{true, iv({0x02}, Bytes{0x04})}}));
  EXPECT_EQ(pieces(iv({0x03}, std::nullopt)), (P{{true, iv({0x03}, Bytes{0x04})},
                                                 {false, iv({0x04}, Bytes{0x08})},
                                                 {true, iv({0x08}, Bytes{0x0A})},
                                                 {false, iv({0x0A}, std::nullopt)}}));
  EXPECT_EQ(pieces(iv({0x01}, Bytes{0x09})), (P{{false, iv({0x01}, Bytes{0x02})},
                                                {true, iv({0x02}, Bytes{0x04})},
                                                {false, iv({0x04}, Bytes{0x08})},
                                                {true, iv({0x08}, Bytes{0x09})}}));
  EXPECT_TRUE(pieces(iv({0x09}, Bytes{0x03})).empty());
  EXPECT_EQ(IntervalSet::all().split_interval_components(iv({0x01}, Bytes{0x02}).as_ref()).next(),
            (std::pair<bool, IntervalRef>{true, iv({0x01}, Bytes{0x02}).as_ref()}));
  EXPECT_EQ(IntervalSet().split_interval_components(Interval::all().as_ref()).next(),
            (std::pair<bool, IntervalRef>{false, Interval::all().as_ref()}));
}

// The set against the obvious model: after every add, its intervals equal the canonical union
// of everything added, it is `All` exactly when that union covers every key, and membership
// (direct and through a cursor), the heap counter and interval components all agree.
TEST(IntervalSetTest, MatchesNaiveModelUnderRandomAdds) {
  const std::vector<Bytes> keys = universe();
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    std::mt19937 rng(seed);
    IntervalSet set;
    std::vector<Interval> added;
    int steps = 5 + static_cast<int>(rng() % 25);
    for (int step = 0; step < steps; ++step) {
      Interval i = random_interval(rng);
      added.push_back(i);
      set.add(std::move(i));
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " step " << step);
      ASSERT_NO_FATAL_FAILURE(expect_matches_model(set, added, keys));
      ASSERT_NO_FATAL_FAILURE(expect_components(set, random_interval(rng), keys));
    }
  }
}

}  // namespace interval_set_test
}  // namespace
}  // namespace quorva::common::interval
