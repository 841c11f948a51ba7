#pragma once
// The settings of a Sentry sink, read from their stored form: the project's DSN (a secret: never
// shown), the tags added to every event and the layout of the exception inside each event.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/sentry/dsn.h"
#include "model/log_sinks/types/stored.h"

namespace quorva::model::log_sinks {

// "1": the exception's type carries the message and its value the frames as text; "2": the type
// is "Error", the value the message, and the frames a structured stack trace.
enum class ExceptionFormatVersion : uint8_t { V1, V2 };
std::string_view to_string(ExceptionFormatVersion v);
// Exactly "1" or "2"; otherwise "Invalid ExceptionFormatVersion: {}".
ExceptionFormatVersion exception_format_version_from_str(std::string_view text);

// The DSN's stored text, rebuilt from its parts: unlike `Dsn::to_string`, it keeps the secret key.
std::string dsn_stored_text(const sentry::Dsn& dsn);

struct SentryConfig {
  sentry::Dsn dsn;
  std::optional<std::map<std::string, std::string>> tags = std::nullopt;
  ExceptionFormatVersion version = ExceptionFormatVersion::V2;

  // The version is read first ("Invalid ExceptionFormatVersion: {}"; missing or null is version
  // 1, which is logged "Instance is on exception format version 1 (sentry)"), then the DSN
  // ("missing field `dsn`", the DSN parser's "Invalid DSN: ..."), then the tags (an object of
  // texts, or null).
  static SentryConfig from_stored(const SentrySinkConfig& stored);
  // The version is always written; absent tags are written as null.
  SentrySinkConfig to_stored() const;
  // "SentryConfig { dsn: ..., version: 2 }": neither the DSN nor a tag is shown.
  std::string display() const;
  // The DSN compares by its stored text.
  friend bool operator==(const SentryConfig& a, const SentryConfig& b) {
    return dsn_stored_text(a.dsn) == dsn_stored_text(b.dsn) && a.tags == b.tags &&
           a.version == b.version;
  }
};

}  // namespace quorva::model::log_sinks
