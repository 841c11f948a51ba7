#pragma once
// The settings of an Axiom sink, read from their stored form: the API token (never shown), the
// dataset, extra attributes sent with every event, the event format version, an optional ingest
// base URL and the optional topic subscription.
#include <optional>
#include <string>
#include <vector>

#include "events/log_streaming.h"
#include "model/log_sinks/types/stored.h"

namespace quorva::model::log_sinks {

struct AxiomAttribute {
  std::string key;
  std::string value;
  friend bool operator==(const AxiomAttribute&, const AxiomAttribute&) = default;
};

struct AxiomConfig {
  std::string api_key;
  std::string dataset_name;
  std::vector<AxiomAttribute> attributes;
  events::log_streaming::LogEventFormatVersion version =
      events::log_streaming::LogEventFormatVersion::V1;
  std::optional<std::string> ingest_url = std::nullopt;
  std::optional<TopicSet> topics = std::nullopt;

  // "missing field `{}`" for an absent apiKey, datasetName or attributes (or an attribute's key or
  // value), the version's "Invalid LogEventFormatVersion: {}"; a missing or null version is
  // version 1, which is logged ("Instance is on log event format version 1 (axiom)").
  static AxiomConfig from_stored(const AxiomSinkConfig& stored);
  AxiomSinkConfig to_stored() const;
  // "AxiomConfig { version:V1 ... }": nothing else is shown.
  std::string display() const;
  friend bool operator==(const AxiomConfig&, const AxiomConfig&) = default;
};

}  // namespace quorva::model::log_sinks
