#pragma once
// The failures of the function metrics store, as the typed root of an `Error`: callers tell them
// apart with `error.find<UdfMetricsError>()->kind()`. Times in the messages are in their debug
// form ("UnixTimestamp(1.5s)").
#include <string>
#include <utility>

#include "base/error/error.h"
#include "common/runtime/runtime.h"

namespace quorva::udf_metrics {

enum class MetricType { Counter, Gauge, Histogram };
// "Counter", "Gauge", "Histogram".
std::string_view debug_name(MetricType t);

class UdfMetricsError final : public errors::ErrorObjectBase<UdfMetricsError> {
 public:
  enum class Kind {
    InvalidHistogram,
    SamplePrecedesBaseTimestamp,
    SamplePrecedesCutoff,
    MetricTypeMismatch,
    HistogramRecordError,
    InvalidTimeRange,
    InternalError,
  };

  // "Invalid histogram parameters: {}" over the histogram's own error.
  static errors::Error invalid_histogram(const errors::Error& cause);
  // "Sample precedes base timestamp: {ts} < {base_ts}".
  static errors::Error sample_precedes_base_timestamp(runtime::UnixTimestamp ts,
                                                      runtime::UnixTimestamp base_ts);
  // "Sample precedes cutoff for metric: {ts} < {cutoff}".
  static errors::Error sample_precedes_cutoff(runtime::UnixTimestamp ts,
                                              runtime::UnixTimestamp cutoff);
  // "Metric type mismatch: {metric_type} != {expected_type}".
  static errors::Error metric_type_mismatch(MetricType metric_type, MetricType expected_type);
  // "Failed to record value in histogram: {}", with the histogram's error as its source.
  static errors::Error histogram_record_error(const errors::Error& cause);
  // "Invalid time range: {end} < {start}".
  static errors::Error invalid_time_range(runtime::UnixTimestamp start, runtime::UnixTimestamp end);
  // An inconsistent store: "Invalid metric key", "Invalid bucket key", ...
  static errors::Error internal_error(std::string message);

  Kind kind() const { return kind_; }
  std::string display() const override { return message_; }
  std::vector<std::string> causes() const override { return causes_; }

 private:
  UdfMetricsError(Kind kind, std::string message, std::vector<std::string> causes = {})
      : kind_(kind), message_(std::move(message)), causes_(std::move(causes)) {}
  static errors::Error make(Kind kind, std::string message, std::vector<std::string> causes = {});

  Kind kind_;
  std::string message_;
  std::vector<std::string> causes_;
};

}  // namespace quorva::udf_metrics
