#include "model/usage_limits/types.h"

#include <fmt/format.h>

#include <span>

#include "base/error/error.h"
#include "base/json/record.h"

namespace quorva::model::usage_limits {

namespace {

constexpr std::array<std::string_view, 8> kMetricNames{
    "functionCalls",
    "databaseIoGb",
    "dataEgressGb",
    "searchQueryGb",
    "queryMutationComputeGbHours",
    "actionComputeQuorvaGbHours",
    "actionComputeNodeJsGbHours",
    "actionComputeCpuGbHours",
};
constexpr std::array<std::string_view, 2> kWindowNames{"day", "month"};
constexpr std::array<std::string_view, 2> kTypeNames{"warning", "disable"};
constexpr std::array<std::string_view, 4> kUnitNames{"calls", "GB", "Query-GB", "GB-hours"};

template <typename E, size_t N>
E from_text(const std::array<std::string_view, N>& names, std::string_view text) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  throw errors::Error("Matching variant not found");
}

// A string naming a value, or {"name": null}.
template <typename E, size_t N>
E from_json(const std::array<std::string_view, N>& names, std::string_view enum_name,
            const json::Value& v) {
  std::span<const std::string_view> accepted(names);
  const std::string* text = nullptr;
  if (v.is_string()) {
    text = &v.as_string();
  } else if (v.is_object() && v.as_object().size() == 1) {
    const json::Member& member = v.as_object()[0];
    if (!member.value.is_null()) {
      json::fail_data(json::invalid_type(json::describe(member.value), "unit variant"));
    }
    text = &member.key;
  } else {
    json::fail_data(json::invalid_type(json::describe(v), "enum " + std::string(enum_name)));
  }
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == *text) return static_cast<E>(i);
  }
  json::fail_data(json::unknown_variant(*text, json::expected_names(accepted)));
}

template <size_t N>
json::Value string_schema(const std::array<std::string_view, N>& names,
                          std::optional<std::string_view> description) {
  json::Array values;
  for (std::string_view n : names) values.emplace_back(n);
  json::Object o;
  o.push_back("type", json::Value("string"));
  if (description) o.push_back("description", json::Value(*description));
  o.push_back("enum", json::Value(std::move(values)));
  return json::Value(std::move(o));
}

}  // namespace

std::string_view to_string(UsageLimitMetric m) noexcept {
  return kMetricNames[static_cast<size_t>(m)];
}
std::string_view to_string(UsageLimitWindow w) noexcept {
  return kWindowNames[static_cast<size_t>(w)];
}
std::string_view to_string(UsageLimitType t) noexcept { return kTypeNames[static_cast<size_t>(t)]; }
std::string_view to_string(MetricUnit u) noexcept { return kUnitNames[static_cast<size_t>(u)]; }

MetricUnit unit(UsageLimitMetric m) noexcept {
  switch (m) {
    case UsageLimitMetric::FunctionCalls:
      return MetricUnit::Calls;
    case UsageLimitMetric::DatabaseIoGb:
    case UsageLimitMetric::DataEgressGb:
      return MetricUnit::Gb;
    case UsageLimitMetric::SearchQueryGb:
      return MetricUnit::QueryGb;
    case UsageLimitMetric::QueryMutationComputeGbHours:
    case UsageLimitMetric::ActionComputeQuorvaGbHours:
    case UsageLimitMetric::ActionComputeNodeJsGbHours:
    case UsageLimitMetric::ActionComputeCpuGbHours:
      return MetricUnit::GbHours;
  }
  return MetricUnit::Calls;
}

UsageLimitMetric usage_limit_metric_from_str(std::string_view text) {
  return from_text<UsageLimitMetric>(kMetricNames, text);
}
UsageLimitWindow usage_limit_window_from_str(std::string_view text) {
  return from_text<UsageLimitWindow>(kWindowNames, text);
}
UsageLimitType usage_limit_type_from_str(std::string_view text) {
  return from_text<UsageLimitType>(kTypeNames, text);
}

json::Value to_json(UsageLimitMetric m) { return json::Value(to_string(m)); }
json::Value to_json(UsageLimitWindow w) { return json::Value(to_string(w)); }
json::Value to_json(UsageLimitType t) { return json::Value(to_string(t)); }
json::Value to_json(MetricUnit u) { return json::Value(to_string(u)); }

UsageLimitMetric usage_limit_metric_from_json(const json::Value& v) {
  return from_json<UsageLimitMetric>(kMetricNames, "UsageLimitMetric", v);
}
UsageLimitWindow usage_limit_window_from_json(const json::Value& v) {
  return from_json<UsageLimitWindow>(kWindowNames, "UsageLimitWindow", v);
}
UsageLimitType usage_limit_type_from_json(const json::Value& v) {
  return from_json<UsageLimitType>(kTypeNames, "UsageLimitType", v);
}

json::Value usage_limit_metric_schema() { return string_schema(kMetricNames, std::nullopt); }
json::Value usage_limit_window_schema() {
  return string_schema(kWindowNames, "The calendar-aligned window a limit is measured over.");
}
json::Value usage_limit_type_schema() { return string_schema(kTypeNames, std::nullopt); }
json::Value metric_unit_schema() {
  return string_schema(kUnitNames,
                       "The user-facing unit a metric's limits and usage are expressed in.");
}

errors::ErrorMetadata invalid_usage_limit() {
  return errors::ErrorMetadata::bad_request("InvalidUsageLimit",
                                            "Usage limits must have a positive limit.");
}
errors::ErrorMetadata duplicate_usage_limit() {
  return errors::ErrorMetadata::bad_request(
      "DuplicateUsageLimit",
      "A usage limit already exists for this metric, window, and limit type.");
}
errors::ErrorMetadata usage_limit_warning_not_supported() {
  return errors::ErrorMetadata::bad_request(
      "UsageLimitWarningNotSupported",
      "Warning usage limits aren't supported on development deployments, which don't receive "
      "usage limit email notifications.");
}
errors::ErrorMetadata usage_limit_not_found() {
  return errors::ErrorMetadata::not_found("UsageLimitNotFound",
                                          "The usage limit couldn't be found.");
}

UsageLimitConfig UsageLimitConfig::from_serialized(Serialized s) {
  UsageLimitConfig out;
  out.metric = usage_limit_metric_from_str(s.metric);
  out.window = usage_limit_window_from_str(s.window);
  out.limit_type = usage_limit_type_from_str(s.limit_type);
  out.limit = s.limit;
  out.enabled = s.enabled;
  out.validate();
  return out;
}

void UsageLimitConfig::validate() const {
  if (limit == 0) throw errors::Error(invalid_usage_limit());
}

UsageLimitConfig::Serialized UsageLimitConfig::to_serialized() const {
  validate();
  Serialized s;
  s.metric = std::string(to_string(metric));
  s.window = std::string(to_string(window));
  s.limit_type = std::string(to_string(limit_type));
  s.limit = limit;
  s.enabled = enabled;
  return s;
}

value::QuorvaObject UsageLimitConfig::to_object() const {
  return value::to_object(to_serialized());
}

value::QuorvaValue UsageLimitConfig::to_value() const { return value::QuorvaValue(to_object()); }

UsageLimitConfig UsageLimitConfig::from_object(const value::QuorvaObject& object) {
  return from_serialized(value::from_value<Serialized>(value::QuorvaValue(object)));
}

UsageLimitConfig remove_object(value::FieldMap& fields, std::string_view key) {
  auto it = fields.find(key);
  if (it == fields.end()) {
    throw errors::Error(fmt::format("expected object for {}, got none", key));
  }
  value::QuorvaValue found = std::move(it->second);
  fields.erase(it);
  const value::QuorvaObject* object = found.as_object();
  if (object == nullptr) {
    throw errors::Error(fmt::format("expected object for {}, got {}", key, found.display()));
  }
  return UsageLimitConfig::from_object(*object);
}

}  // namespace quorva::model::usage_limits
