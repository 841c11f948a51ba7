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
// A configuration holds each kind's checked settings: reading a row runs the kind's own
// conversion (types/datadog.h, ...), so a row whose settings do not make a sink of its kind is
// refused as a whole with that conversion's error, and writing one writes what the kind's
// settings give (a missing version written as "1", a URL in its serialized form).
#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "events/log_streaming.h"
#include "model/log_sinks/types/axiom.h"
#include "model/log_sinks/types/datadog.h"
#include "model/log_sinks/types/posthog.h"
#include "model/log_sinks/types/sentry.h"
#include "model/log_sinks/types/stored.h"
#include "model/log_sinks/types/webhook.h"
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
  Webhook,
  Axiom,
  Sentry,
  PostHogLogs,
  PostHogErrorTracking,
};

// The member's name: "Local", "Datadog", ..., "PostHogErrorTracking".
std::string_view debug_name(SinkType t);
// "local", "datadog", ..., "postHogErrorTracking" (the stored tags).
std::string_view as_str(SinkType t);

struct LocalSinkConfig {
  std::string path;
  static constexpr std::string_view kRecordName = "variant SerializedSinkConfig::Local";
  static constexpr auto record_fields() {
    return std::tuple(value::field("path", &LocalSinkConfig::path));
  }
  friend bool operator==(const LocalSinkConfig&, const LocalSinkConfig&) = default;
};

struct SerializedSinkConfig;

struct SinkConfig : std::variant<LocalSinkConfig, DatadogConfig, WebhookConfig, AxiomConfig,
                                 SentryConfig, PostHogLogsConfig, PostHogErrorTrackingConfig> {
  using variant::variant;

  SinkType sink_type() const;
  // The stored tag of the kind: "local", "datadog", ..., "postHogErrorTracking" (the kind name
  // of audit-log events).
  std::string_view kind_name() const;
  // "Local(/path)"; the others their kind's display inside their name ("Datadog(DatadogConfig {
  // version: V2, ... })"), which never shows a key, token, secret or DSN.
  std::string display() const;

  using Serialized = SerializedSinkConfig;
  // The kind's own conversion, failing with its error ("Matching variant not found" for an
  // unknown topic name, "missing field `siteLocation`", ...).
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
