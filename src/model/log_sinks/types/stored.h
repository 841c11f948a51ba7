#pragma once
// What every sink kind's settings are read from: the settings as a `_log_sinks` row stores them,
// each known setting kept as its stored value (unknown keys dropped) and the topic subscription
// already matched to topics. Each kind's conversion (types/datadog.h, ...) checks these and makes
// the typed settings; the row's configuration (model/log_sinks/types.h) holds only those.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "events/log_streaming.h"
#include "value/value.h"

namespace quorva::model::log_sinks {

using events::log_streaming::LogTopic;

// A topic subscription: absent, or a set of topics (empty and absent differ).
using TopicSet = std::set<LogTopic>;
// The names in topic order; absent stays absent.
std::optional<std::vector<std::string>> serialize_topics(const std::optional<TopicSet>& topics);
// Each name matched exactly; the first unknown one fails with "Matching variant not found".
std::optional<TopicSet> deserialize_topics(const std::optional<std::vector<std::string>>& names);

// A setting kept as stored; absent stays absent.
using StoredSetting = std::optional<value::QuorvaValue>;

struct DatadogSinkConfig {
  StoredSetting site_location, dd_api_key, dd_tags, version, service;
  std::optional<TopicSet> topics;
  friend bool operator==(const DatadogSinkConfig&, const DatadogSinkConfig&) = default;
};
struct WebhookSinkConfig {
  StoredSetting url, format, hmac_secret;
  std::optional<TopicSet> topics;
  friend bool operator==(const WebhookSinkConfig&, const WebhookSinkConfig&) = default;
};
struct AxiomSinkConfig {
  StoredSetting api_key, dataset_name, attributes, version, ingest_url;
  std::optional<TopicSet> topics;
  friend bool operator==(const AxiomSinkConfig&, const AxiomSinkConfig&) = default;
};
struct SentrySinkConfig {
  StoredSetting dsn, tags, version;
  friend bool operator==(const SentrySinkConfig&, const SentrySinkConfig&) = default;
};
struct PostHogLogsSinkConfig {
  StoredSetting api_key, host, service_name;
  std::optional<TopicSet> topics;
  friend bool operator==(const PostHogLogsSinkConfig&, const PostHogLogsSinkConfig&) = default;
};
struct PostHogErrorTrackingSinkConfig {
  StoredSetting api_key, host;
  friend bool operator==(const PostHogErrorTrackingSinkConfig&,
                         const PostHogErrorTrackingSinkConfig&) = default;
};

}  // namespace quorva::model::log_sinks
