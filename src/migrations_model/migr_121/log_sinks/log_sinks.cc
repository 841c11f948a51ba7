#include "migrations_model/migr_121/log_sinks/log_sinks.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "base/error/error.h"
#include "base/json/record.h"
#include "database/system_query/system_query.h"
#include "database/transaction.h"
#include "value/serde_error.h"

namespace quorva::migrations_model::migr_121::log_sinks {

namespace {

constexpr std::array<std::string_view, 6> kSites{"US1", "US3", "US5", "EU", "US1_FED", "AP1"};

LogEventFormatVersion log_event_version(const std::optional<std::string>& v) {
  if (!v.has_value()) return LogEventFormatVersion::V1;
  return events::log_streaming::log_event_format_version_from_str(*v);
}

std::string log_event_version_text(LogEventFormatVersion v) {
  return v == LogEventFormatVersion::V1 ? "1" : "2";
}

ExceptionFormatVersion exception_version(const std::optional<std::string>& v) {
  if (!v.has_value() || *v == "1") return ExceptionFormatVersion::V1;
  if (*v == "2") return ExceptionFormatVersion::V2;
  throw errors::Error(fmt::format("Invalid ExceptionFormatVersion: {}", *v));
}

url::Url parse_url(const std::string& text) {
  std::optional<url::Url> u = url::Url::parse(text);
  if (!u.has_value()) throw errors::Error("relative URL without a base");
  return std::move(*u);
}

}  // namespace

DatadogSiteLocation datadog_site_location_from_str(std::string_view text) {
  for (size_t i = 0; i < kSites.size(); ++i) {
    if (kSites[i] == text) return static_cast<DatadogSiteLocation>(i);
  }
  throw errors::Error("Datadog site location is not a valid site location string");
}

std::string_view datadog_site_location_name(DatadogSiteLocation site) {
  return kSites[static_cast<size_t>(site)];
}

bool same_state(const SinkState& a, const SinkState& b) {
  if (a.index() != b.index()) return false;
  if (const auto* f = std::get_if<StateFailed>(&a)) return *f == std::get<StateFailed>(b);
  return true;
}

std::string dsn_full_text(const sentry::Dsn& dsn) {
  std::string out = dsn.scheme() + "://" + dsn.public_key();
  if (dsn.secret_key().has_value()) out += ":" + *dsn.secret_key();
  out += "@" + dsn.host();
  if (dsn.port().has_value()) out += fmt::format(":{}", *dsn.port());
  out += dsn.path() + "/" + dsn.project_id();
  return out;
}

bool operator==(const SentryConfig& a, const SentryConfig& b) {
  return dsn_full_text(a.dsn) == dsn_full_text(b.dsn) && a.tags == b.tags && a.version == b.version;
}

SinkConfig sink_config_from_serialized(SerializedSinkConfig s) {
  return std::visit(
      [](auto&& c) -> SinkConfig {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, ConfigLocal>) {
          return LocalConfig{std::move(c.path)};
        } else if constexpr (std::is_same_v<C, SerializedDatadogConfig>) {
          DatadogSiteLocation site = datadog_site_location_from_str(c.site_location);
          LogEventFormatVersion version = log_event_version(c.version);
          return DatadogConfig{site, std::move(c.dd_api_key), std::move(c.dd_tags), version,
                               std::move(c.service)};
        } else if constexpr (std::is_same_v<C, SerializedWebhookConfig>) {
          return WebhookConfig{parse_url(c.url), c.format};
        } else if constexpr (std::is_same_v<C, SerializedAxiomConfig>) {
          LogEventFormatVersion version = log_event_version(c.version);
          std::vector<AxiomAttribute> attributes;
          for (auto& a : c.attributes) {
            attributes.push_back(AxiomAttribute{std::move(a.key), std::move(a.value)});
          }
          return AxiomConfig{std::move(c.api_key), std::move(c.dataset_name),
                             std::move(attributes), version};
        } else {
          sentry::Dsn dsn = sentry::Dsn::parse(c.dsn);
          ExceptionFormatVersion version = exception_version(c.version);
          return SentryConfig{std::move(dsn), std::move(c.tags), version};
        }
      },
      static_cast<std::variant<ConfigLocal, SerializedDatadogConfig, SerializedWebhookConfig,
                               SerializedAxiomConfig, SerializedSentryConfig>&&>(s));
}

SerializedSinkConfig sink_config_to_serialized(const SinkConfig& config) {
  return std::visit(
      [](const auto& c) -> SerializedSinkConfig {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, LocalConfig>) {
          return ConfigLocal{c.path};
        } else if constexpr (std::is_same_v<C, DatadogConfig>) {
          return SerializedDatadogConfig{std::string(datadog_site_location_name(c.site_location)),
                                         c.dd_api_key, c.dd_tags,
                                         log_event_version_text(c.version), c.service};
        } else if constexpr (std::is_same_v<C, WebhookConfig>) {
          return SerializedWebhookConfig{c.url.href(), c.format};
        } else if constexpr (std::is_same_v<C, AxiomConfig>) {
          std::vector<SerializedAxiomAttribute> attributes;
          for (const auto& a : c.attributes) {
            attributes.push_back(SerializedAxiomAttribute{a.key, a.value});
          }
          return SerializedAxiomConfig{c.api_key, c.dataset_name, std::move(attributes),
                                       log_event_version_text(c.version)};
        } else {
          return SerializedSentryConfig{dsn_full_text(c.dsn), c.tags,
                                        c.version == ExceptionFormatVersion::V1 ? "1" : "2"};
        }
      },
      config);
}

LogSinksRow LogSinksRow::from_serialized(SerializedLogSinksRow s) {
  SinkConfig config = sink_config_from_serialized(std::move(s.config));
  return LogSinksRow{std::move(s.status), std::move(config)};
}

SerializedLogSinksRow LogSinksRow::to_serialized() const {
  return SerializedLogSinksRow{status, sink_config_to_serialized(config)};
}

value::TableName LogSinksTable::table_name() {
  static const value::TableName name = value::TableName::from_str("_log_sinks");
  return name;
}

runtime::Future<std::vector<common::document::ParsedDocument<LogSinksRow>>>
LogSinksModel::get_all() {
  auto rows = co_await database::query_system(tx_, value::TableNamespace::global(),
                                              database::SystemIndex<LogSinksTable>::by_id())
                  .all();
  std::vector<common::document::ParsedDocument<LogSinksRow>> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(*r);
  co_return out;
}

}  // namespace quorva::migrations_model::migr_121::log_sinks

namespace quorva::value {

using migrations_model::migr_121::log_sinks::WebhookFormat;

void Serde<WebhookFormat>::serialize(WebhookFormat v, serde::Serializer& s) {
  s.serialize_str(v == WebhookFormat::Json ? "json" : "jsonl");
}

WebhookFormat Serde<WebhookFormat>::deserialize(serde::Deserializer& d) {
  struct V final : serde::Visitor {
    std::string expecting() const override { return "string or map"; }
    void visit_str(std::string_view v) override {
      if (v == "json") {
        out = WebhookFormat::Json;
      } else if (v == "jsonl") {
        out = WebhookFormat::Jsonl;
      } else {
        de::fail_custom(json::unknown_variant(v, json::expected_names({"json", "jsonl"})));
      }
    }
    WebhookFormat out = WebhookFormat::Json;
  } v;
  d.deserialize_any(v);
  return v.out;
}

}  // namespace quorva::value
