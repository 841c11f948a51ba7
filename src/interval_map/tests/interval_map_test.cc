#include "interval_map/interval_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

namespace quorva::interval_map {
namespace {

using Bytes = std::vector<uint8_t>;
using common::interval::BinaryKey;
using common::interval::End;
using common::interval::StartIncluded;

Interval iv(Bytes s, std::optional<Bytes> e) {
  return Interval(StartIncluded(BinaryKey(std::move(s))),
                  e ? End::excluded(BinaryKey(std::move(*e))) : End::unbounded());
}

std::vector<Subscriber> sorted(std::vector<Subscriber> v) {
  std::sort(v.begin(), v.end());
  return v;
}

void expect_sound(const IntervalMap& map) {
  auto violation = map.invariant_violation();
  ASSERT_FALSE(violation.has_value()) << *violation;
}

TEST(IntervalMapTest, ReportsEveryContainingInterval) {
  IntervalMap map(7);
  ASSERT_EQ(map.insert(1, {iv({0x10}, Bytes{0x20})}), InsertResult::Ok);
  ASSERT_EQ(map.insert(2, {iv({0x10}, Bytes{0x20})}), InsertResult::Ok);
  // Two intervals of one subscriber that both contain 0x15: reported twice.
  ASSERT_EQ(map.insert(3, {iv({0x12}, Bytes{0x16}), iv({0x14}, Bytes{0x18})}), InsertResult::Ok);
  ASSERT_EQ(map.insert(4, {iv({0x30}, std::nullopt)}), InsertResult::Ok);
  // Stored, never reported.
  ASSERT_EQ(map.insert(5, {iv({0x15}, Bytes{0x15}), iv({0x16}, Bytes{0x11})}), InsertResult::Ok);
  ASSERT_EQ(map.insert(6, std::vector<Interval>{}), InsertResult::Ok);
  expect_sound(map);
  EXPECT_EQ(map.node_count(), 7u);
  EXPECT_EQ(map.subscriber_count(), 6u);

  EXPECT_EQ(sorted(map.query(Bytes{0x15})), (std::vector<Subscriber>{1, 2, 3, 3}));
  EXPECT_EQ(sorted(map.query(Bytes{0x10})), (std::vector<Subscriber>{1, 2}));  // start included
  EXPECT_EQ(sorted(map.query(Bytes{0x20})), (std::vector<Subscriber>{}));      // end excluded
  EXPECT_EQ(sorted(map.query(Bytes{0x1F, 0xFF})), (std::vector<Subscriber>{1, 2}));
  EXPECT_EQ(map.query(Bytes{0x30}), (std::vector<Subscriber>{4}));
  EXPECT_EQ(map.query(Bytes{0xFF, 0xFF, 0xFF}), (std::vector<Subscriber>{4}));
  EXPECT_TRUE(map.query(Bytes{0x2F}).empty());
  EXPECT_TRUE(map.query(Bytes{}).empty());
}

TEST(IntervalMapTest, ReportsInAscendingStartOrder) {
  IntervalMap map(3);
  for (Subscriber s = 0; s < 40; ++s) {
    ASSERT_EQ(map.insert(s, {iv({static_cast<uint8_t>(0x40 - s)}, std::nullopt)}),
              InsertResult::Ok);
  }
  std::vector<Subscriber> got = map.query(Bytes{0xFF});
  std::vector<Subscriber> want;
  for (Subscriber s = 40; s-- > 0;) want.push_back(s);
  EXPECT_EQ(got, want);
}

TEST(IntervalMapTest, RemovingTheWidestIntervalKeepsOthersAnswering) {
  // The unbounded interval is every ancestor's greatest end; once removed, the annotations must
  // fall back to the remaining intervals, not hide them.
  IntervalMap map(11);
  ASSERT_EQ(map.insert(1, {iv({0x01}, std::nullopt)}), InsertResult::Ok);
  for (Subscriber s = 2; s < 50; ++s) {
    uint8_t b = static_cast<uint8_t>(s * 3);
    ASSERT_EQ(map.insert(s, {iv({b}, Bytes{static_cast<uint8_t>(b + 2)})}), InsertResult::Ok);
  }
  map.remove(1);
  expect_sound(map);
  for (Subscriber s = 2; s < 50; ++s) {
    uint8_t b = static_cast<uint8_t>(s * 3);
    EXPECT_EQ(map.query(Bytes{static_cast<uint8_t>(b + 1)}), (std::vector<Subscriber>{s}));
  }
  EXPECT_TRUE(map.query(Bytes{0xFF}).empty());
}

TEST(IntervalMapTest, FreedSlotsAreReused) {
  IntervalMap map(5);
  for (int round = 0; round < 200; ++round) {
    ASSERT_EQ(map.insert(round, {iv({0x01}, Bytes{0x02}), iv({0x03}, Bytes{0x04})}),
              InsertResult::Ok);
    if (round >= 2) map.remove(round - 2);
  }
  EXPECT_EQ(map.node_count(), 4u);
  EXPECT_LE(map.slot_count(), 6u);
  expect_sound(map);
}

TEST(IntervalMapTest, TooFullRollsTheSubscriberBack) {
  IntervalMap map(9, /*max_nodes=*/3);
  ASSERT_EQ(map.insert(1, {iv({0x01}, Bytes{0x05})}), InsertResult::Ok);
  EXPECT_EQ(
      map.insert(2, {iv({0x02}, Bytes{0x06}), iv({0x03}, Bytes{0x07}), iv({0x04}, Bytes{0x08})}),
      InsertResult::TooFull);
  EXPECT_FALSE(map.contains_subscriber(2));
  EXPECT_EQ(map.node_count(), 1u);
  EXPECT_EQ(map.query(Bytes{0x04}), (std::vector<Subscriber>{1}));
  expect_sound(map);
  // The rolled-back subscriber can register again within the limit.
  ASSERT_EQ(map.insert(2, {iv({0x02}, Bytes{0x06})}), InsertResult::Ok);
  EXPECT_EQ(sorted(map.query(Bytes{0x04})), (std::vector<Subscriber>{1, 2}));
}

TEST(IntervalMapDeathTest, CallerMisuseStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  IntervalMap map(1);
  ASSERT_EQ(map.insert(1, {iv({0x01}, Bytes{0x02})}), InsertResult::Ok);
  EXPECT_DEATH((void)map.insert(1, {iv({0x01}, Bytes{0x02})}), "double-inserted subscriber 1");
  EXPECT_DEATH(map.remove(2), "removed unknown subscriber");
  EXPECT_DEATH((void)map.insert_interval(3, iv({0x01}, Bytes{0x02}), 5), "unknown subscriber");
}

Bytes random_key(std::mt19937& rng) {
  const uint8_t alphabet[] = {0x00, 0x01, 0x80, 0xFF};
  Bytes out(rng() % 4);
  for (auto& b : out) b = alphabet[rng() % 4];
  return out;
}

Interval random_interval(std::mt19937& rng) {
  switch (rng() % 6) {
    case 0:
      return Interval::prefix(BinaryKey(random_key(rng)));
    case 1:
      return iv(random_key(rng), std::nullopt);
    default:
      // Sometimes reversed or equal: empty intervals are stored too.
      return iv(random_key(rng), random_key(rng));
  }
}

// The map against a plain list of (subscriber, interval): after every insert and removal the
// treap's invariants hold and every key of a small universe reports exactly the subscribers of
// the intervals that contain it, with multiplicity.
TEST(IntervalMapTest, MatchesNaiveModelUnderRandomOperations) {
  std::vector<Bytes> keys = {{}};
  for (uint8_t a : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
    keys.push_back({a});
    for (uint8_t b : {0x00, 0x01, 0x80, 0xFF}) {
      keys.push_back({a, b});
      keys.push_back({a, b, 0x01});
    }
  }
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    IntervalMap map(seed);
    std::map<Subscriber, std::vector<Interval>> model;
    Subscriber next_subscriber = 100;
    for (int step = 0; step < 120; ++step) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << " step " << step);
      if (!model.empty() && rng() % 3 == 0) {
        auto it = model.begin();
        std::advance(it, rng() % model.size());
        map.remove(it->first);
        model.erase(it);
      } else {
        Subscriber s = next_subscriber++;
        std::vector<Interval> intervals(rng() % 4, Interval::empty());
        for (auto& i : intervals) i = random_interval(rng);
        model[s] = intervals;
        ASSERT_EQ(map.insert(s, intervals), InsertResult::Ok);
      }
      ASSERT_NO_FATAL_FAILURE(expect_sound(map));
      ASSERT_EQ(map.subscriber_count(), model.size());
      for (const auto& key : keys) {
        std::vector<Subscriber> want;
        for (const auto& [s, intervals] : model) {
          for (const auto& i : intervals) {
            if (i.contains(key)) want.push_back(s);
          }
        }
        ASSERT_EQ(sorted(map.query(key)), want) << "key " << BinaryKey(key);
      }
    }
    // Emptied, the map holds nothing and its slots stay bounded by its peak.
    for (const auto& [s, intervals] : model) map.remove(s);
    EXPECT_TRUE(map.is_empty());
    EXPECT_EQ(map.node_count(), 0u);
  }
}

}  // namespace
}  // namespace quorva::interval_map
