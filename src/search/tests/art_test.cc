#include "search/memory_index/art.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "search/levenshtein_dfa.h"
#include "search/tests/edit_distance.h"

namespace quorva::search {
namespace {
namespace art_test {

using Tree = Art<uint64_t>;

// Structural invariants after a public operation; returns the number of reachable nodes.
uint64_t check_node(const Tree& t, uint32_t id) {
  const ArtNode<uint64_t>& n = t.node(id);
  uint16_t counted = 0;
  uint64_t reachable = 1;
  n.iter_children([&](uint8_t, uint32_t child) {
    ++counted;
    reachable += check_node(t, child);
  });
  EXPECT_EQ(counted, n.num_children);
  if (n.is_leaf()) {
    EXPECT_TRUE(n.value.has_value()) << "a leaf without a value";
  }
  if (!n.value) {
    EXPECT_GE(n.num_children, 2) << "a node without a value and a single child";
  }
  switch (n.kind()) {
    case ArtNodeKind::kLeaf:
      break;
    case ArtNodeKind::kNode4:
      EXPECT_GE(n.num_children, 1);
      break;
    case ArtNodeKind::kNode16:
      EXPECT_GE(n.num_children, 5);
      break;
    case ArtNodeKind::kNode48:
      EXPECT_GE(n.num_children, 17);
      break;
    case ArtNodeKind::kNode256:
      EXPECT_GE(n.num_children, 49);
      break;
  }
  return reachable;
}

void check_tree(const Tree& t, const std::map<std::string, uint64_t>& model) {
  if (t.root()) {
    EXPECT_EQ(check_node(t, *t.root()), t.num_nodes()) << "unreachable nodes left in the slab";
  } else {
    EXPECT_TRUE(model.empty());
    EXPECT_EQ(t.num_nodes(), 0u);
  }
  std::map<std::string, uint64_t> seen;
  t.for_each([&](std::string_view k, uint64_t v) { EXPECT_TRUE(seen.emplace(k, v).second); });
  EXPECT_EQ(seen, model);
  for (const auto& [k, v] : model) {
    const uint64_t* got = t.get(k);
    ASSERT_NE(got, nullptr) << k;
    EXPECT_EQ(*got, v);
  }
}

TEST(Art, SplitsAndCollapses) {
  {
    Tree t;
    t.insert("abc", 1);
    t.insert("ab", 2);
    const auto& root = t.node(*t.root());
    EXPECT_EQ(root.kind(), ArtNodeKind::kNode4);
    EXPECT_EQ(root.prefix, "ab");
    EXPECT_EQ(root.value, 2u);
    ASSERT_EQ(root.num_children, 1);
    uint32_t child = *root.find_child('c');
    EXPECT_NE(child, *t.root());
    EXPECT_EQ(t.node(child).prefix, "");
    EXPECT_EQ(t.node(child).value, 1u);
    // Removing "ab" collapses the root into its child, in the root's slot.
    const uint32_t root_id = *t.root();
    EXPECT_EQ(t.remove("ab"), 2u);
    EXPECT_EQ(t.root(), root_id);
    EXPECT_EQ(t.node(root_id).prefix, "abc");
    EXPECT_TRUE(t.node(root_id).is_leaf());
    EXPECT_EQ(t.num_nodes(), 1u);
  }
  {
    Tree t;
    t.insert("ab", 1);
    t.insert("ac", 2);
    const auto& root = t.node(*t.root());
    EXPECT_EQ(root.prefix, "a");
    EXPECT_FALSE(root.value.has_value());
    std::vector<std::pair<uint8_t, uint64_t>> slots;
    root.iter_children([&](uint8_t b, uint32_t c) { slots.emplace_back(b, *t.node(c).value); });
    EXPECT_EQ(slots, (std::vector<std::pair<uint8_t, uint64_t>>{{'c', 2}, {'b', 1}}));
    EXPECT_EQ(t.insert("ac", 3), 2u);  // replaced in place
    EXPECT_EQ(t.num_nodes(), 3u);
  }
  {
    Tree t;
    t.insert("", 7);  // the empty key ends at a root with an empty prefix
    t.insert("x", 8);
    EXPECT_EQ(*t.get(""), 7u);
    EXPECT_EQ(t.node(*t.root()).prefix, "");
    EXPECT_EQ(t.remove("y"), std::nullopt);
    EXPECT_EQ(t.remove(""), 7u);
    EXPECT_EQ(t.remove("x"), 8u);
    EXPECT_TRUE(t.empty());
    EXPECT_EQ(t.remove("x"), std::nullopt);
  }
  {
    Tree t;
    t.insert("abc", 1);
    t.insert("abd", 2);
    EXPECT_EQ(t.remove("ab"), std::nullopt);  // only a prefix of stored keys
    EXPECT_EQ(t.get("ab"), nullptr);
    check_tree(t, {{"abc", 1}, {"abd", 2}});
  }
}

TEST(Art, NodesGrowAndShrink) {
  Tree t;
  std::map<std::string, uint64_t> model;
  const std::pair<int, ArtNodeKind> steps[] = {
      {4, ArtNodeKind::kNode4},    {5, ArtNodeKind::kNode16},  {16, ArtNodeKind::kNode16},
      {17, ArtNodeKind::kNode48},  {48, ArtNodeKind::kNode48}, {49, ArtNodeKind::kNode256},
      {256, ArtNodeKind::kNode256}};
  t.insert("k", 1000);
  model["k"] = 1000;
  int n = 0;
  for (auto [count, kind] : steps) {
    for (; n < count; ++n) {
      std::string key = "k" + std::string(1, static_cast<char>(n));
      t.insert(key, n);
      model[key] = n;
    }
    EXPECT_EQ(t.node(*t.root()).kind(), kind) << count;
    check_tree(t, model);
  }
  const std::pair<int, ArtNodeKind> back[] = {
      {49, ArtNodeKind::kNode256}, {48, ArtNodeKind::kNode48}, {17, ArtNodeKind::kNode48},
      {16, ArtNodeKind::kNode16},  {5, ArtNodeKind::kNode16},  {4, ArtNodeKind::kNode4},
      {0, ArtNodeKind::kLeaf}};
  for (auto [count, kind] : back) {
    for (; n > count; --n) {
      std::string key = "k" + std::string(1, static_cast<char>(n - 1));
      EXPECT_EQ(t.remove(key), static_cast<uint64_t>(n - 1));
      model.erase(key);
    }
    EXPECT_EQ(t.node(*t.root()).kind(), kind) << count;
    check_tree(t, model);
  }
}

// Random inserts and removals against std::map, over keys that share prefixes and bytes that
// fill every node kind; copies taken along the way keep their contents while the original
// changes, also when they are read on another thread.
TEST(Art, MatchesMapWithClones) {
  std::mt19937_64 rng(42);
  Tree t;
  std::map<std::string, uint64_t> model;
  std::vector<std::pair<Tree, std::map<std::string, uint64_t>>> clones;
  auto random_key = [&] {
    std::string k;
    const size_t len = rng() % 6;
    for (size_t i = 0; i < len; ++i) {
      // Mostly a few letters (deep shared prefixes), sometimes any byte (wide nodes).
      k.push_back(rng() % 4 == 0 ? static_cast<char>(rng() % 256) : "abc"[rng() % 3]);
    }
    return k;
  };
  for (int op = 0; op < 20000; ++op) {
    std::string key = random_key();
    if (rng() % 3 != 0) {
      const uint64_t v = rng();
      auto old = t.insert(key, v);
      auto it = model.find(key);
      EXPECT_EQ(old, it == model.end() ? std::nullopt : std::optional<uint64_t>(it->second));
      model[key] = v;
    } else {
      auto got = t.remove(key);
      auto it = model.find(key);
      EXPECT_EQ(got, it == model.end() ? std::nullopt : std::optional<uint64_t>(it->second));
      if (it != model.end()) model.erase(it);
    }
    if (op % 2000 == 0) clones.emplace_back(t, model);
    if (op % 500 == 0) {
      if (uint64_t* v = t.get_mut(key)) {
        *v += 1;
        model[key] += 1;
      }
    }
  }
  check_tree(t, model);
  std::thread reader([&] {
    for (auto& [clone, snapshot] : clones) check_tree(clone, snapshot);
  });
  // The owner goes on writing while the clones are read.
  for (int op = 0; op < 5000; ++op) {
    std::string key = random_key();
    if (rng() % 2) {
      t.insert(key, op);
    } else {
      t.remove(key);
    }
  }
  reader.join();
}

// Trees whose values are small maps (token text to subscriber counts): writing through
// `get_mut` changes the owner's map only.
TEST(Art, MapValuesStayWithTheirCopy) {
  Art<std::map<uint64_t, uint64_t>> t;
  t.insert("cat", {{1, 1}});
  t.insert("category", {{2, 1}});
  auto before = t;
  (*t.get_mut("cat"))[3] = 1;
  t.get_mut("category")->erase(2);
  EXPECT_EQ(*before.get("cat"), (std::map<uint64_t, uint64_t>{{1, 1}}));
  EXPECT_EQ(*before.get("category"), (std::map<uint64_t, uint64_t>{{2, 1}}));
  EXPECT_EQ(*t.get("cat"), (std::map<uint64_t, uint64_t>{{1, 1}, {3, 1}}));
  EXPECT_TRUE(t.get("category")->empty());
}

// `seek` reports every node entered and whether the key ends exactly at a node.
TEST(Art, Seek) {
  Tree t;
  t.insert("abc", 1);
  t.insert("abd", 2);
  t.insert("x", 3);
  std::vector<size_t> depths;
  auto record = [&](uint32_t, size_t depth) { depths.push_back(depth); };
  EXPECT_TRUE(t.seek("abc", record));
  EXPECT_EQ(depths, (std::vector<size_t>{0, 1, 3}));
  depths.clear();
  EXPECT_FALSE(t.seek("a", record));  // ends inside the prefix "ab"
  EXPECT_EQ(depths, (std::vector<size_t>{0, 1}));
  depths.clear();
  EXPECT_TRUE(t.seek("ab", record));
  depths.clear();
  EXPECT_FALSE(t.seek("abz", record));
  EXPECT_FALSE(t.seek("q", record));
}

std::string random_text(std::mt19937_64& rng, const std::vector<std::string>& alphabet,
                        size_t max) {
  std::string w;
  for (size_t i = rng() % (max + 1); i > 0; --i) w += alphabet[rng() % alphabet.size()];
  return w;
}

// Fuzzy intersection against the brute-force distance over every key that begins with the
// prefix: distances 0 to 2, plain and prefix automata, multibyte text. Keys outside the prefix
// are never yielded; every yielded key comes once, with its value.
TEST(Art, IntersectMatchesBruteForce) {
  const std::vector<std::string> alphabet = {"a", "b", "c", "é", "中", "😀"};
  const std::string head("\x00\x00\x00\x03s", 5);
  const std::string other_head("\x00\x00\x00\x04s", 5);
  std::mt19937_64 rng(5);
  Tree t;
  std::map<std::string, uint64_t> model;
  for (int i = 0; i < 600; ++i) {
    std::string key = (i % 5 == 0 ? other_head : head) + random_text(rng, alphabet, 5);
    t.insert(key, i);
    model[key] = i;
  }
  for (int round = 0; round < 60; ++round) {
    const std::string query = random_text(rng, alphabet, 4);
    for (uint8_t max = 0; max <= 2; ++max) {
      for (bool prefix : {false, true}) {
        std::map<std::string, std::pair<uint64_t, uint8_t>> want;
        for (const auto& [k, v] : model) {
          if (k.compare(0, head.size(), head) != 0) continue;
          size_t d =
              testing::fuzzy_distance(std::string_view(k).substr(head.size()), query, prefix);
          if (d <= max) want[k] = {v, static_cast<uint8_t>(d)};
        }
        std::map<std::string, std::pair<uint64_t, uint8_t>> got;
        auto seq = t.intersect(build_fuzzy_dfa(query, max, prefix), std::string_view(head));
        while (auto m = seq.next()) {
          EXPECT_TRUE(got.emplace(m->key, std::pair{*m->value, m->distance}).second) << m->key;
        }
        EXPECT_EQ(got, want) << "query " << query << " max " << int(max) << " prefix " << prefix;
      }
    }
  }
}

TEST(Art, IntersectPrefixEdges) {
  Tree t;
  t.insert("cat", 1);
  t.insert("category", 2);
  t.insert("dog", 3);
  auto collect = [&](std::string_view query, bool prefix,
                     std::optional<std::string_view> key_prefix) {
    std::vector<std::pair<std::string, uint8_t>> out;
    auto seq = t.intersect(build_fuzzy_dfa(query, 0, prefix), key_prefix);
    while (auto m = seq.next()) out.emplace_back(m->key, m->distance);
    return out;
  };
  using Result = std::vector<std::pair<std::string, uint8_t>>;
  EXPECT_EQ(collect("", true, "zebra"), Result{});             // no key begins with it
  EXPECT_EQ(collect("", false, "cat"), (Result{{"cat", 0}}));  // the key equal to the prefix
  EXPECT_EQ(collect("", true, "ca"), (Result{{"cat", 0}, {"category", 0}}));  // node first
  EXPECT_EQ(collect("ego", true, "cat"), (Result{{"category", 0}}));
  EXPECT_EQ(collect("og", false, "d"), (Result{{"dog", 0}}));
  EXPECT_EQ(collect("cat", true, std::nullopt), (Result{{"cat", 0}, {"category", 0}}));
  Tree empty;
  EXPECT_FALSE(empty.intersect(build_fuzzy_dfa("", 0, true), std::nullopt).next().has_value());
}

}  // namespace art_test
}  // namespace
}  // namespace quorva::search
