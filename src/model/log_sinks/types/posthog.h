#pragma once
// The settings of the two PostHog sinks, read from their stored form: the project API key (never
// shown), the optional host (PostHog's own when absent), and for the logs sink the service name
// and the optional topic subscription.
#include <optional>
#include <string>
#include <string_view>

#include "model/log_sinks/types/stored.h"

namespace quorva::model::log_sinks {

// PostHog's public ingest host, the base of both sinks' requests when none is set.
inline constexpr std::string_view kPostHogDefaultHost = "https://us.i.posthog.com";

struct PostHogLogsConfig {
  std::string api_key;
  std::optional<std::string> host = std::nullopt;
  std::optional<std::string> service_name = std::nullopt;
  std::optional<TopicSet> topics = std::nullopt;

  // "missing field `apiKey`", "invalid type: ..., expected a string"; host and service name are
  // not checked here (a host that makes no URL fails the sink's start).
  static PostHogLogsConfig from_stored(const PostHogLogsSinkConfig& stored);
  // An absent host or service name is written as null, an absent subscription not at all.
  PostHogLogsSinkConfig to_stored() const;
  // "PostHogLogsConfig { host: \"...\" }" with the effective host: nothing else is shown.
  std::string display() const;
  friend bool operator==(const PostHogLogsConfig&, const PostHogLogsConfig&) = default;
};

struct PostHogErrorTrackingConfig {
  std::string api_key;
  std::optional<std::string> host = std::nullopt;

  static PostHogErrorTrackingConfig from_stored(const PostHogErrorTrackingSinkConfig& stored);
  // An absent host is written as null.
  PostHogErrorTrackingSinkConfig to_stored() const;
  // "PostHogErrorTrackingConfig { host: \"...\" }" with the effective host.
  std::string display() const;
  friend bool operator==(const PostHogErrorTrackingConfig&,
                         const PostHogErrorTrackingConfig&) = default;
};

}  // namespace quorva::model::log_sinks
