#include "udf_metrics/udf_metrics_error.h"

#include <fmt/format.h>

namespace quorva::udf_metrics {

std::string_view debug_name(MetricType t) {
  switch (t) {
    case MetricType::Counter:
      return "Counter";
    case MetricType::Gauge:
      return "Gauge";
    case MetricType::Histogram:
      return "Histogram";
  }
  return "Counter";
}

errors::Error UdfMetricsError::make(Kind kind, std::string message,
                                    std::vector<std::string> causes) {
  return errors::Error(UdfMetricsError(kind, std::move(message), std::move(causes)));
}

errors::Error UdfMetricsError::invalid_histogram(const errors::Error& cause) {
  return make(Kind::InvalidHistogram,
              fmt::format("Invalid histogram parameters: {}", cause.display()));
}

errors::Error UdfMetricsError::sample_precedes_base_timestamp(runtime::UnixTimestamp ts,
                                                              runtime::UnixTimestamp base_ts) {
  return make(Kind::SamplePrecedesBaseTimestamp,
              fmt::format("Sample precedes base timestamp: {} < {}", ts.debug_string(),
                          base_ts.debug_string()));
}

errors::Error UdfMetricsError::sample_precedes_cutoff(runtime::UnixTimestamp ts,
                                                      runtime::UnixTimestamp cutoff) {
  return make(Kind::SamplePrecedesCutoff, fmt::format("Sample precedes cutoff for metric: {} < {}",
                                                      ts.debug_string(), cutoff.debug_string()));
}

errors::Error UdfMetricsError::metric_type_mismatch(MetricType metric_type,
                                                    MetricType expected_type) {
  return make(Kind::MetricTypeMismatch,
              fmt::format("Metric type mismatch: {} != {}", debug_name(metric_type),
                          debug_name(expected_type)));
}

errors::Error UdfMetricsError::histogram_record_error(const errors::Error& cause) {
  return make(Kind::HistogramRecordError,
              fmt::format("Failed to record value in histogram: {}", cause.display()),
              {cause.display()});
}

errors::Error UdfMetricsError::invalid_time_range(runtime::UnixTimestamp start,
                                                  runtime::UnixTimestamp end) {
  return make(Kind::InvalidTimeRange,
              fmt::format("Invalid time range: {} < {}", end.debug_string(), start.debug_string()));
}

errors::Error UdfMetricsError::internal_error(std::string message) {
  return make(Kind::InternalError, std::move(message));
}

}  // namespace quorva::udf_metrics
