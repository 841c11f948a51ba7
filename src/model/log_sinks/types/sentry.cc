// g++ 12 warns falsely that a moved-from document value may be uninitialized.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "model/log_sinks/types/sentry.h"

#include <fmt/format.h>

#include "base/error/error.h"
#include "base/log/log.h"
#include "model/log_sinks/types/stored_text.h"
#include "value/serde.h"

namespace quorva::model::log_sinks {

std::string_view to_string(ExceptionFormatVersion v) {
  return v == ExceptionFormatVersion::V1 ? "1" : "2";
}

ExceptionFormatVersion exception_format_version_from_str(std::string_view text) {
  if (text == "1") return ExceptionFormatVersion::V1;
  if (text == "2") return ExceptionFormatVersion::V2;
  throw errors::Error(fmt::format("Invalid ExceptionFormatVersion: {}", text));
}

std::string dsn_stored_text(const sentry::Dsn& dsn) {
  std::string out = dsn.scheme() + "://" + dsn.public_key();
  if (dsn.secret_key()) out += ":" + *dsn.secret_key();
  out += "@" + dsn.host();
  if (dsn.port()) out += fmt::format(":{}", *dsn.port());
  out += dsn.path() + "/" + dsn.project_id();
  return out;
}

SentryConfig SentryConfig::from_stored(const SentrySinkConfig& stored) {
  ExceptionFormatVersion version = ExceptionFormatVersion::V1;
  if (std::optional<std::string> v = optional_text(stored.version, "version")) {
    version = exception_format_version_from_str(*v);
  }
  if (version == ExceptionFormatVersion::V1) {
    log::info("model::log_sinks", "Instance is on exception format version 1 (sentry)");
  }
  sentry::Dsn dsn = sentry::Dsn::parse(required_text(stored.dsn, "dsn"));
  std::optional<std::map<std::string, std::string>> tags;
  if (stored.tags && !stored.tags->is_null()) {
    const value::QuorvaObject* o = stored.tags->as_object();
    if (o == nullptr) value::serde::invalid_type("a value", "a map");
    tags.emplace();
    for (const value::Field& f : *o) {
      tags->insert_or_assign(f.first.to_string(), required_text(&f.second, f.first.as_str()));
    }
  }
  return SentryConfig{.dsn = std::move(dsn), .tags = std::move(tags), .version = version};
}

SentrySinkConfig SentryConfig::to_stored() const {
  SentrySinkConfig out;
  out.dsn = value::QuorvaValue::string(dsn_stored_text(dsn));
  if (tags) {
    value::FieldMap m;
    for (const auto& [k, v] : *tags) {
      m.insert_or_assign(value::FieldName::from_str(k), value::QuorvaValue::string(v));
    }
    out.tags = value::QuorvaValue(value::QuorvaObject::try_from(std::move(m)));
  } else {
    out.tags = value::QuorvaValue();
  }
  out.version = value::QuorvaValue::string(std::string(to_string(version)));
  return out;
}

std::string SentryConfig::display() const {
  return fmt::format("SentryConfig {{ dsn: ..., version: {} }}", to_string(version));
}

}  // namespace quorva::model::log_sinks
