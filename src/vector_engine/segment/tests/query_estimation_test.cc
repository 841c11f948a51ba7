// Combining condition estimates into filter estimates, and deciding by sampling.
#include <gtest/gtest.h>

#include <chrono>

#include "vector_engine/segment/index/query_optimization/estimator.h"
#include "vector_engine/segment/index/query_optimization/optimizer.h"
#include "vector_engine/segment/tests/payload_fixture.h"

namespace quorva::segment {
namespace {
namespace query_estimation_test {

CardinalityEstimation est(uint64_t min, uint64_t expected, uint64_t max, bool primary = false) {
  CardinalityEstimation e{{}, min, expected, max};
  if (primary) {
    PrimaryCondition p;
    p.kind = PrimaryCondition::Kind::kIsNull;
    p.key = JsonPathV2(std::to_string(min) + "_" + std::to_string(expected));
    e.primary_conditions.push_back(p);
  }
  return e;
}

std::tuple<uint64_t, uint64_t, uint64_t> numbers(const CardinalityEstimation& e) {
  return {e.min, e.expected, e.max};
}

TEST(Estimation, Combinations) {
  using N = std::tuple<uint64_t, uint64_t, uint64_t>;
  // must
  EXPECT_EQ(numbers(combine_must_estimations(std::vector{est(3, 7, 9)}, 10)), N(3, 7, 9));
  EXPECT_EQ(numbers(combine_must_estimations(std::vector{est(60, 60, 90), est(70, 70, 80)}, 100)),
            N(30, 42, 80));
  EXPECT_EQ(combine_must_estimations(std::vector{est(40, 40, 40), est(50, 50, 50)}, 100).min, 0u);
  EXPECT_EQ(numbers(combine_must_estimations({}, 100)), N(100, 100, 100));
  // should
  EXPECT_EQ(combine_should_estimations(std::vector{est(0, 50, 80), est(0, 50, 60)}, 100).expected,
            75u);
  EXPECT_EQ(combine_should_estimations(std::vector{est(0, 50, 80), est(0, 50, 60)}, 100).max, 100u);
  EXPECT_EQ(numbers(combine_should_estimations({}, 100)), N(0, 0, 0));
  // A total of 0.
  EXPECT_EQ(combine_must_estimations(std::vector{est(0, 0, 0)}, 0).expected, 0u);
  EXPECT_EQ(combine_should_estimations(std::vector{est(0, 0, 0)}, 0).expected, 0u);
  // must_not
  EXPECT_EQ(numbers(invert_estimation(est(10, 20, 30), 100)), N(70, 80, 90));
}

TEST(Estimation, PrimaryConditions) {
  // must: the primaries of the smallest expected; the first on ties.
  auto m = combine_must_estimations(
      std::vector{est(0, 9, 9), est(1, 5, 9, true), est(2, 5, 9, true), est(0, 3, 9)}, 10);
  ASSERT_EQ(m.primary_conditions.size(), 1u);
  EXPECT_EQ(m.primary_conditions[0].key.first_key(), "1_5");
  // should: all or none.
  EXPECT_EQ(combine_should_estimations(std::vector{est(1, 5, 9, true), est(2, 5, 9, true)}, 10)
                .primary_conditions.size(),
            2u);
  EXPECT_TRUE(combine_should_estimations(std::vector{est(1, 5, 9, true), est(2, 5, 9)}, 10)
                  .primary_conditions.empty());
}

TEST(Estimation, MinShould) {
  using N = std::tuple<uint64_t, uint64_t, uint64_t>;
  const std::vector e = {est(10, 50, 60), est(20, 40, 70), est(30, 30, 80)};
  // Pairs (1, 2), (1, 3), (2, 3), each a must-combination, then their should-combination.
  const std::vector pairs = {combine_must_estimations(std::vector{e[0], e[1]}, 100),
                             combine_must_estimations(std::vector{e[0], e[2]}, 100),
                             combine_must_estimations(std::vector{e[1], e[2]}, 100)};
  EXPECT_EQ(numbers(combine_min_should_estimations(e, 2, 100)),
            numbers(combine_should_estimations(pairs, 100)));
  EXPECT_EQ(numbers(combine_min_should_estimations(e, 0, 100)), N(100, 100, 100));
  EXPECT_EQ(numbers(combine_min_should_estimations(e, 4, 100)), N(0, 0, 0));
  // C(40, 20) choices are far beyond the cap: the should-combination of all with min 0.
  std::vector<CardinalityEstimation> many(40, est(5, 10, 20));
  const auto start = std::chrono::steady_clock::now();
  auto r = combine_min_should_estimations(many, 20, 1000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  auto all = combine_should_estimations(many, 1000);
  EXPECT_EQ(numbers(r), N(0, all.expected, all.max));
  // C(15, 5) = 3003 stays exact.
  std::vector<CardinalityEstimation> some(15, est(900, 950, 990));
  EXPECT_GT(combine_min_should_estimations(some, 5, 1000).min, 0u);
}

TEST(Estimation, FilterClauses) {
  auto estimator = [](const Condition& c) {
    return c.kind == Condition::Kind::kIsNull ? est(10, 20, 30) : est(0, 50, 100);
  };
  Filter f;
  f.must_not = std::vector{Condition::is_null(JsonPathV2("a"))};
  using N = std::tuple<uint64_t, uint64_t, uint64_t>;
  EXPECT_EQ(numbers(estimate_filter(estimator, f, 100)), N(70, 80, 90));
  Filter empty;
  EXPECT_EQ(numbers(estimate_filter(estimator, empty, 100)), N(100, 100, 100));
  // A sub-filter is estimated by the same rules.
  Filter outer;
  outer.must = std::vector{Condition::sub_filter(f)};
  EXPECT_EQ(numbers(estimate_filter(estimator, outer, 100)), N(70, 80, 90));
  // An empty min_should list still counts (0, 0, 0) when at least one must hold.
  Filter ms;
  ms.min_should = MinShould{{}, 1};
  EXPECT_EQ(numbers(estimate_filter(estimator, ms, 100)), N(0, 0, 0));
}

TEST(Estimation, SampleCheck) {
  std::vector<PointOffsetType> sample(2000);
  int checks = 0;
  auto all = [&](PointOffsetType) {
    ++checks;
    return true;
  };
  // Every sampled point passes: true at the sixth check (e = 800, d = 252); after the fifth,
  // e - d is exactly 500.
  EXPECT_TRUE(sample_check_cardinality(sample, all, 500, 1000));
  EXPECT_EQ(checks, 6);
  EXPECT_FALSE(sample_check_cardinality({}, all, 500, 1000));
  checks = 0;
  auto none = [&](PointOffsetType) {
    ++checks;
    return false;
  };
  EXPECT_FALSE(sample_check_cardinality(sample, none, 500, 1000));
  EXPECT_LE(checks, 1000);
}

// Condition i is a has-id of point i, estimated with expected[i]: the order of the optimized
// checkers shows through the point each one accepts.
class OptimizerOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    for (PointOffsetType p = 0; p < 8; ++p)
      (*env_.tracker()->borrow_mut())->set_link(ExtendedPointId(uint64_t{p}), p);
  }
  std::vector<Condition> conditions(size_t n) {
    std::vector<Condition> out;
    for (uint64_t i = 0; i < n; ++i) out.push_back(Condition::has_id({ExtendedPointId(i)}));
    return out;
  }
  std::pair<OptimizedFilter, CardinalityEstimation> optimize(const Filter& f) {
    auto estimator = [&](const Condition& c) {
      const uint64_t e = expected_.at(c.ids[0].num());
      return CardinalityEstimation{{}, e / 2, e, e * 2};
    };
    return optimize_filter(f, std::make_shared<const FieldIndexRefs>(),
                           PointPayloadSource(env_.storage()), **env_.tracker()->borrow(),
                           estimator, 100);
  }
  static std::vector<uint64_t> order(const std::vector<OptimizedCondition>& list) {
    std::vector<uint64_t> out;
    for (const auto& c : list) {
      for (PointOffsetType p = 0; p < 8; ++p) {
        if (c.checker(p)) out.push_back(p);
      }
    }
    return out;
  }
  testing::payload::PayloadIndexEnv env_{testing::payload::PayloadIndexEnv::Storage::kInMemory};
  std::vector<uint64_t> expected_ = {30, 10, 40, 10};
};

TEST_F(OptimizerOrder, ClausesAreSortedByExpectedCount) {
  using Order = std::vector<uint64_t>;
  Filter f;
  f.should = conditions(4);
  f.must = conditions(4);
  f.must_not = conditions(4);
  auto [optimized, estimate] = optimize(f);
  EXPECT_EQ(order(*optimized.should), (Order{2, 0, 1, 3}));  // most probable first, stable
  EXPECT_EQ(order(*optimized.must), (Order{1, 3, 0, 2}));    // least probable first
  EXPECT_EQ(order(*optimized.must_not), (Order{1, 3, 0, 2}));
  Filter few;
  few.min_should = MinShould{conditions(4), 1};  // 1 < 4 / 2: descending
  EXPECT_EQ(order(optimize(few).first.min_should->conditions), (Order{2, 0, 1, 3}));
  few.min_should->min_count = 2;  // ascending
  EXPECT_EQ(order(optimize(few).first.min_should->conditions), (Order{1, 3, 0, 2}));
  // One must condition: its estimate through two must-combinations.
  Filter one;
  one.must = conditions(1);
  auto [_, e] = optimize(one);
  EXPECT_EQ(std::tuple(e.min, e.expected, e.max), std::tuple(15u, 30u, 60u));
  // Empty lists become absent clauses.
  Filter empty;
  empty.should = std::vector<Condition>{};
  empty.min_should = MinShould{{}, 3};
  auto [none, full] = optimize(empty);
  EXPECT_FALSE(none.should || none.min_should || none.must || none.must_not);
  EXPECT_EQ(std::tuple(full.min, full.expected, full.max), std::tuple(100u, 100u, 100u));
}

}  // namespace query_estimation_test
}  // namespace
}  // namespace quorva::segment
