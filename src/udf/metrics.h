#pragma once
// The counters of function call support.
#include <optional>
#include <string_view>

#include "metrics/reporting.h"
#include "sync_types/udf_path.h"

namespace quorva::udf {

inline constinit metrics::Lazy<metrics::Counter> LEGACY_POSITIONAL_ARGS_TOTAL{[] {
  return metrics::register_counter("legacy_positional_args_total",
                                   "Number of times that legacy positional arguments are used");
}};

inline constinit metrics::Lazy<metrics::CounterVec> FUNCTION_LIMIT_WARNING_TOTAL{[] {
  return metrics::register_counter_vec("function_limit_warning_total",
                                       "Count of functions that exceeded some limit warning level",
                                       {"limit", "system_udf_path"});
}};

void log_legacy_positional_args();
// Counts one limit warning under its name; `system_udf_path` is given only for functions of
// system modules ("none" otherwise).
void log_function_limit_warning(
    std::string_view name, const std::optional<sync_types::CanonicalizedUdfPath>& system_udf_path);

}  // namespace quorva::udf
