#pragma once
// `_log_sinks` as migration 124 found it. Kept as it stood then, apart from the live log sink
// model and from the earlier layout of migration 121, which have their own records.
//
// Row: {"status": tagged by "type" ("pending", "failed" with "reason", "active", "deleting"),
// "config": tagged by "type" with the kind's keys beside it ("local" with "path", "datadog",
// "webhook", "axiom", "sentry")}. A webhook "format" defaults to "json"; the three "version" keys
// default to "1". Unknown keys are ignored everywhere and dropped by the writer, which writes
// every declared key (an absent optional one as Null).
//
// API keys, the Axiom token and the Sentry DSN are credentials: held as given and written back
// unchanged (the DSN with its secret key), never put into a message; so is a webhook's secret.
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/sentry/dsn.h"
#include "base/url/url.h"
#include "common/document/parsed_document.h"
#include "database/system_query/system_table.h"
#include "events/log_streaming.h"
#include "common/runtime/runtime.h"
#include "value/record.h"
#include "value/table_name.h"
#include "value/value.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::migrations_model::migr_124::log_sinks {

using events::log_streaming::LogEventFormatVersion;

enum class WebhookFormat { Json, Jsonl };

// ---- Stored forms.

struct StatePending {};
struct StateFailed {
  std::string reason;
  static constexpr std::string_view kRecordName = "variant SerializedSinkState::Failed";
  static constexpr auto record_fields() {
    return std::tuple(value::field("reason", &StateFailed::reason));
  }
  friend bool operator==(const StateFailed&, const StateFailed&) = default;
};
struct StateActive {};
struct StateTombstoned {};

struct SerializedSinkState : std::variant<StatePending, StateFailed, StateActive, StateTombstoned> {
  using variant::variant;
  static constexpr std::string_view kEnumName = "SerializedSinkState";
  static constexpr std::string_view kTagKey = "type";
  static constexpr std::array<std::string_view, 4> kVariantNames{"pending", "failed", "active",
                                                                 "deleting"};
};

struct ConfigLocal {
  std::string path;
  static constexpr std::string_view kRecordName = "variant SerializedSinkConfig::Local";
  static constexpr auto record_fields() {
    return std::tuple(value::field("path", &ConfigLocal::path));
  }
};

struct SerializedDatadogConfig {
  std::string site_location;
  std::string dd_api_key;
  std::vector<std::string> dd_tags;
  std::optional<std::string> version;
  std::optional<std::string> service;
  static constexpr std::string_view kRecordName = "SerializedDatadogConfig";
  static constexpr auto record_fields() {
    using S = SerializedDatadogConfig;
    return std::tuple(value::field("siteLocation", &S::site_location),
                      value::field("ddApiKey", &S::dd_api_key), value::field("ddTags", &S::dd_tags),
                      value::field("version", &S::version), value::field("service", &S::service));
  }
};

// A text that may be stored as a String or as Bytes holding UTF-8 ("invalid value: byte array,
// expected a string" for other Bytes).
struct Utf8Text {
  std::string text;
};

struct SerializedWebhookConfig {
  Utf8Text url;
  WebhookFormat format = WebhookFormat::Json;
  std::optional<Utf8Text> hmac_secret;
  static constexpr std::string_view kRecordName = "SerializedWebhookConfig";
  static constexpr auto record_fields() {
    using S = SerializedWebhookConfig;
    return std::tuple(value::field("url", &S::url), value::field("format", &S::format),
                      value::field("hmacSecret", &S::hmac_secret));
  }
};

struct SerializedAxiomAttribute {
  std::string key;
  std::string value;
  static constexpr std::string_view kRecordName = "SerializedAxiomAttribute";
  static constexpr auto record_fields() {
    using S = SerializedAxiomAttribute;
    return std::tuple(value::field("key", &S::key), value::field("value", &S::value));
  }
};

struct SerializedAxiomConfig {
  std::string api_key;
  std::string dataset_name;
  std::vector<SerializedAxiomAttribute> attributes;
  std::optional<std::string> version;
  static constexpr std::string_view kRecordName = "SerializedAxiomConfig";
  static constexpr auto record_fields() {
    using S = SerializedAxiomConfig;
    return std::tuple(value::field("apiKey", &S::api_key),
                      value::field("datasetName", &S::dataset_name),
                      value::field("attributes", &S::attributes),
                      value::field("version", &S::version));
  }
};

struct SerializedSentryConfig {
  std::string dsn;
  std::optional<std::map<value::FieldName, std::string>> tags;
  std::optional<std::string> version;
  static constexpr std::string_view kRecordName = "SerializedSentryConfig";
  static constexpr auto record_fields() {
    using S = SerializedSentryConfig;
    return std::tuple(value::field("dsn", &S::dsn), value::field("tags", &S::tags),
                      value::field("version", &S::version));
  }
};

struct SerializedSinkConfig
    : std::variant<ConfigLocal, SerializedDatadogConfig, SerializedWebhookConfig,
                   SerializedAxiomConfig, SerializedSentryConfig> {
  using variant::variant;
  static constexpr std::string_view kEnumName = "SerializedSinkConfig";
  static constexpr std::string_view kTagKey = "type";
  static constexpr std::array<std::string_view, 5> kVariantNames{"local", "datadog", "webhook",
                                                                 "axiom", "sentry"};
};

struct SerializedLogSinksRow {
  SerializedSinkState status;
  SerializedSinkConfig config;
  static constexpr std::string_view kRecordName = "SerializedLogSinksRow";
  static constexpr auto record_fields() {
    using S = SerializedLogSinksRow;
    return std::tuple(value::field("status", &S::status), value::field("config", &S::config));
  }
};

// ---- Typed records.

enum class DatadogSiteLocation { US1, US3, US5, EU, US1_FED, AP1 };
// "Datadog site location is not a valid site location string" for any other text.
DatadogSiteLocation datadog_site_location_from_str(std::string_view text);
std::string_view datadog_site_location_name(DatadogSiteLocation site);

enum class ExceptionFormatVersion { V1, V2 };

// The typed status is the stored one: the mapping is one to one.
using SinkState = SerializedSinkState;
bool same_state(const SinkState& a, const SinkState& b);

struct LocalConfig {
  std::string path;
  friend bool operator==(const LocalConfig&, const LocalConfig&) = default;
};

struct DatadogConfig {
  DatadogSiteLocation site_location = DatadogSiteLocation::US1;
  std::string dd_api_key;
  std::vector<std::string> dd_tags;
  LogEventFormatVersion version = LogEventFormatVersion::V1;
  std::optional<std::string> service;
  friend bool operator==(const DatadogConfig&, const DatadogConfig&) = default;
};

struct WebhookConfig {
  url::Url url;
  WebhookFormat format = WebhookFormat::Json;
  std::optional<std::string> hmac_secret;
  friend bool operator==(const WebhookConfig& a, const WebhookConfig& b) {
    return a.url.href() == b.url.href() && a.format == b.format && a.hmac_secret == b.hmac_secret;
  }
};

struct AxiomAttribute {
  std::string key;
  std::string value;
  friend bool operator==(const AxiomAttribute&, const AxiomAttribute&) = default;
};

struct AxiomConfig {
  std::string api_key;
  std::string dataset_name;
  std::vector<AxiomAttribute> attributes;
  LogEventFormatVersion version = LogEventFormatVersion::V1;
  friend bool operator==(const AxiomConfig&, const AxiomConfig&) = default;
};

struct SentryConfig {
  sentry::Dsn dsn;
  std::optional<std::map<value::FieldName, std::string>> tags;
  ExceptionFormatVersion version = ExceptionFormatVersion::V1;
  friend bool operator==(const SentryConfig& a, const SentryConfig& b);
};

// The DSN's whole text, secret key included (the parser's own text form leaves it out).
std::string dsn_full_text(const sentry::Dsn& dsn);

using SinkConfig = std::variant<LocalConfig, DatadogConfig, WebhookConfig, AxiomConfig, SentryConfig>;

SinkConfig sink_config_from_serialized(SerializedSinkConfig s);
SerializedSinkConfig sink_config_to_serialized(const SinkConfig& c);

struct LogSinksRow {
  SinkState status;
  SinkConfig config;

  using Serialized = SerializedLogSinksRow;
  static LogSinksRow from_serialized(SerializedLogSinksRow s);
  SerializedLogSinksRow to_serialized() const;
  value::QuorvaObject to_object() const { return value::to_object(to_serialized()); }
  friend bool operator==(const LogSinksRow& a, const LogSinksRow& b) {
    return same_state(a.status, b.status) && a.config == b.config;
  }
};

// The kinds of log sink; no configuration of this layout is of kind DatadogV2 or AxiomV2.
enum class SinkType { Local, Datadog, DatadogV2, Webhook, Axiom, AxiomV2, Sentry };
std::string_view sink_type_name(SinkType t);
SinkType sink_type_of(const SinkConfig& c);

// 16 random bytes from the runtime's generator marked as a version-4 UUID, written as 32
// lower-case hexadecimal digits.
std::string generate_webhook_hmac_secret(runtime::Runtime& rt);

struct LogSinksTable {
  using Metadata = LogSinksRow;
  static value::TableName table_name();
  static std::vector<database::SystemIndex<LogSinksTable>> indexes() { return {}; }
};

class LogSinksModel {
 public:
  explicit LogSinksModel(database::Transaction& tx) : tx_(tx) {}
  // Every row of `_log_sinks` (global namespace) in id order; the first row that does not read
  // fails the listing.
  runtime::Future<std::vector<common::document::ParsedDocument<LogSinksRow>>> get_all();
  // The rows of that kind, in id order.
  runtime::Future<std::vector<common::document::ParsedDocument<LogSinksRow>>>
  get_by_provider_including_tombstoned(SinkType kind);
  // The one row of that kind not marked for deletion; two or more fail with "Multiple sinks
  // found of the same type: {}".
  runtime::Future<std::optional<common::document::ParsedDocument<LogSinksRow>>> get_by_provider(
      SinkType kind);

 private:
  database::Transaction& tx_;
};

}  // namespace quorva::migrations_model::migr_124::log_sinks

namespace quorva::value {
template <>
struct Serde<migrations_model::migr_124::log_sinks::WebhookFormat> {
  static void serialize(migrations_model::migr_124::log_sinks::WebhookFormat v,
                        serde::Serializer& s);
  static migrations_model::migr_124::log_sinks::WebhookFormat deserialize(serde::Deserializer& d);
};
template <>
struct Serde<migrations_model::migr_124::log_sinks::Utf8Text> {
  static void serialize(const migrations_model::migr_124::log_sinks::Utf8Text& v,
                        serde::Serializer& s) {
    s.serialize_str(v.text);
  }
  static migrations_model::migr_124::log_sinks::Utf8Text deserialize(serde::Deserializer& d);
};
}  // namespace quorva::value
