#include "model/log_sinks/types/datadog.h"

#include <fmt/format.h>

#include <array>

#include "base/error/error.h"
#include "base/log/log.h"
#include "model/log_sinks/types/stored_text.h"
#include "value/serde.h"

namespace quorva::model::log_sinks {

using events::log_streaming::LogEventFormatVersion;

namespace {

constexpr std::array<std::string_view, 6> kSiteTexts = {"US1", "US3", "US5",
                                                        "EU",  "US1_FED", "AP1"};
constexpr std::array<std::string_view, 6> kIntakes = {
    "https://http-intake.logs.datadoghq.com/api/v2/logs",
    "https://http-intake.logs.us3.datadoghq.com/api/v2/logs",
    "https://http-intake.logs.us5.datadoghq.com/api/v2/logs",
    "https://http-intake.logs.datadoghq.eu/api/v2/logs",
    "https://http-intake.logs.ddog-gov.com/api/v2/logs",
    "https://http-intake.logs.ap1.datadoghq.com/api/v2/logs",
};

}  // namespace

std::string_view to_string(DatadogSiteLocation l) { return kSiteTexts[static_cast<size_t>(l)]; }

DatadogSiteLocation datadog_site_location_from_str(std::string_view text) {
  for (size_t i = 0; i < kSiteTexts.size(); ++i) {
    if (kSiteTexts[i] == text) return static_cast<DatadogSiteLocation>(i);
  }
  throw errors::Error(fmt::format(
      "unknown variant `{}`, expected one of `US1`, `US3`, `US5`, `EU`, `US1_FED`, `AP1`", text));
}

url::Url get_logging_endpoint(DatadogSiteLocation l) {
  return *url::Url::parse(kIntakes[static_cast<size_t>(l)]);
}

DatadogConfig DatadogConfig::from_stored(const DatadogSinkConfig& stored) {
  DatadogConfig out;
  if (std::optional<std::string> v = optional_text(stored.version, "version")) {
    out.version = events::log_streaming::log_event_format_version_from_str(*v);
  }
  if (out.version == LogEventFormatVersion::V1) {
    log::info("model::log_sinks", "Instance is on log event format version 1 (datadog)");
  }
  out.site_location =
      datadog_site_location_from_str(required_text(stored.site_location, "siteLocation"));
  out.dd_api_key = required_text(stored.dd_api_key, "ddApiKey");
  if (!stored.dd_tags || stored.dd_tags->is_null()) throw errors::Error("missing field `ddTags`");
  const value::QuorvaArray* tags = stored.dd_tags->as_array();
  if (tags == nullptr) value::serde::invalid_type("map", "a sequence");
  for (const value::QuorvaValue& tag : *tags) out.dd_tags.push_back(required_text(&tag, "ddTags"));
  out.service = optional_text(stored.service, "service");
  out.topics = stored.topics;
  return out;
}

DatadogSinkConfig DatadogConfig::to_stored() const {
  DatadogSinkConfig out;
  out.site_location = value::QuorvaValue::string(std::string(to_string(site_location)));
  out.dd_api_key = value::QuorvaValue::string(dd_api_key);
  std::vector<value::QuorvaValue> items;
  for (const std::string& t : dd_tags) items.push_back(value::QuorvaValue::string(t));
  out.dd_tags = value::QuorvaValue(value::QuorvaArray::try_from(std::move(items)));
  out.version =
      value::QuorvaValue::string(std::string(events::log_streaming::to_string(version)));
  out.service = service ? value::QuorvaValue::string(*service) : value::QuorvaValue();
  out.topics = topics;
  return out;
}

std::string DatadogConfig::display() const {
  return fmt::format("DatadogConfig {{ version: {}, ... }}",
                     events::log_streaming::debug_name(version));
}

}  // namespace quorva::model::log_sinks
