#include "model/log_sinks/types.h"

#include <fmt/format.h>

#include "base/error/error.h"

namespace quorva::model::log_sinks {

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

value::QuorvaObject SinkState::to_object() const { return value::to_object(*this); }

std::string_view debug_name(SinkType t) {
  switch (t) {
    case SinkType::Local:
      return "Local";
    case SinkType::Datadog:
      return "Datadog";
    case SinkType::DatadogV2:
      return "DatadogV2";
    case SinkType::Webhook:
      return "Webhook";
    case SinkType::Axiom:
      return "Axiom";
    case SinkType::AxiomV2:
      return "AxiomV2";
    case SinkType::Sentry:
      return "Sentry";
    case SinkType::PostHogLogs:
      return "PostHogLogs";
    case SinkType::PostHogErrorTracking:
      return "PostHogErrorTracking";
  }
  return "Local";
}

std::string_view as_str(SinkType t) {
  switch (t) {
    case SinkType::Local:
      return "local";
    case SinkType::Datadog:
      return "datadog";
    case SinkType::DatadogV2:
      return "datadogV2";
    case SinkType::Webhook:
      return "webhook";
    case SinkType::Axiom:
      return "axiom";
    case SinkType::AxiomV2:
      return "axiomV2";
    case SinkType::Sentry:
      return "sentry";
    case SinkType::PostHogLogs:
      return "postHogLogs";
    case SinkType::PostHogErrorTracking:
      return "postHogErrorTracking";
  }
  return "local";
}

std::optional<std::vector<std::string>> serialize_topics(const std::optional<TopicSet>& topics) {
  if (!topics) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(topics->size());
  // The set is ordered by the enumeration, which is the order a subscription is written in.
  for (LogTopic t : *topics) names.emplace_back(events::log_streaming::to_string(t));
  return names;
}

std::optional<TopicSet> deserialize_topics(const std::optional<std::vector<std::string>>& names) {
  if (!names) return std::nullopt;
  TopicSet out;
  for (const std::string& name : *names) {
    bool found = false;
    for (size_t i = 0; i < events::log_streaming::kLogTopicCount; ++i) {
      const auto topic = static_cast<LogTopic>(i);
      if (events::log_streaming::to_string(topic) == name) {
        out.insert(topic);
        found = true;
        break;
      }
    }
    if (!found) throw errors::Error("Matching variant not found");
  }
  return out;
}

SinkType SinkConfig::sink_type() const {
  static constexpr std::array<SinkType, 7> kTypes{SinkType::Local,
                                                  SinkType::Datadog,
                                                  SinkType::Webhook,
                                                  SinkType::Axiom,
                                                  SinkType::Sentry,
                                                  SinkType::PostHogLogs,
                                                  SinkType::PostHogErrorTracking};
  return kTypes[index()];
}

std::string_view SinkConfig::kind_name() const {
  return SerializedSinkConfig::kVariantNames[index()];
}

std::string SinkConfig::display() const {
  if (const auto* local = std::get_if<LocalSinkConfig>(this)) {
    return fmt::format("Local({})", local->path);
  }
  return fmt::format("{}(..)", debug_name(sink_type()));
}

SinkConfig SinkConfig::from_serialized(Serialized s) {
  return std::visit(
      Overload{
          [](LocalSinkConfig c) -> SinkConfig { return c; },
          [](stored::Datadog c) -> SinkConfig {
            return DatadogSinkConfig{std::move(c.site_location), std::move(c.dd_api_key),
                                     std::move(c.dd_tags),       std::move(c.version),
                                     std::move(c.service),       deserialize_topics(c.topics)};
          },
          [](stored::Webhook c) -> SinkConfig {
            return WebhookSinkConfig{std::move(c.url), std::move(c.format),
                                     std::move(c.hmac_secret), deserialize_topics(c.topics)};
          },
          [](stored::Axiom c) -> SinkConfig {
            return AxiomSinkConfig{std::move(c.api_key),    std::move(c.dataset_name),
                                   std::move(c.attributes), std::move(c.version),
                                   std::move(c.ingest_url), deserialize_topics(c.topics)};
          },
          [](stored::Sentry c) -> SinkConfig {
            return SentrySinkConfig{std::move(c.dsn), std::move(c.tags), std::move(c.version)};
          },
          [](stored::PostHogLogs c) -> SinkConfig {
            return PostHogLogsSinkConfig{std::move(c.api_key), std::move(c.host),
                                         std::move(c.service_name), deserialize_topics(c.topics)};
          },
          [](stored::PostHogErrorTracking c) -> SinkConfig {
            return PostHogErrorTrackingSinkConfig{std::move(c.api_key), std::move(c.host)};
          },
      },
      static_cast<SerializedSinkConfig::variant&&>(s));
}

SinkConfig::Serialized SinkConfig::to_serialized() const {
  return std::visit(
      Overload{
          [](const LocalSinkConfig& c) -> Serialized { return c; },
          [](const DatadogSinkConfig& c) -> Serialized {
            return stored::Datadog{c.site_location, c.dd_api_key, c.dd_tags,
                                   c.version,       c.service,    serialize_topics(c.topics)};
          },
          [](const WebhookSinkConfig& c) -> Serialized {
            return stored::Webhook{c.url, c.format, c.hmac_secret, serialize_topics(c.topics)};
          },
          [](const AxiomSinkConfig& c) -> Serialized {
            return stored::Axiom{c.api_key, c.dataset_name, c.attributes,
                                 c.version, c.ingest_url,   serialize_topics(c.topics)};
          },
          [](const SentrySinkConfig& c) -> Serialized {
            return stored::Sentry{c.dsn, c.tags, c.version};
          },
          [](const PostHogLogsSinkConfig& c) -> Serialized {
            return stored::PostHogLogs{c.api_key, c.host, c.service_name,
                                       serialize_topics(c.topics)};
          },
          [](const PostHogErrorTrackingSinkConfig& c) -> Serialized {
            return stored::PostHogErrorTracking{c.api_key, c.host};
          },
      },
      static_cast<const SinkConfig::variant&>(*this));
}

value::QuorvaObject SinkConfig::to_object() const { return value::to_object(to_serialized()); }

LogSinksRow LogSinksRow::from_serialized(Serialized s) {
  return LogSinksRow{std::move(s.status), SinkConfig::from_serialized(std::move(s.config))};
}

LogSinksRow::Serialized LogSinksRow::to_serialized() const {
  return Serialized{status, config.to_serialized()};
}

value::QuorvaObject LogSinksRow::to_object() const { return value::to_object(to_serialized()); }

}  // namespace quorva::model::log_sinks
