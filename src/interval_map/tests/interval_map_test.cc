#include "interval_map/interval_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "interval_map/huge_page_allocator.h"

namespace quorva::interval_map {
namespace {
namespace interval_map_test {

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

// A batched query makes exactly the calls of `query` on each of its keys in turn, each call
// naming its key's place in the batch. Batches are cut from `keys`: none, one key, fewer keys than
// a group, all of them, all of them several times over in changing order (several groups, each
// key again and again), and one key filling more than a group.
void expect_batches_match(const IntervalMap& map, const std::vector<Bytes>& keys) {
  using Calls = std::vector<std::pair<size_t, Subscriber>>;
  auto singles = [&](const std::vector<KeyBytes>& batch) {
    Calls calls;
    for (size_t i = 0; i < batch.size(); ++i) {
      map.query(batch[i], [&](Subscriber s) { calls.emplace_back(i, s); });
    }
    return calls;
  };
  std::vector<KeyBytes> all(keys.begin(), keys.end());
  std::vector<std::vector<KeyBytes>> batches = {{}};
  if (!all.empty()) {
    batches.push_back({all[0]});
    batches.push_back(
        {all.begin(), all.begin() + std::min(all.size(), IntervalMap::kBatchGroup / 2 + 1)});
    batches.push_back(all);
    std::vector<KeyBytes> mixed;
    for (size_t round = 0; round < 3; ++round) {
      for (size_t i = 0; i < all.size(); ++i) {
        mixed.push_back(all[round == 1 ? all.size() - 1 - i : (i * 7 + round) % all.size()]);
      }
    }
    batches.push_back(mixed);
    batches.push_back(std::vector<KeyBytes>(IntervalMap::kBatchGroup + 3, all[all.size() / 2]));
  }
  for (const auto& batch : batches) {
    Calls calls;
    map.query_batch(batch, [&](size_t i, Subscriber s) { calls.emplace_back(i, s); });
    ASSERT_EQ(calls, singles(batch)) << "batch of " << batch.size();
  }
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
  expect_batches_match(map, {{0x15}, {0x10}, {0x20}, {}, {0x30}, {0xFF, 0xFF, 0xFF}});
}

TEST(IntervalMapTest, ReportsSubscriberIdsOfAllSixtyFourBits) {
  const Subscriber ids[] = {
      0, 1, 0xFFFF'FFFF, Subscriber{1} << 32, 0x8000'0000'0000'0001, ~Subscriber{0}};
  IntervalMap map(5);
  // One leaf holds them all; removing the wide ones leaves narrow ones answering.
  for (Subscriber s : ids) ASSERT_EQ(map.insert(s, {iv({0x10}, Bytes{0x20})}), InsertResult::Ok);
  expect_sound(map);
  std::vector<Subscriber> all(std::begin(ids), std::end(ids));
  EXPECT_EQ(sorted(map.query(Bytes{0x15})), sorted(all));
  for (Subscriber s : ids) {
    if (s >> 32 != 0) map.remove(s);
  }
  expect_sound(map);
  EXPECT_EQ(sorted(map.query(Bytes{0x15})), (std::vector<Subscriber>{0, 1, 0xFFFF'FFFF}));
}

TEST(IntervalMapTest, ReportsInAscendingStartOrder) {
  // Inserted in descending start order; the larger count spreads over many tree nodes.
  for (Subscriber count : {40, 5000}) {
    IntervalMap map(3);
    for (Subscriber s = 0; s < count; ++s) {
      uint16_t start = static_cast<uint16_t>(0x8000 - s);
      ASSERT_EQ(map.insert(s, {iv({static_cast<uint8_t>(start >> 8), static_cast<uint8_t>(start)},
                                  std::nullopt)}),
                InsertResult::Ok);
    }
    expect_sound(map);
    std::vector<Subscriber> got = map.query(Bytes{0xFF});
    std::vector<Subscriber> want;
    for (Subscriber s = count; s-- > 0;) want.push_back(s);
    EXPECT_EQ(got, want) << count;
  }
}

// A map wide enough that inner nodes hold many children: a query passes children in blocks and
// enters every one whose greatest end is above the key, in start order. Starts are distinct, so
// the expected report order is the order of starts; the key bytes after the shared lead cover
// the whole range of a node's cached windows, above and below its midpoint. A few long and
// unbounded intervals make several children of one node match at once.
TEST(IntervalMapTest, ReportsInStartOrderAcrossManyInnerChildren) {
  std::mt19937 rng(11);
  auto key_of = [](uint32_t n) {
    Bytes k = {0x10, 0x01};
    for (int shift = 24; shift >= 0; shift -= 8) k.push_back(static_cast<uint8_t>(n >> shift));
    return k;
  };
  struct Stored {
    uint32_t start;
    std::optional<uint32_t> end;  // none: unbounded
    Subscriber subscriber;
  };
  std::map<uint32_t, Stored> by_start;
  // Enough for a root above several inner nodes of many children each.
  while (by_start.size() < 12000) {
    uint32_t start = static_cast<uint32_t>(rng());
    uint32_t r = rng() % 100;
    std::optional<uint32_t> end;
    if (r == 0) {
      end = std::nullopt;
    } else {
      uint64_t width = r < 5 ? rng() % (1u << 30) : rng() % (1u << 22);
      end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{start} + width, 0xFFFFFFFFu));
    }
    by_start.emplace(start, Stored{start, end, by_start.size()});
  }
  IntervalMap map(5);
  for (const auto& [start, s] : by_start) {
    std::optional<Bytes> end;
    if (s.end) end = key_of(*s.end);
    ASSERT_EQ(map.insert(s.subscriber, {iv(key_of(start), end)}), InsertResult::Ok);
  }
  auto check = [&] {
    ASSERT_NO_FATAL_FAILURE(expect_sound(map));
    std::vector<uint32_t> probes = {0, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u};
    for (int i = 0; i < 300; ++i) probes.push_back(static_cast<uint32_t>(rng()));
    // Exactly at starts and ends: start included, end excluded.
    for (int i = 0; i < 100; ++i) {
      auto it = by_start.begin();
      std::advance(it, rng() % by_start.size());
      probes.push_back(it->first);
      if (it->second.end) probes.push_back(*it->second.end);
    }
    size_t reported = 0;
    for (uint32_t k : probes) {
      std::vector<Subscriber> want;
      for (const auto& [start, s] : by_start) {
        if (start > k) break;
        if (!s.end || k < *s.end) want.push_back(s.subscriber);
      }
      std::vector<Subscriber> got = map.query(key_of(k));
      ASSERT_EQ(got, want) << "key " << k;
      reported += got.size();
    }
    // The probes meet many matches, not only empty answers.
    EXPECT_GT(reported, probes.size());
    std::vector<Bytes> keys;
    for (uint32_t k : probes) keys.push_back(key_of(k));
    ASSERT_NO_FATAL_FAILURE(expect_batches_match(map, keys));
  };
  ASSERT_NO_FATAL_FAILURE(check());
  // Most removed: inner nodes merge, the root gives way, and the answers follow.
  for (auto it = by_start.begin(); it != by_start.end();) {
    if (rng() % 5 != 0) {
      map.remove(it->second.subscriber);
      it = by_start.erase(it);
    } else {
      ++it;
    }
  }
  ASSERT_NO_FATAL_FAILURE(check());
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

// Growing across the huge-page threshold moves the elements intact into a block on a 2 MiB
// boundary; small blocks start on a cache line.
TEST(HugePageAllocatorTest, GrowsAcrossTheThresholdIntact) {
  std::vector<uint64_t, HugePageAllocator<uint64_t>> v;
  bool saw_small = false, saw_huge = false;
  for (uint64_t i = 0; i < 700'000; ++i) {
    v.push_back(i * 2654435761u);
    auto at = reinterpret_cast<uintptr_t>(v.data());
    if (v.capacity() * sizeof(uint64_t) < huge_pages::kHugePage) {
      saw_small = true;
      ASSERT_EQ(at % 64, 0u);
    } else {
      saw_huge = true;
      ASSERT_EQ(at % huge_pages::kHugePage, 0u);
    }
  }
  EXPECT_TRUE(saw_small && saw_huge);
  for (uint64_t i = 0; i < v.size(); ++i) ASSERT_EQ(v[i], i * 2654435761u) << i;
  v.clear();
  v.shrink_to_fit();
}

// Keys for the model test. Short keys of few byte values make many equal and prefix-related
// keys. Long keys mostly share three leading bytes and differ only beyond the first bytes a node
// caches, with runs of 0xFF that look like an unbounded end; now and then a key leaves the
// shared lead, which narrows it while the map is full.
struct KeyShape {
  const char* name;
  Bytes (*random_key)(std::mt19937& rng);
  std::vector<Bytes> (*probe_keys)();
};

Bytes short_key(std::mt19937& rng) {
  const uint8_t alphabet[] = {0x00, 0x01, 0x80, 0xFF};
  Bytes out(rng() % 4);
  for (auto& b : out) b = alphabet[rng() % 4];
  return out;
}

std::vector<Bytes> short_probes() {
  std::vector<Bytes> keys = {{}};
  for (uint8_t a : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
    keys.push_back({a});
    for (uint8_t b : {0x00, 0x01, 0x80, 0xFF}) {
      keys.push_back({a, b});
      keys.push_back({a, b, 0x01});
    }
  }
  return keys;
}

const Bytes kLead = {0x10, 0x01, 0x7F};

Bytes long_key(std::mt19937& rng) {
  Bytes out;
  switch (rng() % 25) {
    case 0:
      out = {0x10};  // a proper prefix of the lead
      break;
    case 1:
      out = {0x0F, 0xFF};  // below the lead
      break;
    case 2:
      out = {0x10, 0x02};  // above the lead
      break;
    default:
      out = kLead;
  }
  const uint8_t alphabet[] = {0x00, 0x01, 0x80, 0xFF, 0xFF, 0xFF};
  size_t tail = rng() % 10;
  for (size_t i = 0; i < tail; ++i) out.push_back(alphabet[rng() % 6]);
  return out;
}

std::vector<Bytes> long_probes() {
  std::vector<Bytes> keys = {{}, {0x10}, {0x0F, 0xFF, 0xFF}, {0x10, 0x01}, {0x10, 0x02}, {0xFF}};
  const Bytes tails[] = {{},
                         {0x00},
                         {0x80},
                         {0x00, 0x01, 0x80, 0xFF},
                         {0x00, 0x01, 0x80, 0xFF, 0x00},
                         {0x00, 0x01, 0x80, 0xFF, 0xFF, 0x01},
                         {0xFF, 0xFF, 0xFF, 0xFF},
                         {0xFF, 0xFF, 0xFF, 0xFF, 0x00},
                         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80},
                         {0x80, 0x80, 0x80, 0x80, 0x80}};
  for (const auto& tail : tails) {
    Bytes k = kLead;
    k.insert(k.end(), tail.begin(), tail.end());
    keys.push_back(k);
  }
  return keys;
}

Interval random_interval(const KeyShape& shape, std::mt19937& rng) {
  switch (rng() % 6) {
    case 0:
      return Interval::prefix(BinaryKey(shape.random_key(rng)));
    case 1:
      return iv(shape.random_key(rng), std::nullopt);
    default:
      // Sometimes reversed or equal: empty intervals are stored too.
      return iv(shape.random_key(rng), shape.random_key(rng));
  }
}

// The map against a plain list of (subscriber, interval): after every insert and removal the
// tree's invariants hold and every probe key reports exactly the subscribers of the intervals
// that contain it, with multiplicity.
TEST(IntervalMapTest, MatchesNaiveModelUnderRandomOperations) {
  const KeyShape shapes[] = {{"short keys", short_key, short_probes},
                             {"long keys", long_key, long_probes}};
  for (const auto& shape : shapes) {
    std::vector<Bytes> keys = shape.probe_keys();
    for (uint32_t seed = 1; seed <= 40; ++seed) {
      std::mt19937 rng(seed);
      IntervalMap map(seed);
      std::map<Subscriber, std::vector<Interval>> model;
      Subscriber next_subscriber = 100;
      for (int step = 0; step < 120; ++step) {
        SCOPED_TRACE(::testing::Message() << shape.name << " seed " << seed << " step " << step);
        if (!model.empty() && rng() % 3 == 0) {
          auto it = model.begin();
          std::advance(it, rng() % model.size());
          map.remove(it->first);
          model.erase(it);
        } else {
          Subscriber s = next_subscriber++;
          // Now and then an id past 32 bits, which leaves must report whole.
          if (seed % 2 == 0 && rng() % 4 == 0) s |= Subscriber{rng()} << 32 | Subscriber{1} << 63;
          std::vector<Interval> intervals(rng() % 4, Interval::empty());
          for (auto& i : intervals) i = random_interval(shape, rng);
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
        ASSERT_NO_FATAL_FAILURE(expect_batches_match(map, keys));
      }
      // Emptied, the map holds nothing and its slots stay bounded by its peak.
      for (const auto& [s, intervals] : model) map.remove(s);
      EXPECT_TRUE(map.is_empty());
      EXPECT_EQ(map.node_count(), 0u);
    }
  }
}

// Thousands of intervals: the tree grows several levels, nodes split, merge and trade entries
// as subscribers come and go, and long runs of equal starts cross node boundaries (removal must
// still find each node among its equals). Keys share a lead until one leaves it, which
// recomputes every cached window of a deep tree.
TEST(IntervalMapTest, MatchesNaiveModelAcrossManyNodes) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    IntervalMap map(seed);
    std::map<Subscriber, std::vector<Interval>> model;
    auto key = [&]() -> Bytes {
      Bytes k = kLead;
      // A few starts recur often; the rest spread out.
      if (rng() % 3 == 0) {
        k.push_back(static_cast<uint8_t>(0x40 * (rng() % 4)));
      } else {
        k.push_back(static_cast<uint8_t>(rng()));
        k.push_back(static_cast<uint8_t>(rng()));
      }
      return k;
    };
    auto interval = [&]() {
      Bytes start = key();
      // Unbounded ends rare, so that most subtrees' greatest end is a key.
      switch (uint32_t r = rng() % 50; r == 0 ? 0 : r < 10 ? 1 : 2) {
        case 0:
          return iv(start, std::nullopt);
        case 1:
          return iv(start, key());  // often empty
        default: {
          Bytes end = start;
          end.push_back(static_cast<uint8_t>(rng()));
          end[end.size() - 2] = static_cast<uint8_t>(end[end.size() - 2] + 1 + rng() % 8);
          return iv(start, end);
        }
      }
    };
    std::vector<Bytes> probes;
    for (int i = 0; i < 40; ++i) probes.push_back(key());
    auto check = [&] {
      ASSERT_NO_FATAL_FAILURE(expect_sound(map));
      ASSERT_EQ(map.subscriber_count(), model.size());
      for (const auto& k : probes) {
        std::vector<Subscriber> want;
        for (const auto& [s, intervals] : model) {
          for (const auto& i : intervals) {
            if (i.contains(k)) want.push_back(s);
          }
        }
        ASSERT_EQ(sorted(map.query(k)), want) << "key " << BinaryKey(k);
      }
      ASSERT_NO_FATAL_FAILURE(expect_batches_match(map, probes));
    };

    Subscriber next = 0;
    auto add = [&] {
      Subscriber s = next++;
      // A few ids past 32 bits, spread over leaves that split, merge and trade entries.
      if (seed != 1 && rng() % 16 == 0) s |= Subscriber{seed} << 40;
      std::vector<Interval> intervals(1 + rng() % 4, Interval::empty());
      for (auto& i : intervals) i = interval();
      model[s] = intervals;
      ASSERT_EQ(map.insert(s, intervals), InsertResult::Ok);
    };
    // Grow, then shrink to empty with some inserts mixed in.
    for (int i = 0; i < 3000; ++i) {
      ASSERT_NO_FATAL_FAILURE(add());
      if (i == 1500) {
        // Leaves the shared lead: every window of the grown tree is recomputed.
        Subscriber s = next++;
        model[s] = {iv({0x0F, 0xFF}, std::nullopt)};
        ASSERT_EQ(map.insert(s, model[s]), InsertResult::Ok);
        probes.push_back({0x10});
        ASSERT_NO_FATAL_FAILURE(check());
      }
      if (i % 500 == 499) {
        ASSERT_NO_FATAL_FAILURE(check());
      }
    }
    size_t peak_slots = map.slot_count();
    for (int step = 0; !model.empty(); ++step) {
      if (rng() % 4 == 0) {
        ASSERT_NO_FATAL_FAILURE(add());
      } else {
        auto it = model.begin();
        std::advance(it, rng() % model.size());
        map.remove(it->first);
        model.erase(it);
      }
      if (step % 400 == 0 || model.size() < 5) {
        ASSERT_NO_FATAL_FAILURE(check());
      }
    }
    EXPECT_TRUE(map.is_empty());
    EXPECT_EQ(map.node_count(), 0u);
    EXPECT_LE(map.slot_count(), peak_slots + 16);
  }
}

// Starts spread over the whole key space give each leaf a coarse scale, so that keys a few
// units apart (in their third and fourth bytes, or only beyond the fourth) fall together at
// that scale and must be told apart by their full windows or bytes. Intervals around one spot
// are added and removed among the spread ones; every key near the spot answers exactly.
TEST(IntervalMapTest, NearbyKeysAmongWidelySpreadStartsAnswerExactly) {
  const uint8_t lows[] = {0x00, 0x7F, 0xFF};
  auto near = [&](std::mt19937& rng) {
    Bytes k = {0x10, 0x80, 0x40, static_cast<uint8_t>(0x1F + rng() % 3), lows[rng() % 3]};
    if (rng() % 3 == 0) k.push_back(static_cast<uint8_t>(rng() % 2));
    return k;
  };
  std::vector<Bytes> probes;
  for (uint8_t third : {0x1F, 0x20, 0x21}) {
    for (uint8_t low : lows) {
      probes.push_back({0x10, 0x80, 0x40, third, low});
      probes.push_back({0x10, 0x80, 0x40, third, low, 0x00});
      probes.push_back({0x10, 0x80, 0x40, third, low, 0x01});
    }
  }
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    IntervalMap map(seed);
    std::map<Subscriber, Interval> model;
    for (Subscriber s = 0; s < 400; ++s) {
      Interval i = Interval::empty();
      if (s % 8 == 0) {
        i = iv(near(rng), near(rng));  // often empty or reversed
      } else {
        Bytes start = {0x10, static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()),
                       static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())};
        Bytes end = start;
        end[2] = static_cast<uint8_t>(end[2] + 1);
        i = s % 7 == 0 ? iv(start, std::nullopt) : iv(start, end);
      }
      model.emplace(s, i);
      ASSERT_EQ(map.insert(s, {i}), InsertResult::Ok);
      // Drop a subscriber now and then, so that leaves shrink and refit their scale too.
      if (s % 5 == 4) {
        auto it = model.begin();
        std::advance(it, rng() % model.size());
        map.remove(it->first);
        model.erase(it);
      }
    }
    ASSERT_NO_FATAL_FAILURE(expect_sound(map));
    for (const auto& key : probes) {
      std::vector<Subscriber> want;
      for (const auto& [s, i] : model) {
        if (i.contains(key)) want.push_back(s);
      }
      ASSERT_EQ(sorted(map.query(key)), want) << "key " << BinaryKey(key);
    }
    ASSERT_NO_FATAL_FAILURE(expect_batches_match(map, probes));
  }
}

// Tens of thousands of intervals make a tree of several inner levels. Most intervals are narrow;
// some span many leaves, a few many inner nodes, and a few unbounded ones reach the end, so that a
// batched lookup enters one leaf, a few, more than it keeps track of, or more than one inner
// child, with few leaves below each or many. Batches of keys before, inside and after all intervals
// answer as single queries do, and as the naive model does.
TEST(IntervalMapTest, BatchedQueryMatchesSingleQueriesInADeepTree) {
  for (uint32_t seed : {1u, 2u}) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    IntervalMap map(seed);
    std::map<Subscriber, std::vector<Interval>> model;
    auto key = [&] {
      Bytes k = {0x20, static_cast<uint8_t>(0x10 + rng() % 0xE0), static_cast<uint8_t>(rng()),
                 static_cast<uint8_t>(rng())};
      if (rng() % 4 == 0) k.push_back(static_cast<uint8_t>(rng()));
      return k;
    };
    for (Subscriber s = 0; s < 7000; ++s) {
      std::vector<Interval> intervals;
      for (int j = 0; j < 3; ++j) {
        Bytes start = key();
        Bytes end = start;
        // Long intervals are few, so that most keys meet some of them but not many.
        uint32_t r = rng() % 1000;
        if (r == 0) {
          intervals.push_back(iv(start, std::nullopt));
          continue;
        }
        // The byte that grows: the second for a few intervals, the third for some.
        size_t at = r < 3 ? 1 : r < 30 ? 2 : 3;
        end[at] = static_cast<uint8_t>(std::min(0xFF, end[at] + 1 + static_cast<int>(rng() % 40)));
        intervals.push_back(iv(start, end));
      }
      Subscriber id = seed == 2 && s % 9 == 0 ? s | Subscriber{1} << 40 : s;
      model[id] = intervals;
      ASSERT_EQ(map.insert(id, intervals), InsertResult::Ok);
    }
    // Holes left by removals.
    for (int i = 0; i < 1500; ++i) {
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      map.remove(it->first);
      model.erase(it);
    }
    ASSERT_NO_FATAL_FAILURE(expect_sound(map));
    std::vector<Bytes> probes = {
        {}, {0x00}, {0x20}, {0x20, 0x10}, {0x20, 0xFF, 0xFF, 0xFF, 0xFF}, {0x21}, {0xFF, 0xFF}};
    for (int i = 0; i < 150; ++i) probes.push_back(key());
    for (const auto& k : probes) {
      std::vector<Subscriber> want;
      for (const auto& [s, intervals] : model) {
        for (const auto& i : intervals) {
          if (i.contains(k)) want.push_back(s);
        }
      }
      ASSERT_EQ(sorted(map.query(k)), sorted(want)) << "key " << BinaryKey(k);
    }
    ASSERT_NO_FATAL_FAILURE(expect_batches_match(map, probes));
  }
}

TEST(IntervalMapTest, BatchedQueryOfAnEmptyMapReportsNothing) {
  IntervalMap map(1);
  size_t calls = 0;
  std::vector<KeyBytes> keys(IntervalMap::kBatchGroup + 1, KeyBytes{});
  map.query_batch(keys, [&](size_t, Subscriber) { ++calls; });
  ASSERT_EQ(map.insert(1, std::vector<Interval>{}), InsertResult::Ok);
  map.query_batch(keys, [&](size_t, Subscriber) { ++calls; });
  EXPECT_EQ(calls, 0u);
}

}  // namespace interval_map_test
}  // namespace
}  // namespace quorva::interval_map
