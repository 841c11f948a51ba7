#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "lumivar/stacker/arena_hashmap.h"
#include "lumivar/stacker/expull.h"
#include "lumivar/stacker/memory_arena.h"

namespace quorva::lumivar {
namespace {
namespace stacker_test {

std::vector<uint8_t> bytes_of(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

TEST(MemoryArena, NewPageWhenAllocationDoesNotFit) {
  MemoryArena arena;
  const Addr a = arena.allocate_space(kPageSize - 10);
  EXPECT_EQ(a, 0u);
  const Addr b = arena.allocate_space(20);
  EXPECT_EQ(addr_page(b), 1u);
  EXPECT_EQ(addr_offset(b), 0u);
  const Addr c = arena.allocate_space(5);  // would fit the old page, but goes on in the new one
  EXPECT_EQ(c, (1u << kPageBits) | 20u);
}

TEST(ExpUnrolledLinkedList, BlockLayoutAndReadBack) {
  struct Case {
    std::vector<size_t> appends;
    std::optional<uint32_t> arena_bytes;  // bytes the list took from the arena
  };
  const std::vector<Case> cases = {
      {{16}, 0},
      {{16, 1}, 20},
      {{14, 5}, 20},  // 2 inline, 3 into the first block
      {{0}, 0},
      // Blocks of 16, 32, ..., 16384 and 32768 bytes (the last holding one byte), 4 link bytes each.
      {{32769}, 65520 + 12 * 4},
      {{1, 1, 1, 100, 3000, 70000}, std::nullopt},
  };
  for (const auto& c : cases) {
    MemoryArena arena;
    ExpUnrolledLinkedList list;
    std::vector<uint8_t> expected;
    uint8_t seed = 1;
    for (size_t n : c.appends) {
      auto b = bytes_of(n, seed++);
      ExpUnrolledLinkedListWriter(list, arena).extend_from_slice(b);
      expected.insert(expected.end(), b.begin(), b.end());
    }
    std::vector<uint8_t> out;
    list.read_to_end(arena, out);
    EXPECT_EQ(out, expected);
    if (c.arena_bytes) {
      EXPECT_EQ(arena.allocate_space(1), *c.arena_bytes) << expected.size();
    }
  }
}

TEST(ExpUnrolledLinkedList, ManyListsInterleaved) {
  MemoryArena arena;
  std::vector<ExpUnrolledLinkedList> lists(50);
  std::vector<std::vector<uint8_t>> expected(50);
  std::mt19937 rng(7);
  for (int step = 0; step < 20000; ++step) {
    const size_t i = rng() % lists.size();
    const uint32_t v = rng() % 100000;
    ExpUnrolledLinkedListWriter(lists[i], arena).write_u32_vint(v);
    uint32_t x = v;
    while (x >= 0x80) {
      expected[i].push_back(static_cast<uint8_t>(x & 0x7F));
      x >>= 7;
    }
    expected[i].push_back(static_cast<uint8_t>(x | 0x80));
  }
  for (size_t i = 0; i < lists.size(); ++i) {
    std::vector<uint8_t> out;
    lists[i].read_to_end(arena, out);
    ASSERT_EQ(out, expected[i]) << i;
  }
}

TEST(ArenaHashMap, TermIdsOrderAndResizes) {
  ArenaHashMap small(1000);
  EXPECT_EQ(small.table_len(), 512u);
  ArenaHashMap map(1024);
  std::vector<std::string> keys;
  std::mt19937 rng(1);
  for (int i = 0; i < 342; ++i) keys.push_back("k" + std::to_string(rng()));
  keys.push_back("");  // the empty key is a key too
  auto bump = [](uint32_t& v, bool exists) { v = exists ? v + 1 : 1u; };
  for (size_t i = 0; i < 342; ++i) {
    auto k = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(keys[i].data()), keys[i].size());
    EXPECT_EQ(map.mutate_or_create<uint32_t>(k, bump), i);
  }
  EXPECT_EQ(map.table_len(), 1024u);  // 341 keys stored at the last call
  auto k0 = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(keys[0].data()), keys[0].size());
  EXPECT_EQ(map.mutate_or_create<uint32_t>(k0, bump), 0u);  // made while 342 keys are stored
  EXPECT_EQ(map.table_len(), 2048u);
  for (int round = 0; round < 20; ++round) {
    for (size_t i = 0; i < keys.size(); ++i) {
      auto k = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(keys[i].data()), keys[i].size());
      EXPECT_EQ(map.mutate_or_create<uint32_t>(k, bump), i);
    }
  }
  std::vector<std::string> seen;
  map.for_each([&](std::span<const uint8_t> key, Addr value, uint64_t term_id) {
    EXPECT_EQ(term_id, seen.size());
    seen.emplace_back(reinterpret_cast<const char*>(key.data()), key.size());
    const uint32_t count = map.read_value<uint32_t>(value);
    EXPECT_EQ(count, term_id == 0 ? 22u : term_id == 342 ? 20u : 21u);
  });
  EXPECT_EQ(seen, keys);
}

TEST(ArenaHashMap, OverlongKeyIsRefused) {
  ArenaHashMap map(16);
  std::vector<uint8_t> key(kMaxKeyLen + 1, 'x');
  EXPECT_THROW(map.mutate_or_create<uint32_t>(key, [](uint32_t&, bool) {}),
               errors::Error);
  key.pop_back();
  EXPECT_EQ(map.mutate_or_create<uint32_t>(key, [](uint32_t&, bool) {}), 0u);
}

}  // namespace stacker_test
}  // namespace
}  // namespace quorva::lumivar
