// Heap-size rules and the counted collection wrapper.
#include "value/heap_size.h"

#include <gtest/gtest.h>

#include <sstream>

#include "value/compact_string.h"
#include "value/field_name.h"

namespace quorva::value {
namespace {
namespace heap_size_test {

using StrMap = WithHeapSize<std::map<std::string, std::string>>;
constexpr uint64_t kLeaf = btree_leaf_size<std::string, std::string>();
constexpr uint64_t kInternal = btree_internal_size<std::string, std::string>();

std::string heap_string(size_t len, size_t capacity = 0) {
  std::string s(len, 'x');
  if (capacity > len) s.reserve(capacity);
  return s;
}

TEST(HeapSizeRules, StringsAndCompactStrings) {
  std::string s = "hello";
  s.reserve(32);
  EXPECT_EQ(heap_size_of(s), s.capacity());
  EXPECT_GE(heap_size_of(s), 32u);
  std::string clone = s;
  EXPECT_EQ(heap_size_of(clone), 0u);  // a short copy lives inside the string object
  EXPECT_EQ(heap_size_of(heap_string(40)), 40u);
  EXPECT_EQ(heap_size_of(std::optional<std::string>()), 0u);
  EXPECT_EQ(heap_size_of(std::optional<std::string>(heap_string(40))), 40u);
  EXPECT_EQ(heap_size_of(int64_t{5}), 0u);

  EXPECT_EQ(CompactString(std::string(24, 'a')).heap_size(), 0u);
  EXPECT_EQ(CompactString(std::string(25, 'a')).heap_size(), 25u);
}

TEST(HeapSizeRules, VectorEstimate) {
  std::vector<std::string> v;
  v.reserve(4);
  v.push_back(heap_string(40));
  v.push_back("short");
  EXPECT_EQ(estimate_vec_size(v), 4 * sizeof(std::string) + 40);
  EXPECT_EQ(heap_size_of(v), estimate_vec_size(v));
}

TEST(HeapSizeRules, BTreeNodeEstimate) {
  struct Case {
    uint64_t entries, internal_nodes, leaf_nodes;
  };
  for (auto c : std::vector<Case>{{0, 0, 0}, {1, 0, 1}, {11, 1, 0}, {12, 1, 1}, {143, 13, 0},
                                  {144, 13, 1}, {1727, 157, 0}, {1728, 157, 1}}) {
    EXPECT_EQ(btree_node_estimate(c.entries, 100, 1000), c.internal_nodes * 1000 + c.leaf_nodes * 100)
        << c.entries;
  }
}

TEST(HeapSizeRules, JsonTrees) {
  EXPECT_EQ(heap_size_of(json::Value(json::Object())), 0u);
  json::Object one;
  one.push_back(heap_string(30), json::Value(heap_string(50)));
  json::Value v(std::move(one));
  EXPECT_EQ(heap_size_of(v), 1 * 8 + sizeof(json::Member) + 30 + 50);
  json::Array list;
  list.reserve(2);
  list.emplace_back(heap_string(20));
  json::Value array(std::move(list));
  EXPECT_EQ(heap_size_of(array), array.as_array().capacity() * sizeof(json::Value) + 20);
  EXPECT_EQ(heap_size_of(json::Value(3.5)), 0u);
}

TEST(WithHeapSizeVector, CounterFollowsEveryChange) {
  WithHeapSize<std::vector<std::string>> w;
  EXPECT_EQ(w.heap_size(), 0u);
  w.push(heap_string(40));
  w.push("tiny");
  EXPECT_EQ(w.elements_heap_size(), 40u);
  EXPECT_EQ(w.heap_size(), w->capacity() * sizeof(std::string) + 40);

  WithHeapSize<std::vector<std::string>> other;
  other.push(heap_string(60));
  w.extend(std::move(other));
  EXPECT_EQ(w.elements_heap_size(), 100u);
  EXPECT_EQ(w.pop()->size(), 60u);
  EXPECT_EQ(w.elements_heap_size(), 40u);
  w.pop();
  w.pop();
  EXPECT_FALSE(w.pop().has_value());
  EXPECT_EQ(w.elements_heap_size(), 0u);

  // An empty vector with spare capacity reports capacity × element size.
  std::vector<std::string> spare;
  spare.reserve(8);
  EXPECT_EQ(WithHeapSize<std::vector<std::string>>(std::move(spare)).heap_size(),
            8 * sizeof(std::string));
}

TEST(WithHeapSizeVector, CloneRecountsAndPrintsOnlyElements) {
  WithHeapSize<std::vector<std::string>> w;
  w.push(heap_string(30, 100));
  WithHeapSize<std::vector<std::string>> clone = w;
  EXPECT_GE(w.elements_heap_size(), 100u);
  EXPECT_EQ(clone.elements_heap_size(), 30u);

  WithHeapSize<std::vector<FieldPath>> paths;
  paths.push(FieldPath::from_str("a.b"));
  paths.push(FieldPath::from_str("c"));
  std::ostringstream out;
  out << paths;
  EXPECT_EQ(out.str(), "[a.b, c]");
}

TEST(WithHeapSizeDeque, BackInFrontOut) {
  WithHeapSize<std::deque<std::string>> q;
  q.push_back(heap_string(40));
  q.push_back(heap_string(50));
  EXPECT_EQ(q.elements_heap_size(), 90u);
  EXPECT_EQ(q.pop_front()->size(), 40u);
  EXPECT_EQ(q.elements_heap_size(), 50u);
  q.pop_front();
  EXPECT_EQ(q.elements_heap_size(), 0u);
}

TEST(WithHeapSizeMap, InsertRemoveMutate) {
  StrMap m;
  EXPECT_EQ(m.heap_size(), 0u);
  EXPECT_EQ(m.insert(heap_string(30), heap_string(40)), std::nullopt);
  EXPECT_EQ(m.elements_heap_size(), 70u);
  // Replacing changes the counter by the difference of the values only.
  auto old = m.insert(heap_string(30), heap_string(100));
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->size(), 40u);
  EXPECT_EQ(m.elements_heap_size(), 130u);
  EXPECT_EQ(m.heap_size(), kLeaf + 130);

  // Mutating an absent key runs the function with nothing and leaves the counter alone.
  bool saw_absent = m.mutate(std::string("missing"), [](std::string* v) { return v == nullptr; });
  EXPECT_TRUE(saw_absent);
  EXPECT_EQ(m.elements_heap_size(), 130u);
  m.mutate(heap_string(30), [](std::string* v) {
    if (v != nullptr) *v = heap_string(20);
  });
  EXPECT_EQ(m.elements_heap_size(), 50u);
  m.mutate_entry_or_insert_with(
      heap_string(35), [] { return std::string(); }, [](std::string* v) { *v = heap_string(45); });
  EXPECT_EQ(m.elements_heap_size(), 50u + 35 + 45);

  auto removed = m.remove(heap_string(30));
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(m.elements_heap_size(), 80u);
  EXPECT_FALSE(m.remove(std::string("missing")).has_value());
  m.remove(heap_string(35));
  EXPECT_EQ(m.elements_heap_size(), 0u);
  EXPECT_EQ(m.heap_size(), 0u);
}

TEST(WithHeapSizeMap, NodeEstimateFromIterAndCursor) {
  std::vector<std::pair<std::string, std::string>> items;
  for (int k = 0; k < 12; ++k) items.emplace_back("k" + std::to_string(k + 10), "v");
  items.emplace_back("k10", heap_string(40));  // a later duplicate wins
  StrMap m = StrMap::from_iter(items.begin(), items.end());
  EXPECT_EQ(m.size(), 12u);
  EXPECT_EQ(m.elements_heap_size(), 40u);
  EXPECT_EQ(m.heap_size(), kInternal + kLeaf + 40);

  auto cursor = m.lower_bound_mut(std::string("k11"));
  auto prev = cursor.remove_prev();
  ASSERT_TRUE(prev.has_value());
  EXPECT_EQ(prev->first, "k10");
  EXPECT_EQ(m.elements_heap_size(), 0u);
  EXPECT_FALSE(cursor.remove_prev().has_value());  // nothing before the first entry
  EXPECT_TRUE(cursor.insert_before("k10", heap_string(33)));
  EXPECT_FALSE(cursor.insert_before("k99", "out of order"));
  EXPECT_EQ(m.elements_heap_size(), 33u);
  EXPECT_EQ(m.size(), 12u);
}

}  // namespace heap_size_test
}  // namespace
}  // namespace quorva::value
