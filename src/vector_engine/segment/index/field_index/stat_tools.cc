#include "vector_engine/segment/index/field_index/stat_tools.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quorva::segment {

namespace {
// ln(x!) by Stirling's formula; 1 below 1.
double log_factorial(double x) {
  if (x < 1.0) return 1.0;
  return std::log(std::sqrt(2.0 * std::numbers::pi * x)) + x * std::log(x / std::numbers::e);
}
}  // namespace

double estimate_multi_value_selection_cardinality(uint64_t total_points, uint64_t total_values,
                                                  uint64_t selected_values) {
  const double p = static_cast<double>(total_points);
  const double t = static_cast<double>(std::max(total_values, total_points));
  const double s = static_cast<double>(selected_values);
  if (p == 0) return 0.0;
  const double per_point = t / p;
  return p * (1.0 - std::exp(log_factorial(t - per_point) + log_factorial(t - s) -
                             log_factorial(t - per_point - s) - log_factorial(t)));
}

}  // namespace quorva::segment
