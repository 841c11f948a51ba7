#include "migrations_model/migr_124/log_sinks/log_sinks.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "base/error/error.h"
#include "base/json/record.h"
#include "base/text/utf8.h"
#include "database/system_query/system_query.h"
#include "database/transaction.h"
#include "value/serde_error.h"

namespace quorva::migrations_model::migr_124::log_sinks {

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
          std::optional<std::string> secret;
          if (c.hmac_secret.has_value()) secret = std::move(c.hmac_secret->text);
          return WebhookConfig{parse_url(c.url.text), c.format, std::move(secret)};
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
          std::optional<Utf8Text> secret;
          if (c.hmac_secret.has_value()) secret = Utf8Text{*c.hmac_secret};
          return SerializedWebhookConfig{Utf8Text{c.url.href()}, c.format, std::move(secret)};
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

std::string_view sink_type_name(SinkType t) {
  static constexpr std::array<std::string_view, 7> kNames{
      "Local", "Datadog", "DatadogV2", "Webhook", "Axiom", "AxiomV2", "Sentry"};
  return kNames[static_cast<size_t>(t)];
}

SinkType sink_type_of(const SinkConfig& c) {
  static constexpr std::array<SinkType, 5> kKinds{SinkType::Local, SinkType::Datadog,
                                                  SinkType::Webhook, SinkType::Axiom,
                                                  SinkType::Sentry};
  return kKinds[c.index()];
}

std::string generate_webhook_hmac_secret(runtime::Runtime& rt) {
  std::array<uint8_t, 16> b{};
  {
    std::unique_ptr<runtime::Rng> rng = rt.rng();
    rng->fill_bytes(b);
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (uint8_t x : b) {
    out.push_back(kHex[x >> 4]);
    out.push_back(kHex[x & 0x0F]);
  }
  return out;
}

runtime::Future<std::vector<common::document::ParsedDocument<LogSinksRow>>>
LogSinksModel::get_by_provider_including_tombstoned(SinkType kind) {
  std::vector<common::document::ParsedDocument<LogSinksRow>> all = co_await get_all();
  std::vector<common::document::ParsedDocument<LogSinksRow>> out;
  for (auto& row : all) {
    if (sink_type_of(row->config) == kind) out.push_back(std::move(row));
  }
  co_return out;
}

runtime::Future<std::optional<common::document::ParsedDocument<LogSinksRow>>>
LogSinksModel::get_by_provider(SinkType kind) {
  std::vector<common::document::ParsedDocument<LogSinksRow>> rows =
      co_await get_by_provider_including_tombstoned(kind);
  std::optional<common::document::ParsedDocument<LogSinksRow>> found;
  for (auto& row : rows) {
    if (std::holds_alternative<StateTombstoned>(row->status)) continue;
    if (found.has_value()) {
      throw errors::Error(
          fmt::format("Multiple sinks found of the same type: {}", sink_type_name(kind)));
    }
    found.emplace(std::move(row));
  }
  co_return found;
}

}  // namespace quorva::migrations_model::migr_124::log_sinks

namespace quorva::value {

using migrations_model::migr_124::log_sinks::Utf8Text;
using migrations_model::migr_124::log_sinks::WebhookFormat;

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

Utf8Text Serde<Utf8Text>::deserialize(serde::Deserializer& d) {
  struct V final : serde::Visitor {
    std::string expecting() const override { return "a string"; }
    void visit_str(std::string_view v) override { out.text = std::string(v); }
    void visit_string(std::string&& v) override { out.text = std::move(v); }
    void visit_bytes(std::span<const uint8_t> v) override {
      std::string_view text(reinterpret_cast<const char*>(v.data()), v.size());
      if (!text::is_valid_utf8(text)) {
        de::fail_custom(json::invalid_value("byte array", expecting()));
      }
      out.text = std::string(text);
    }
    Utf8Text out;
  } v;
  d.deserialize_string(v);
  return std::move(v.out);
}

}  // namespace quorva::value
