#pragma once
// Usage-limit configurations: the vocabulary (metrics, windows, limit types, units) with its
// text, JSON and API-description forms, and the record of one `_usage_limits` row.
//
// Text forms are exact and case-sensitive; a stored text matching no value fails with
// "Matching variant not found". Stored form of a row:
//   {"metric": text, "window": "day" | "month", "limitType": "warning" | "disable",
//    "limit": Int64 >= 1, "enabled": boolean (absent: true)}
// All five keys are always written; other keys are skipped when read. A limit of 0 fails with
// `InvalidUsageLimit` in both directions; a limit above 2^63 - 1 cannot be written.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json/json.h"
#include "errors/error_metadata.h"
#include "value/record.h"
#include "value/value.h"

namespace quorva::model::usage_limits {

// ---------------------------------------------------------------------------------------------
// Vocabulary (values in declared order; metrics are walked in this order)

enum class UsageLimitMetric {
  FunctionCalls,
  DatabaseIoGb,
  DataEgressGb,
  SearchQueryGb,
  QueryMutationComputeGbHours,
  ActionComputeQuorvaGbHours,
  ActionComputeNodeJsGbHours,
  ActionComputeCpuGbHours,
};
inline constexpr std::array<UsageLimitMetric, 8> kAllUsageLimitMetrics{
    UsageLimitMetric::FunctionCalls,
    UsageLimitMetric::DatabaseIoGb,
    UsageLimitMetric::DataEgressGb,
    UsageLimitMetric::SearchQueryGb,
    UsageLimitMetric::QueryMutationComputeGbHours,
    UsageLimitMetric::ActionComputeQuorvaGbHours,
    UsageLimitMetric::ActionComputeNodeJsGbHours,
    UsageLimitMetric::ActionComputeCpuGbHours,
};

// The calendar-aligned window a limit is measured over.
enum class UsageLimitWindow { Day, Month };
inline constexpr std::array<UsageLimitWindow, 2> kAllUsageLimitWindows{UsageLimitWindow::Day,
                                                                       UsageLimitWindow::Month};

// "warning" limits rely on e-mail notifications, which development deployments do not get.
enum class UsageLimitType { Warning, Disable };
inline constexpr std::array<UsageLimitType, 2> kAllUsageLimitTypes{UsageLimitType::Warning,
                                                                   UsageLimitType::Disable};

// The user-facing unit of a metric's limits and usage. Written only (JSON and API description).
enum class MetricUnit { Calls, Gb, QueryGb, GbHours };
inline constexpr std::array<MetricUnit, 4> kAllMetricUnits{
    MetricUnit::Calls, MetricUnit::Gb, MetricUnit::QueryGb, MetricUnit::GbHours};

std::string_view to_string(UsageLimitMetric m) noexcept;
std::string_view to_string(UsageLimitWindow w) noexcept;
std::string_view to_string(UsageLimitType t) noexcept;
// "calls", "GB", "Query-GB", "GB-hours".
std::string_view to_string(MetricUnit u) noexcept;
MetricUnit unit(UsageLimitMetric m) noexcept;

// Exact text matches; any other text fails with "Matching variant not found".
UsageLimitMetric usage_limit_metric_from_str(std::string_view text);
UsageLimitWindow usage_limit_window_from_str(std::string_view text);
UsageLimitType usage_limit_type_from_str(std::string_view text);

// JSON: each value is a string of its text form. Reading takes such a string, or an object whose
// only member is named by a text form and holds null; anything else is a data error ("unknown
// variant `{}`, expected one of ..." for an unknown name, the type error for another kind).
json::Value to_json(UsageLimitMetric m);
json::Value to_json(UsageLimitWindow w);
json::Value to_json(UsageLimitType t);
json::Value to_json(MetricUnit u);
UsageLimitMetric usage_limit_metric_from_json(const json::Value& v);
UsageLimitWindow usage_limit_window_from_json(const json::Value& v);
UsageLimitType usage_limit_type_from_json(const json::Value& v);

// API-description schemas: {"type": "string", "enum": [the text forms in order]}, with a
// "description" for `MetricUnit` and `UsageLimitWindow`.
json::Value usage_limit_metric_schema();
json::Value usage_limit_window_schema();
json::Value usage_limit_type_schema();
json::Value metric_unit_schema();

// ---------------------------------------------------------------------------------------------
// Errors

// BadRequest "InvalidUsageLimit": "Usage limits must have a positive limit."
errors::ErrorMetadata invalid_usage_limit();
// BadRequest "DuplicateUsageLimit".
errors::ErrorMetadata duplicate_usage_limit();
// BadRequest "UsageLimitWarningNotSupported".
errors::ErrorMetadata usage_limit_warning_not_supported();
// NotFound "UsageLimitNotFound": "The usage limit couldn't be found."
errors::ErrorMetadata usage_limit_not_found();

// ---------------------------------------------------------------------------------------------
// The record

struct SerializedUsageLimitConfig {
  std::string metric;
  std::string window;
  std::string limit_type;
  // Read only from a non-negative Int64; written as Int64 (above 2^63 - 1 fails).
  uint64_t limit = 0;
  bool enabled = true;

  static constexpr std::string_view kRecordName = "SerializedUsageLimitConfig";
  static constexpr auto record_fields() {
    using S = SerializedUsageLimitConfig;
    return std::tuple(value::field("metric", &S::metric), value::field("window", &S::window),
                      value::field("limitType", &S::limit_type), value::field("limit", &S::limit),
                      value::field("enabled", &S::enabled).or_default());
  }
};

struct UsageLimitConfig {
  UsageLimitMetric metric = UsageLimitMetric::FunctionCalls;
  UsageLimitWindow window = UsageLimitWindow::Day;
  UsageLimitType limit_type = UsageLimitType::Disable;
  // In the metric's unit; valid from 1.
  uint64_t limit = 0;
  bool enabled = true;

  using Serialized = SerializedUsageLimitConfig;
  // Metric, window and type texts in that order ("Matching variant not found"), then a zero
  // limit (`InvalidUsageLimit`).
  static UsageLimitConfig from_serialized(Serialized s);
  // `InvalidUsageLimit` for a zero limit.
  Serialized to_serialized() const;
  // The stored form as an object (the writer's range error above 2^63 - 1).
  value::QuorvaObject to_object() const;
  value::QuorvaValue to_value() const;
  static UsageLimitConfig from_object(const value::QuorvaObject& object);

  // `InvalidUsageLimit` for a zero limit; nothing else is checked.
  void validate() const;

  friend bool operator==(const UsageLimitConfig&, const UsageLimitConfig&) = default;
};

// Takes `key` out of `fields` and reads it as a usage limit. An absent key, or one that does not
// hold an object, fails with "expected object for {key}, got {what was found, or none}".
UsageLimitConfig remove_object(value::FieldMap& fields, std::string_view key);

}  // namespace quorva::model::usage_limits
