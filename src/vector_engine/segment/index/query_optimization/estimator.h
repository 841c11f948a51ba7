#pragma once
// Estimates of how many points a filter keeps, from the estimates of its conditions: plain
// arithmetic on counts that never fails. `total` is the segment's available point count.
#include <cstdint>
#include <functional>
#include <span>

#include "vector_engine/segment/index/field_index/field_index.h"

namespace quorva::segment {

// All must hold. No estimates: total, total, total.
CardinalityEstimation combine_must_estimations(std::span<const CardinalityEstimation> estimates,
                                               uint64_t total);
// At least one must hold. No estimates: 0, 0, 0.
CardinalityEstimation combine_should_estimations(std::span<const CardinalityEstimation> estimates,
                                                 uint64_t total);
// At least `min_count` must hold: the should-combination of the must-combinations of every
// `min_count`-element choice, in lexicographic order. Above kMaxMinShouldCombinations choices
// (their count grows as a binomial coefficient: 40 conditions taken 20 at a time never end), the
// should-combination of all conditions with its minimum lowered to 0 stands in.
inline constexpr uint64_t kMaxMinShouldCombinations = 10000;
CardinalityEstimation combine_min_should_estimations(
    std::span<const CardinalityEstimation> estimates, uint64_t min_count, uint64_t total);
// For must_not: total − max, total − expected, total − min, without primary conditions.
CardinalityEstimation invert_estimation(const CardinalityEstimation& e, uint64_t total);

// The estimate of one condition that is not a sub-filter.
using ConditionEstimator = std::function<CardinalityEstimation(const Condition&)>;
CardinalityEstimation estimate_filter(const ConditionEstimator& estimator, const Filter& filter,
                                      uint64_t total);

// Whether the filter keeps more than `threshold` points, judged from the checks of sampled
// points (at most 1000).
bool sample_check_cardinality(std::span<const PointOffsetType> sample,
                              const std::function<bool(PointOffsetType)>& check, uint64_t threshold,
                              uint64_t total);

}  // namespace quorva::segment
