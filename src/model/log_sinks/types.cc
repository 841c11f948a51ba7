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
    case SinkType::Webhook:
      return "Webhook";
    case SinkType::Axiom:
      return "Axiom";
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
    case SinkType::Webhook:
      return "webhook";
    case SinkType::Axiom:
      return "axiom";
    case SinkType::Sentry:
      return "sentry";
    case SinkType::PostHogLogs:
      return "postHogLogs";
    case SinkType::PostHogErrorTracking:
      return "postHogErrorTracking";
  }
  return "local";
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
  return std::visit(Overload{
                        [](const LocalSinkConfig& c) { return fmt::format("Local({})", c.path); },
                        [this](const auto& c) {
                          return fmt::format("{}({})", debug_name(sink_type()), c.display());
                        },
                    },
                    static_cast<const SinkConfig::variant&>(*this));
}

SinkConfig SinkConfig::from_serialized(Serialized s) {
  return std::visit(
      Overload{
          [](LocalSinkConfig c) -> SinkConfig { return c; },
          [](stored::Datadog c) -> SinkConfig {
            return DatadogConfig::from_stored(DatadogSinkConfig{
                std::move(c.site_location), std::move(c.dd_api_key), std::move(c.dd_tags),
                std::move(c.version), std::move(c.service), deserialize_topics(c.topics)});
          },
          [](stored::Webhook c) -> SinkConfig {
            return WebhookConfig::from_stored(
                WebhookSinkConfig{std::move(c.url), std::move(c.format), std::move(c.hmac_secret),
                                  deserialize_topics(c.topics)});
          },
          [](stored::Axiom c) -> SinkConfig {
            return AxiomConfig::from_stored(AxiomSinkConfig{
                std::move(c.api_key), std::move(c.dataset_name), std::move(c.attributes),
                std::move(c.version), std::move(c.ingest_url), deserialize_topics(c.topics)});
          },
          [](stored::Sentry c) -> SinkConfig {
            return SentryConfig::from_stored(
                SentrySinkConfig{std::move(c.dsn), std::move(c.tags), std::move(c.version)});
          },
          [](stored::PostHogLogs c) -> SinkConfig {
            return PostHogLogsConfig::from_stored(
                PostHogLogsSinkConfig{std::move(c.api_key), std::move(c.host),
                                      std::move(c.service_name), deserialize_topics(c.topics)});
          },
          [](stored::PostHogErrorTracking c) -> SinkConfig {
            return PostHogErrorTrackingConfig::from_stored(
                PostHogErrorTrackingSinkConfig{std::move(c.api_key), std::move(c.host)});
          },
      },
      static_cast<SerializedSinkConfig::variant&&>(s));
}

SinkConfig::Serialized SinkConfig::to_serialized() const {
  return std::visit(
      Overload{
          [](const LocalSinkConfig& c) -> Serialized { return c; },
          [](const DatadogConfig& config) -> Serialized {
            DatadogSinkConfig c = config.to_stored();
            return stored::Datadog{c.site_location, c.dd_api_key, c.dd_tags,
                                   c.version,       c.service,    serialize_topics(c.topics)};
          },
          [](const WebhookConfig& config) -> Serialized {
            WebhookSinkConfig c = config.to_stored();
            return stored::Webhook{c.url, c.format, c.hmac_secret, serialize_topics(c.topics)};
          },
          [](const AxiomConfig& config) -> Serialized {
            AxiomSinkConfig c = config.to_stored();
            return stored::Axiom{c.api_key, c.dataset_name, c.attributes,
                                 c.version, c.ingest_url,   serialize_topics(c.topics)};
          },
          [](const SentryConfig& config) -> Serialized {
            SentrySinkConfig c = config.to_stored();
            return stored::Sentry{c.dsn, c.tags, c.version};
          },
          [](const PostHogLogsConfig& config) -> Serialized {
            PostHogLogsSinkConfig c = config.to_stored();
            return stored::PostHogLogs{c.api_key, c.host, c.service_name,
                                       serialize_topics(c.topics)};
          },
          [](const PostHogErrorTrackingConfig& config) -> Serialized {
            PostHogErrorTrackingSinkConfig c = config.to_stored();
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
