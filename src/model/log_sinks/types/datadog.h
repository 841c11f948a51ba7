#pragma once
// The settings of a Datadog sink, read from their stored form: the site, the API key (never
// shown), tags, the event format version, an optional service name and the optional topic
// subscription; and the log intake URL of each site.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/url/url.h"
#include "events/log_streaming.h"
#include "model/log_sinks/types/stored.h"

namespace quorva::model::log_sinks {

enum class DatadogSiteLocation : uint8_t { US1, US3, US5, EU, US1_FED, AP1 };
std::string_view to_string(DatadogSiteLocation l);
// Exactly one of the six texts; otherwise "unknown variant `{}`, expected one of `US1`, `US3`,
// `US5`, `EU`, `US1_FED`, `AP1`".
DatadogSiteLocation datadog_site_location_from_str(std::string_view text);
// The site's log intake.
url::Url get_logging_endpoint(DatadogSiteLocation l);

struct DatadogConfig {
  DatadogSiteLocation site_location = DatadogSiteLocation::US1;
  std::string dd_api_key;
  std::vector<std::string> dd_tags;
  events::log_streaming::LogEventFormatVersion version =
      events::log_streaming::LogEventFormatVersion::V1;
  std::optional<std::string> service = std::nullopt;
  std::optional<TopicSet> topics = std::nullopt;

  // The version first ("Invalid LogEventFormatVersion: {}"; missing or null is version 1, which
  // is logged), then the site, then "missing field `{}`" for an absent ddApiKey or ddTags.
  static DatadogConfig from_stored(const DatadogSinkConfig& stored);
  DatadogSinkConfig to_stored() const;
  // "DatadogConfig { version: V2, ... }": nothing else is shown.
  std::string display() const;
  friend bool operator==(const DatadogConfig&, const DatadogConfig&) = default;
};

}  // namespace quorva::model::log_sinks
