#include "vector_engine/segment/index/query_optimization/estimator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace quorva::segment {

namespace {

// Rounded half away from zero; negative values and NaN give 0, the conversion saturates.
uint64_t round_to_count(double x) {
  if (!(x > 0)) return 0;
  const double r = std::round(x);
  if (r >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(r);
}

uint64_t sub_floor(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// C(n, k), or none above `cap`.
std::optional<uint64_t> binomial_up_to(uint64_t n, uint64_t k, uint64_t cap) {
  if (k > n) return 0;
  k = std::min(k, n - k);
  uint64_t r = 1;
  for (uint64_t i = 1; i <= k; ++i) {
    // r * (n - k + i) / i stays exact: r is C(n - k + i - 1, i - 1).
    const unsigned __int128 next = static_cast<unsigned __int128>(r) * (n - k + i) / i;
    if (next > cap) return std::nullopt;
    r = static_cast<uint64_t>(next);
  }
  return r;
}

}  // namespace

CardinalityEstimation combine_must_estimations(std::span<const CardinalityEstimation> estimates,
                                               uint64_t total) {
  if (estimates.empty()) return {{}, total, total, total};
  int64_t acc = static_cast<int64_t>(total);
  double x = 1.0;
  uint64_t max = std::numeric_limits<uint64_t>::max();
  const CardinalityEstimation* primary = nullptr;
  for (const auto& e : estimates) {
    acc = std::max<int64_t>(0, acc + static_cast<int64_t>(e.min) - static_cast<int64_t>(total));
    x *= static_cast<double>(e.expected) / static_cast<double>(total);
    max = std::min(max, e.max);
    if (!e.primary_conditions.empty() && (primary == nullptr || e.expected < primary->expected))
      primary = &e;
  }
  CardinalityEstimation r;
  if (primary != nullptr) r.primary_conditions = primary->primary_conditions;
  r.min = static_cast<uint64_t>(acc);
  r.expected = round_to_count(x * static_cast<double>(total));
  r.max = max;
  return r;
}

CardinalityEstimation combine_should_estimations(std::span<const CardinalityEstimation> estimates,
                                                 uint64_t total) {
  CardinalityEstimation r;
  if (estimates.empty()) return r;
  bool all_primary = true;
  double x = 1.0;
  uint64_t sum_max = 0;
  for (const auto& e : estimates) {
    if (e.primary_conditions.empty()) all_primary = false;
    x *= static_cast<double>(sub_floor(total, e.expected)) / static_cast<double>(total);
    r.min = std::max(r.min, e.min);
    sum_max = e.max > std::numeric_limits<uint64_t>::max() - sum_max
                  ? std::numeric_limits<uint64_t>::max()
                  : sum_max + e.max;
  }
  if (all_primary) {
    for (const auto& e : estimates) {
      r.primary_conditions.insert(r.primary_conditions.end(), e.primary_conditions.begin(),
                                  e.primary_conditions.end());
    }
  }
  r.expected = round_to_count((1.0 - x) * static_cast<double>(total));
  r.max = std::min(total, sum_max);
  return r;
}

CardinalityEstimation combine_min_should_estimations(
    std::span<const CardinalityEstimation> estimates, uint64_t min_count, uint64_t total) {
  const uint64_t n = estimates.size();
  if (min_count == 0) return {{}, total, total, total};
  if (min_count > n) return {};
  if (!binomial_up_to(n, min_count, kMaxMinShouldCombinations)) {
    CardinalityEstimation r = combine_should_estimations(estimates, total);
    r.min = 0;
    return r;
  }
  std::vector<CardinalityEstimation> combined;
  std::vector<size_t> pick(min_count);
  for (size_t i = 0; i < min_count; ++i) pick[i] = i;
  std::vector<CardinalityEstimation> chosen(min_count);
  for (;;) {
    for (size_t i = 0; i < min_count; ++i) chosen[i] = estimates[pick[i]];
    combined.push_back(combine_must_estimations(chosen, total));
    // The next choice in lexicographic order.
    size_t i = min_count;
    while (i > 0 && pick[i - 1] == n - min_count + (i - 1)) --i;
    if (i == 0) break;
    ++pick[i - 1];
    for (size_t j = i; j < min_count; ++j) pick[j] = pick[j - 1] + 1;
  }
  return combine_should_estimations(combined, total);
}

CardinalityEstimation invert_estimation(const CardinalityEstimation& e, uint64_t total) {
  return {{}, sub_floor(total, e.max), sub_floor(total, e.expected), sub_floor(total, e.min)};
}

namespace {

std::vector<CardinalityEstimation> estimate_each(const ConditionEstimator& estimator,
                                                 const std::vector<Condition>& conditions,
                                                 uint64_t total) {
  std::vector<CardinalityEstimation> out;
  out.reserve(conditions.size());
  for (const auto& c : conditions) {
    out.push_back(c.kind == Condition::Kind::kFilter ? estimate_filter(estimator, *c.filter, total)
                                                     : estimator(c));
  }
  return out;
}

}  // namespace

CardinalityEstimation estimate_filter(const ConditionEstimator& estimator, const Filter& filter,
                                      uint64_t total) {
  std::vector<CardinalityEstimation> clauses;
  if (filter.must && !filter.must->empty())
    clauses.push_back(
        combine_must_estimations(estimate_each(estimator, *filter.must, total), total));
  if (filter.should && !filter.should->empty()) {
    clauses.push_back(
        combine_should_estimations(estimate_each(estimator, *filter.should, total), total));
  }
  if (filter.min_should) {
    clauses.push_back(combine_min_should_estimations(
        estimate_each(estimator, filter.min_should->conditions, total),
        filter.min_should->min_count, total));
  }
  if (filter.must_not && !filter.must_not->empty()) {
    auto each = estimate_each(estimator, *filter.must_not, total);
    for (auto& e : each) e = invert_estimation(e, total);
    clauses.push_back(combine_must_estimations(each, total));
  }
  return combine_must_estimations(clauses, total);
}

bool sample_check_cardinality(std::span<const PointOffsetType> sample,
                              const std::function<bool(PointOffsetType)>& check, uint64_t threshold,
                              uint64_t total) {
  const auto t = static_cast<int64_t>(threshold);
  int64_t e = 0;
  uint64_t hits = 0;
  size_t i = 0;
  for (const PointOffsetType p : sample) {
    if (i == 1000) break;
    ++i;
    if (check(p)) ++hits;
    const double n = static_cast<double>(i) + 4.0;
    const double prob = (static_cast<double>(hits) + 2.0) / n;
    e = static_cast<int64_t>(prob * static_cast<double>(total));
    const auto d =
        static_cast<int64_t>(2.0 * std::sqrt(prob / n * (1.0 - prob)) * static_cast<double>(total));
    if (e - d > t) return true;
    if (e + d < t) return false;
  }
  if (i == 0) return false;
  return e > t;
}

}  // namespace quorva::segment
