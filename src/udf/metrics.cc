#include "udf/metrics.h"

#include <string>

namespace quorva::udf {

void log_legacy_positional_args() { metrics::log_counter(*LEGACY_POSITIONAL_ARGS_TOTAL, 1); }

void log_function_limit_warning(
    std::string_view name, const std::optional<sync_types::CanonicalizedUdfPath>& system_udf_path) {
  metrics::log_counter_with_labels(
      *FUNCTION_LIMIT_WARNING_TOTAL, 1,
      {{"limit", name},
       {"system_udf_path", system_udf_path ? system_udf_path->to_string() : std::string("none")}});
}

}  // namespace quorva::udf
