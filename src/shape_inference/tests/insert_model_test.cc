// `insert` merges a document straight into the member of the table's shape that accepts it;
// this checks it against the definition (the document's own shape pushed into a builder seeded
// with the table shape's members) over many random documents, and that removing every document
// again, in another order, gives back the empty shape.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include <fmt/format.h>

#include "shape_inference/pretty.h"
#include "shape_inference/shape.h"
#include "shape_inference/union.h"

namespace quorva::shape_inference {
namespace {

using value::FieldName;
using value::QuorvaValue;

CountedShape insert_by_definition(const CountedShape& s, const value::QuorvaObject& doc) {
  UnionBuilder b = s.kind() == ShapeKind::Union ? UnionBuilder::from_union(s.variant().union_shape())
                                                : UnionBuilder();
  if (s.kind() != ShapeKind::Union) b.push_in_place(s);
  b.push_in_place(shape_of(QuorvaValue(doc)));
  return std::move(b).build();
}

class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  QuorvaValue value(int depth) {
    switch (pick(depth > 2 ? 9 : 11)) {
      case 0: return QuorvaValue::null();
      case 1: return QuorvaValue::int64(pick(100));
      case 2: return QuorvaValue::float64(pick(3) == 0 ? -0.0 : pick(2) ? NAN : 1.5);
      case 3: return QuorvaValue::boolean(pick(2));
      case 4: return QuorvaValue::string(fmt::format("lit{}", pick(20)));
      case 5: return QuorvaValue::string(pick(2) ? "free text" : "$not a field name");
      case 6: return QuorvaValue::bytes({1});
      case 7: return QuorvaValue::float64(pick(2) ? INFINITY : -INFINITY);
      case 8: return QuorvaValue::string(fmt::format("x{}", pick(3)));
      case 9: {
        std::vector<QuorvaValue> elements;
        for (int i = pick(4); i > 0; --i) elements.push_back(value(depth + 1));
        return QuorvaValue::array(std::move(elements));
      }
      default:
        return QuorvaValue(object(depth + 1));
    }
  }
  value::QuorvaObject object(int depth) {
    value::FieldMap fields;
    static const char* kNames[] = {"a", "b", "c", "d", "e f"};
    for (const char* n : kNames) {
      if (pick(3) != 0) fields.insert_or_assign(FieldName::from_str(n), value(depth));
    }
    if (pick(8) == 0) fields.erase(FieldName::from_str("e f"));
    return value::QuorvaObject::try_from(std::move(fields));
  }

 private:
  std::mt19937 rng_;
};

TEST(InsertModelTest, MatchesTheDefinitionAndRemovesBackToEmpty) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    Gen gen(seed);
    std::vector<value::QuorvaObject> docs;
    CountedShape fast, slow;
    for (int i = 0; i < 60; ++i) {
      docs.push_back(gen.object(0));
      fast = insert(fast, docs.back());
      slow = insert_by_definition(slow, docs.back());
      ASSERT_EQ(fast, slow) << "seed " << seed << " doc " << i << "\n" << to_text(fast) << "\n"
                            << to_text(slow);
    }
    std::shuffle(docs.begin(), docs.end(), std::mt19937(seed));
    for (const auto& d : docs) fast = remove(fast, d);
    EXPECT_TRUE(fast.is_empty()) << "seed " << seed << ": " << to_text(fast);
  }
}

}  // namespace
}  // namespace quorva::shape_inference
