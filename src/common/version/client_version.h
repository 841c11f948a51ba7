#pragma once
// The client library that sent a request and its version, as named by the client-version text of
// the request ("npm-1.2.3", "python-0.6.0", "my-esolang-client-0.0.1"): parsing and display, the
// support state of the client (supported, deprecated, no longer supported) and the value format a
// client gets when its request names none.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/semver/semver.h"
#include "value/value_json.h"

namespace quorva::common::version {

// The kind of client library. Parsing never fails: an unknown name is kept (lower-cased) as
// `Unrecognized`.
class ClientType {
 public:
  enum class Kind : uint8_t {
    Python,           // "python" (also read from "python-quorva")
    NpmCli,           // "npm-cli"
    CreateQuorva,     // "create-quorva"
    Npm,              // "npm"
    Actions,          // "actions"
    Rust,             // "rust"
    StreamingImport,  // "streaming-import"
    AirbyteExport,    // "airbyte-export"
    FivetranImport,   // "fivetran-import"
    FivetranExport,   // "fivetran-export"
    Dashboard,        // "dashboard"
    Swift,            // "swift"
    Kotlin,           // "kotlin"
    Unrecognized,     // any other name, kept as text
  };

  explicit ClientType(Kind kind) : kind_(kind) {}
  static ClientType unrecognized(std::string name) {
    ClientType t(Kind::Unrecognized);
    t.name_ = std::move(name);
    return t;
  }
  // ASCII letters are lower-cased before the lookup; the empty text is an unrecognized name.
  static ClientType parse(std::string_view text);

  Kind kind() const { return kind_; }
  // The held name of an unrecognized client (empty for the others).
  const std::string& unrecognized_name() const { return name_; }
  // The text form, or the held name.
  std::string to_string() const;

  friend bool operator==(const ClientType&, const ClientType&) = default;

 private:
  Kind kind_;
  std::string name_;
};

// A client's version: a semantic version, or the version text as given when it is none.
class ClientVersionIdent {
 public:
  struct Unrecognized {
    std::string text;
    friend bool operator==(const Unrecognized&, const Unrecognized&) = default;
  };

  ClientVersionIdent(semver::Version v)
      : v_(std::move(v)) {}                                 // NOLINT(google-explicit-constructor)
  ClientVersionIdent(Unrecognized u) : v_(std::move(u)) {}  // NOLINT(google-explicit-constructor)

  bool is_semver() const { return std::holds_alternative<semver::Version>(v_); }
  // Null when unrecognized.
  const semver::Version* semver() const { return std::get_if<semver::Version>(&v_); }
  // "1.2.3-rc.1+b5" for a semantic version, else the text.
  std::string to_string() const;

  friend bool operator==(const ClientVersionIdent&, const ClientVersionIdent&) = default;

 private:
  std::variant<semver::Version, Unrecognized> v_;
};

// Whether a client may still be served; the two refusals carry the message shown to the developer.
struct ClientVersionState {
  enum class Kind : uint8_t { Unsupported, UpgradeRequired, Supported };
  Kind kind = Kind::Supported;
  std::string message;  // empty for Supported

  friend bool operator==(const ClientVersionState&, const ClientVersionState&) = default;
};

struct ClientVersion {
  ClientType client;
  ClientVersionIdent version;

  // Reads "<client name>-<version>", giving the client name as few pieces as possible: the first
  // split after which the rest reads as a strict semantic version wins; when none does, the client
  // is the first piece and the rest is an unrecognized version. A text without "-" throws
  // BadRequest "InvalidVersion".
  static ClientVersion parse(std::string_view text);
  // "unknown-unknownversion".
  static ClientVersion unknown();
  // A version taken from a URL path: the npm client for sync and function-call paths (ending in
  // "/sync" or "/udf"), otherwise the npm command line.
  static ClientVersion from_path_param(semver::Version version, std::string_view request_path);

  // "<client>-<version>".
  std::string to_string() const;

  // Judged against the built-in deprecation thresholds.
  ClientVersionState current_state() const;
  // The encoded JSON format for npm-family clients below 1.4.1 and Python clients below 0.5.0;
  // the clean JSON format for everyone else (unrecognized versions included).
  value::ValueFormat default_format() const;

  friend bool operator==(const ClientVersion&, const ClientVersion&) = default;
};

}  // namespace quorva::common::version
