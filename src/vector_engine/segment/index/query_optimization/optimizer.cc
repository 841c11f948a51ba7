#include "vector_engine/segment/index/query_optimization/optimizer.h"

#include <algorithm>

namespace quorva::segment {

namespace {

struct Context {
  const std::shared_ptr<const FieldIndexRefs>& indexes;
  const PointPayloadSource& payload;
  const IdTracker& id_tracker;
  const ConditionEstimator& estimator;
  uint64_t total;
};

using Converted = std::vector<std::pair<OptimizedCondition, CardinalityEstimation>>;

std::pair<OptimizedFilter, CardinalityEstimation> optimize(const Filter& filter,
                                                           const Context& ctx);

Converted convert_conditions(const std::vector<Condition>& conditions, const Context& ctx) {
  Converted out;
  out.reserve(conditions.size());
  for (const Condition& c : conditions) {
    if (c.kind == Condition::Kind::kFilter) {
      auto [sub, estimate] = optimize(*c.filter, ctx);
      out.emplace_back(
          OptimizedCondition{{}, std::make_shared<const OptimizedFilter>(std::move(sub))},
          std::move(estimate));
    } else {
      out.emplace_back(
          OptimizedCondition{condition_converter(c, ctx.indexes, ctx.payload, ctx.id_tracker), {}},
          ctx.estimator(c));
    }
  }
  return out;
}

void sort_by_expected(Converted& pairs, bool descending) {
  std::stable_sort(pairs.begin(), pairs.end(), [descending](const auto& a, const auto& b) {
    return descending ? a.second.expected > b.second.expected
                      : a.second.expected < b.second.expected;
  });
}

std::vector<OptimizedCondition> conditions_of(Converted& pairs) {
  std::vector<OptimizedCondition> out;
  out.reserve(pairs.size());
  for (auto& p : pairs) out.push_back(std::move(p.first));
  return out;
}

std::vector<CardinalityEstimation> estimates_of(const Converted& pairs) {
  std::vector<CardinalityEstimation> out;
  out.reserve(pairs.size());
  for (const auto& p : pairs) out.push_back(p.second);
  return out;
}

std::pair<OptimizedFilter, CardinalityEstimation> optimize(const Filter& filter,
                                                           const Context& ctx) {
  OptimizedFilter out;
  std::vector<CardinalityEstimation> clauses;
  if (filter.should && !filter.should->empty()) {
    Converted pairs = convert_conditions(*filter.should, ctx);
    sort_by_expected(pairs, true);
    clauses.push_back(combine_should_estimations(estimates_of(pairs), ctx.total));
    out.should = conditions_of(pairs);
  }
  if (filter.min_should && !filter.min_should->conditions.empty()) {
    const auto& ms = *filter.min_should;
    Converted pairs = convert_conditions(ms.conditions, ctx);
    sort_by_expected(pairs, ms.min_count < ms.conditions.size() / 2);
    clauses.push_back(combine_min_should_estimations(estimates_of(pairs), ms.min_count, ctx.total));
    out.min_should = OptimizedMinShould{conditions_of(pairs), ms.min_count};
  }
  if (filter.must && !filter.must->empty()) {
    Converted pairs = convert_conditions(*filter.must, ctx);
    sort_by_expected(pairs, false);
    clauses.push_back(combine_must_estimations(estimates_of(pairs), ctx.total));
    out.must = conditions_of(pairs);
  }
  if (filter.must_not && !filter.must_not->empty()) {
    Converted pairs = convert_conditions(*filter.must_not, ctx);
    sort_by_expected(pairs, false);
    auto inverted = estimates_of(pairs);
    for (auto& e : inverted) e = invert_estimation(e, ctx.total);
    clauses.push_back(combine_must_estimations(inverted, ctx.total));
    out.must_not = conditions_of(pairs);
  }
  return {std::move(out), combine_must_estimations(clauses, ctx.total)};
}

}  // namespace

std::pair<OptimizedFilter, CardinalityEstimation> optimize_filter(
    const Filter& filter, const std::shared_ptr<const FieldIndexRefs>& indexes,
    const PointPayloadSource& payload, const IdTracker& id_tracker,
    const ConditionEstimator& estimator, uint64_t total) {
  return optimize(filter, Context{indexes, payload, id_tracker, estimator, total});
}

}  // namespace quorva::segment
