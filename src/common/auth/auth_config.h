#pragma once
// The auth configuration of a deployment: the providers it accepts user tokens from, in the order
// the developer listed them. `SerializedAuthConfig` is read from the JSON text that evaluating the
// auth configuration module yields: {"providers": [<provider>, ...]} (other keys ignored).
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "common/auth/auth_info.h"

namespace quorva::common::auth {

struct SerializedAuthConfig {
  std::vector<SerializedAuthInfo> providers;

  // One whole JSON text (only blanks may follow the object). Throws the JSON reader's errors:
  // "missing field `providers`", "duplicate field `providers`", type errors, and the provider
  // reading error of `SerializedAuthInfo`.
  static SerializedAuthConfig from_json_text(std::string_view text);
  static SerializedAuthConfig read(json::Reader& r);
  void write(json::Writer& w) const;
  std::string to_json_string() const;

  friend bool operator==(const SerializedAuthConfig&, const SerializedAuthConfig&) = default;
};

struct AuthConfig {
  std::vector<AuthInfo> providers;

  // Converts the providers in order; the first failure is thrown.
  static AuthConfig from_serialized(SerializedAuthConfig serialized);
  SerializedAuthConfig to_serialized() const;

  friend bool operator==(const AuthConfig&, const AuthConfig&) = default;
};

}  // namespace quorva::common::auth
