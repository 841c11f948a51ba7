#pragma once
// The record of `_log_sinks`: one configured log destination, its lifecycle state and its
// configuration.
//
// Stored form: {"config": {...}, "status": {...}}, both required; other keys are skipped (and
// dropped when the row is rewritten).
// - "status" is tagged by "type": "pending", "restarting", "failed" (with a "reason" text),
//   "active", "deleting" (the tombstone). Other keys of the state are ignored.
// - "config" is tagged by "type": "local" (with its "path"), "datadog", "webhook", "axiom",
//   "sentry", "postHogLogs", "postHogErrorTracking"; the kind's settings sit beside the tag.
//
// The local file sink's settings are read and checked here. The settings of the other six kinds
// are carried as stored (each known setting kept verbatim, unknown keys dropped), apart from their
// topic subscription, whose names are checked ("Matching variant not found"); the sinks that use
// those settings check them when they are built.
#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "events/log_streaming.h"
#include "value/record.h"
#include "value/value.h"

namespace quorva::model::log_sinks {

using events::log_streaming::LogTopic;

// ---------------------------------------------------------------------------------------------
// Sink states

struct SinkPending {
  friend bool operator==(const SinkPending&, const SinkPending&) = default;
};
struct SinkRestarting {
  friend bool operator==(const SinkRestarting&, const SinkRestarting&) = default;
};
struct SinkFailed {
  std::string reason;
  static constexpr std::string_view kRecordName = "SinkFailed";
  static constexpr auto record_fields() {
    return std::tuple(value::field("reason", &SinkFailed::reason));
  }
  friend bool operator==(const SinkFailed&, const SinkFailed&) = default;
};
struct SinkActive {
  friend bool operator==(const SinkActive&, const SinkActive&) = default;
};
struct SinkTombstoned {
  friend bool operator==(const SinkTombstoned&, const SinkTombstoned&) = default;
};

// The typed state and its stored form are one: every state has exactly one stored form.
struct SinkState
    : std::variant<SinkPending, SinkRestarting, SinkFailed, SinkActive, SinkTombstoned> {
  using variant::variant;
  static constexpr std::string_view kEnumName = "SerializedSinkState";
  static constexpr std::string_view kTagKey = "type";
  static constexpr std::array<std::string_view, 5> kVariantNames{"pending", "restarting", "failed",
                                                                 "active", "deleting"};

  bool is_tombstoned() const { return std::holds_alternative<SinkTombstoned>(*this); }
  // {"type": "pending"}, ..., {"type": "failed", "reason": ...}.
  value::QuorvaObject to_object() const;
  friend bool operator==(const SinkState&, const SinkState&) = default;
};

// ---------------------------------------------------------------------------------------------
// Sink kinds

enum class SinkType : uint8_t {
  Local,
  Datadog,
  DatadogV2,
  Webhook,
  Axiom,
  AxiomV2,
  Sentry,
  PostHogLogs,
  PostHogErrorTracking,
};

// The member's name: "Local", "Datadog", ..., "PostHogErrorTracking".
std::string_view debug_name(SinkType t);
// "local", "datadog", ..., "postHogErrorTracking" (the V2 members: "datadogV2", "axiomV2").
std::string_view as_str(SinkType t);

// A topic subscription: absent, or a set of topics (empty and absent differ).
using TopicSet = std::set<LogTopic>;
// The names in topic order; absent stays absent.
std::optional<std::vector<std::string>> serialize_topics(const std::optional<TopicSet>& topics);
// Each name matched exactly; the first unknown one fails with "Matching variant not found".
std::optional<TopicSet> deserialize_topics(const std::optional<std::vector<std::string>>& names);

// A setting kept as stored; absent stays absent.
using StoredSetting = std::optional<value::QuorvaValue>;

struct LocalSinkConfig {
  std::string path;
  static constexpr std::string_view kRecordName = "variant SerializedSinkConfig::Local";
  static constexpr auto record_fields() {
    return std::tuple(value::field("path", &LocalSinkConfig::path));
  }
  friend bool operator==(const LocalSinkConfig&, const LocalSinkConfig&) = default;
};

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

struct SerializedSinkConfig;

struct SinkConfig
    : std::variant<LocalSinkConfig, DatadogSinkConfig, WebhookSinkConfig, AxiomSinkConfig,
                   SentrySinkConfig, PostHogLogsSinkConfig, PostHogErrorTrackingSinkConfig> {
  using variant::variant;

  SinkType sink_type() const;
  // The stored tag of the kind: "local", "datadog", ..., "postHogErrorTracking" (the kind name
  // of audit-log events).
  std::string_view kind_name() const;
  // "Local(/path)"; the other kinds show their name only, never a key, token, secret or DSN.
  std::string display() const;

  using Serialized = SerializedSinkConfig;
  // Fails with "Matching variant not found" for an unknown topic name.
  static SinkConfig from_serialized(Serialized s);
  Serialized to_serialized() const;
  value::QuorvaObject to_object() const;
  friend bool operator==(const SinkConfig&, const SinkConfig&) = default;
};

// ---------------------------------------------------------------------------------------------
// The row

struct SerializedLogSinksRow;

struct LogSinksRow {
  SinkState status;
  SinkConfig config;

  using Serialized = SerializedLogSinksRow;
  static LogSinksRow from_serialized(Serialized s);
  Serialized to_serialized() const;
  value::QuorvaObject to_object() const;
  friend bool operator==(const LogSinksRow&, const LogSinksRow&) = default;
};

// ---------------------------------------------------------------------------------------------
// Stored forms of the configuration

namespace stored {

struct Datadog {
  StoredSetting site_location, dd_api_key, dd_tags, version, service;
  std::optional<std::vector<std::string>> topics;
  static constexpr std::string_view kRecordName = "SerializedDatadogConfig";
  static constexpr auto record_fields() {
    return std::tuple(value::field("siteLocation", &Datadog::site_location).omit_if_none(),
                      value::field("ddApiKey", &Datadog::dd_api_key).omit_if_none(),
                      value::field("ddTags", &Datadog::dd_tags).omit_if_none(),
                      value::field("version", &Datadog::version).omit_if_none(),
                      value::field("service", &Datadog::service).omit_if_none(),
                      value::field("topics", &Datadog::topics).omit_if_none());
  }
};
struct Webhook {
  StoredSetting url, format, hmac_secret;
  std::optional<std::vector<std::string>> topics;
  static constexpr std::string_view kRecordName = "SerializedWebhookConfig";
  static constexpr auto record_fields() {
    return std::tuple(value::field("url", &Webhook::url).omit_if_none(),
                      value::field("format", &Webhook::format).omit_if_none(),
                      value::field("hmacSecret", &Webhook::hmac_secret).omit_if_none(),
                      value::field("topics", &Webhook::topics).omit_if_none());
  }
};
struct Axiom {
  StoredSetting api_key, dataset_name, attributes, version, ingest_url;
  std::optional<std::vector<std::string>> topics;
  static constexpr std::string_view kRecordName = "SerializedAxiomConfig";
  static constexpr auto record_fields() {
    return std::tuple(value::field("apiKey", &Axiom::api_key).omit_if_none(),
                      value::field("datasetName", &Axiom::dataset_name).omit_if_none(),
                      value::field("attributes", &Axiom::attributes).omit_if_none(),
                      value::field("version", &Axiom::version).omit_if_none(),
                      value::field("ingestUrl", &Axiom::ingest_url).omit_if_none(),
                      value::field("topics", &Axiom::topics).omit_if_none());
  }
};
struct Sentry {
  StoredSetting dsn, tags, version;
  static constexpr std::string_view kRecordName = "SerializedSentryConfig";
  static constexpr auto record_fields() {
    return std::tuple(value::field("dsn", &Sentry::dsn).omit_if_none(),
                      value::field("tags", &Sentry::tags).omit_if_none(),
                      value::field("version", &Sentry::version).omit_if_none());
  }
};
struct PostHogLogs {
  StoredSetting api_key, host, service_name;
  std::optional<std::vector<std::string>> topics;
  static constexpr std::string_view kRecordName = "SerializedPostHogLogsConfig";
  static constexpr auto record_fields() {
    return std::tuple(value::field("apiKey", &PostHogLogs::api_key).omit_if_none(),
                      value::field("host", &PostHogLogs::host).omit_if_none(),
                      value::field("serviceName", &PostHogLogs::service_name).omit_if_none(),
                      value::field("topics", &PostHogLogs::topics).omit_if_none());
  }
};
struct PostHogErrorTracking {
  StoredSetting api_key, host;
  static constexpr std::string_view kRecordName = "SerializedPostHogErrorTrackingConfig";
  static constexpr auto record_fields() {
    return std::tuple(value::field("apiKey", &PostHogErrorTracking::api_key).omit_if_none(),
                      value::field("host", &PostHogErrorTracking::host).omit_if_none());
  }
};

}  // namespace stored

struct SerializedSinkConfig
    : std::variant<LocalSinkConfig, stored::Datadog, stored::Webhook, stored::Axiom, stored::Sentry,
                   stored::PostHogLogs, stored::PostHogErrorTracking> {
  using variant::variant;
  static constexpr std::string_view kEnumName = "SerializedSinkConfig";
  static constexpr std::string_view kTagKey = "type";
  static constexpr std::array<std::string_view, 7> kVariantNames{
      "local", "datadog", "webhook", "axiom", "sentry", "postHogLogs", "postHogErrorTracking"};
};

struct SerializedLogSinksRow {
  SinkState status;
  SerializedSinkConfig config;
  static constexpr std::string_view kRecordName = "SerializedLogSinksRow";
  static constexpr auto record_fields() {
    return std::tuple(value::field("status", &SerializedLogSinksRow::status),
                      value::field("config", &SerializedLogSinksRow::config));
  }
};

}  // namespace quorva::model::log_sinks
