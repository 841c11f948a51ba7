#include "application/function_log/merge_series.h"

#include "base/error/error.h"

namespace quorva::application::function_log {

udf_metrics::TimeSeries merge_series(const udf_metrics::TimeSeries& first,
                                     const udf_metrics::TimeSeries& second, const MergeRule& rule) {
  if (first.size() != second.size()) {
    throw errors::Error("Condition failed: `ts2.len() == ts1.len()`");
  }
  udf_metrics::TimeSeries out;
  out.reserve(first.size());
  for (size_t i = 0; i < first.size(); ++i) {
    if (first[i].first != second[i].first) throw errors::Error("Condition failed: `t1 == t2`");
    out.emplace_back(first[i].first, rule(first[i].second, second[i].second));
  }
  return out;
}

std::optional<double> percentage(std::optional<double> a, std::optional<double> b) {
  if (a && b) return *a / *b * 100.0;
  if (a) return 100.0;
  if (b) return 0.0;
  return std::nullopt;
}

std::optional<double> hit_percentage(std::optional<double> a, std::optional<double> b) {
  if (a && b) return *a / (*a + *b) * 100.0;
  return percentage(a, b);
}

udf_metrics::TimeSeries cache_hit_percentage(const udf_metrics::TimeSeries& hits,
                                             const udf_metrics::TimeSeries& misses) {
  return merge_series(hits, misses, &hit_percentage);
}

}  // namespace quorva::application::function_log
