// Filter checking, directly against a payload and through the optimized checkers of the payload
// index: clause rules (where the two paths differ on empty lists), values, emptiness, nesting.
#include <gtest/gtest.h>

#include "vector_engine/segment/index/query_optimization/condition_checker.h"
#include "vector_engine/segment/tests/payload_fixture.h"

namespace quorva::segment {
namespace {
namespace filter_checking_test {

using namespace testing::payload;

FieldCondition field(std::string key) {
  FieldCondition c;
  c.key = *JsonPathV2::parse(key);
  return c;
}

Condition values_count(std::string key, std::optional<uint64_t> lt, std::optional<uint64_t> gte) {
  FieldCondition c = field(std::move(key));
  c.values_count = ValueCountCondition{lt, std::nullopt, gte, std::nullopt};
  return Condition::make_field(std::move(c));
}

Condition except_keywords(std::string key, std::vector<std::string> values) {
  FieldCondition c = field(std::move(key));
  c.match = Match::except(ValueSet::keywords(std::move(values)));
  return Condition::make_field(std::move(c));
}

class FilterChecking : public ::testing::Test {
 protected:
  // Point i has payloads[i]; "k" is keyword-indexed.
  void SetUp() override {
    index_ = env_.open();
    const std::vector<std::string> payloads = {
        R"({"a": [1, 2, 3], "k": ["a", "b"]})",
        R"({"a": null, "k": "a"})",
        R"({"a": [], "items": [{"x": 1}, {"x": 5}]})",
        R"({"a": [null], "items": {"x": 5}})",
        R"({"items": [5, {"x": 2}]})",
    };
    for (size_t i = 0; i < payloads.size(); ++i)
      env_.add_point(*index_, static_cast<PointOffsetType>(i), payloads[i]);
    index_->set_indexed(JsonPathV2("k"), PayloadSchemaType::kKeyword);
  }
  // The points the optimized path keeps.
  std::vector<PointOffsetType> optimized(const Filter& f) {
    auto v = index_->query_points(f);
    std::sort(v.begin(), v.end());
    return v;
  }
  // The points the direct path keeps.
  std::vector<PointOffsetType> direct(const Filter& f) {
    FieldIndexRefs refs;
    if (const auto* k = index_->field_indexes(JsonPathV2("k"))) refs.emplace(JsonPathV2("k"), k);
    std::vector<PointOffsetType> out;
    for (PointOffsetType p = 0; p < 5; ++p) {
      const Payload payload = index_->payload(p);
      const IdTracker& tracker = **env_.tracker()->borrow();
      if (check_payload([&]() -> const Payload& { return payload; }, &tracker, f, p, refs))
        out.push_back(p);
    }
    return out;
  }
  PayloadIndexEnv env_{PayloadIndexEnv::Storage::kInMemory};
  std::unique_ptr<StructPayloadIndex> index_;
};

using Points = std::vector<PointOffsetType>;

TEST_F(FilterChecking, EmptyClausesDifferBetweenThePaths) {
  const Points all = {0, 1, 2, 3, 4};
  Filter empty_should;
  empty_should.should = std::vector<Condition>{};
  EXPECT_EQ(direct(empty_should), Points{});
  EXPECT_EQ(optimized(empty_should), all);
  Filter empty_min_should;
  empty_min_should.min_should = MinShould{{}, 2};
  EXPECT_EQ(direct(empty_min_should), Points{});
  EXPECT_EQ(optimized(empty_min_should), all);
  empty_min_should.min_should->min_count = 0;
  EXPECT_EQ(direct(empty_min_should), all);
  EXPECT_EQ(optimized(empty_min_should), all);
}

TEST_F(FilterChecking, MinShouldCountsAndStops) {
  Filter f;
  f.min_should =
      MinShould{{keyword_is("k", "b"), keyword_is("k", "a"), values_count("a", 1, {})}, 2};
  // Point 0: b and a; point 1: only a, and null counts 0 values (< 1).
  EXPECT_EQ(direct(f), (Points{0, 1}));
  EXPECT_EQ(optimized(f), (Points{0, 1}));
  // Only the third holds for point 2 ([] counts 0 values): not enough.
  f.min_should->conditions = {keyword_is("k", "zz"), keyword_is("k", "yy"),
                              values_count("a", 1, {})};
  EXPECT_EQ(direct(f), Points{});
  // Two that hold end the clause: the third is never evaluated.
  std::vector<int> calls(3, 0);
  Filter counted;
  counted.min_should = MinShould{{integer_is("c", 0), integer_is("c", 1), integer_is("c", 2)}, 2};
  EXPECT_TRUE(check_filter(
      [&](const Condition& c) {
        const auto i = std::get<int64_t>(c.field.match->value);
        ++calls[i];
        return i < 2;
      },
      counted));
  EXPECT_EQ(calls, (std::vector<int>{1, 1, 0}));
}

TEST_F(FilterChecking, ValuesEmptinessAndNulls) {
  struct Case {
    Condition condition;
    Points expected;
  };
  const std::vector<Case> cases = {
      {integer_is("a", 2), {0}},
      {values_count("a", 3, {}), {1, 2, 3}},  // [1, 2, 3] counts 3; null 0; [] 0; [null] 1
      {values_count("a", {}, 3), {0}},
      {Condition::is_null(JsonPathV2("a")), {1}},
      {Condition::is_empty(JsonPathV2("a")), {1, 2, 4}},  // [null] is not empty
      {Condition::is_empty(JsonPathV2("k")), {2, 3, 4}},  // through the keyword index
      {except_keywords("k", {"a"}), {0}},                 // a and b: b is not excluded
  };
  for (const auto& c : cases) {
    const Filter f = must({c.condition});
    EXPECT_EQ(direct(f), c.expected) << c.condition.field.key.to_string();
    EXPECT_EQ(optimized(f), c.expected) << c.condition.field.key.to_string();
  }
}

TEST_F(FilterChecking, NestedConditions) {
  // items must hold an object whose x is 5: an array of objects, not a single object; elements
  // that are not objects are skipped.
  const Filter f = must({Condition::nested(JsonPathV2("items"), must({integer_is("x", 5)}))});
  EXPECT_EQ(direct(f), Points{2});
  EXPECT_EQ(optimized(f), Points{2});
  const Filter two = must({Condition::nested(JsonPathV2("items"), must({integer_is("x", 2)}))});
  EXPECT_EQ(optimized(two), Points{4});
  // A has-id inside a nested filter never holds.
  const Filter ids = must({Condition::nested(
      JsonPathV2("items"), must({Condition::has_id({ExtendedPointId(uint64_t{2})})}))});
  EXPECT_EQ(direct(ids), Points{});
  EXPECT_EQ(optimized(ids), Points{});
  // At the top level it does, on both paths.
  const Filter top = must({Condition::has_id({ExtendedPointId(uint64_t{2})})});
  EXPECT_EQ(direct(top), Points{2});
  EXPECT_EQ(optimized(top), Points{2});
}

}  // namespace filter_checking_test
}  // namespace
}  // namespace quorva::segment
