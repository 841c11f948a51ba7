#pragma once
// Counting estimates shared by the field indexes.
#include <cstdint>

namespace quorva::segment {

// The expected number of points holding at least one of `selected_values` values chosen at
// random, when `total_points` points carry `total_values` values evenly (Stirling's
// approximation of the factorials in the hypergeometric zero term). `total_values` below
// `total_points` is taken as `total_points`.
double estimate_multi_value_selection_cardinality(uint64_t total_points, uint64_t total_values,
                                                  uint64_t selected_values);

}  // namespace quorva::segment
